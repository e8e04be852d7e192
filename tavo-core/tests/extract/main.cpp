// The extraction tests' main. The binary doubles as the extraction worker: run with the worker
// argument it serves the worker table below, which adds misbehaving extractors under route names
// no real route uses, so the tests can crash and hang a worker on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tavo_core/extract/sandbox.hpp"

using namespace tavo_core::extract;

namespace {

// The file's content names a file that receives the worker's process id (so a test can check the
// process is gone afterwards).
void report_pid(std::string_view bytes) {
  std::ofstream(std::string(bytes)) << ::getpid();
}

WorkerTable test_table() {
  WorkerTable t = default_worker_table();
  t.emplace("test.echo", [](std::string_view bytes, const ExtractLimits& limits) -> ExtractResult {
    Content c;
    c.text = std::string(bytes);
    c.mime = "test/echo";
    c.extra = {{"max_bytes", limits.max_bytes}, {"max_pdf_pages", limits.max_pdf_pages}};
    c.sections = {{0, bytes.size(), 2, "全部"}};
    return c;
  });
  t.emplace("test.fds", [](std::string_view, const ExtractLimits&) -> ExtractResult {
    Content c;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      c.text += e.path().filename().string() + " ";
    }
    return c;
  });
  t.emplace("test.abort", [](std::string_view, const ExtractLimits&) -> ExtractResult { std::abort(); });
  t.emplace("test.segv", [](std::string_view, const ExtractLimits&) -> ExtractResult {
    std::raise(SIGSEGV);
    return std::unexpected(ExtractError::corrupt("unreachable"));
  });
  t.emplace("test.loop", [](std::string_view bytes, const ExtractLimits&) -> ExtractResult {
    report_pid(bytes);
    for (;;) asm volatile("");
  });
  t.emplace("test.throw", [](std::string_view, const ExtractLimits&) -> ExtractResult {
    throw std::runtime_error("解析器出错");
  });
  t.emplace("test.exit", [](std::string_view, const ExtractLimits&) -> ExtractResult { ::_exit(3); });
  t.emplace("test.alloc", [](std::string_view, const ExtractLimits&) -> ExtractResult {
    std::vector<char> big(std::size_t{3} << 30);  // beyond the workers' address-space limit in tests
    big[big.size() / 2] = 1;
    return std::unexpected(ExtractError::corrupt(std::to_string(big.size())));
  });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = worker_main(argc, argv, test_table()); rc >= 0) return rc;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
