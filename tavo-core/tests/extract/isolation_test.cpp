// extract_isolated (thread and time limit) and the worker processes (crash, hang, limits).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_core::extract;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// Tests that provoke a segfault or rely on the address-space limit consult this flag and leave
// those checks out under AddressSanitizer.
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

namespace {

// Adapts a callable to the Extractor interface, so that each test can write its extractor's
// behaviour inline as a lambda.
template <typename F>
class FnExtractor final : public Extractor {
 public:
  explicit FnExtractor(F f) : f_(std::move(f)) {}
  ExtractResult extract(const std::filesystem::path& p, const ExtractLimits& l) const override {
    // The method is const, so the stored callable must be callable as const: a mutable lambda
    // would not compile here.
    return f_(p, l);
  }

 private:
  F f_;
};
template <typename F>
std::shared_ptr<const Extractor> make_extractor(F f) {
  return std::make_shared<FnExtractor<F>>(std::move(f));
}

// Changes the time limit alone; the other limits keep their defaults.
ExtractLimits with_timeout(std::chrono::milliseconds t) {
  ExtractLimits l;
  l.timeout = t;
  return l;
}

// The test binary is its own worker executable (see main.cpp).
SandboxOptions test_options(std::uint64_t address_space = std::uint64_t{1} << 30) {
  // The default address space is 1 GiB, which the 3 GiB request of the test.alloc route cannot fit
  // into.
  SandboxOptions o;
  o.executable = std::filesystem::read_symlink("/proc/self/exe");
  o.address_space_limit = address_space;
  return o;
}

// Writes a file and holds it open for reading, because the sandbox is given a descriptor and not
// just a path. The descriptor is closed with the object, so the object must outlive the runs that
// use it.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& p, std::string_view content) {
    // The temporary stream closes here, so the content is on file before the open below.
    std::ofstream(p, std::ios::binary) << content;
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~OpenFile() { ::close(fd); }
  int fd = -1;
};

// Returns the bare message of a Crashed error. A success or another kind of error gives a
// different text, so a failed comparison shows what came back instead.
std::string crash_message(const ExtractResult& r) {
  if (r) return "(content)";
  if (auto* c = r.error().as<ExtractError::Crashed>()) return c->message;
  return r.error().message();
}

}  // namespace

TEST(ExtractIsolated, PassesResultsAndErrorsThrough) {
  auto ok = make_extractor([](const std::filesystem::path& p, const ExtractLimits& l) -> ExtractResult {
    Content c;
    c.text = p.string() + std::to_string(l.max_pdf_pages);
    return c;
  });
  // The path need not exist, since this extractor only echoes it. The "50" is the default
  // max_pdf_pages, which shows that the limits reach the extractor.
  EXPECT_EQ(extract_isolated(ok, "/x", ExtractLimits{}).value().text, "/x50");
  auto corrupt = make_extractor([](const std::filesystem::path&, const ExtractLimits&) -> ExtractResult {
    return std::unexpected(ExtractError::Encrypted{});
  });
  EXPECT_EQ(extract_isolated(corrupt, "/x", ExtractLimits{}).error(),
            ExtractError(ExtractError::Encrypted{}));
}

TEST(ExtractIsolated, FailuresBecomeCrashed) {
  auto with_text = make_extractor([](const std::filesystem::path&, const ExtractLimits&) -> ExtractResult {
    throw std::runtime_error("索引越界");
  });
  EXPECT_EQ(extract_isolated(with_text, "/x", ExtractLimits{}).error().message(), "抽取器崩溃：索引越界");
  // A lambda that only throws would deduce a void return type, so the type is spelled out. The
  // thrown int carries no text, hence the fixed message expected below.
  auto without_text =
      make_extractor([](const std::filesystem::path&, const ExtractLimits&) -> ExtractResult { throw 42; });
  EXPECT_EQ(crash_message(extract_isolated(without_text, "/x", ExtractLimits{})), "未知 panic");
}

TEST(ExtractIsolated, TimeOutDropsTheLateResult) {
  auto slow = make_extractor([](const std::filesystem::path&, const ExtractLimits&) -> ExtractResult {
    std::this_thread::sleep_for(600ms);
    return Content{};
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = extract_isolated(slow, "/slow", with_timeout(100ms));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ExtractError(ExtractError::TimedOut{}));
  EXPECT_GE(waited, 100ms);
  // The upper bound lies below the extractor's 600 ms sleep, so a call that waited for the
  // extractor to finish would fail here.
  EXPECT_LT(waited, 550ms);
  // About 500 ms of the extractor's sleep remain at this point; 700 ms let it finish within this
  // test.
  std::this_thread::sleep_for(700ms);  // the late result lands in a channel nobody reads
}

// The thread kept for a caller's next files: after a time-out the next file gets its own answer,
// never the late one of the file before, and one file's failure does not spoil the next.
TEST(ExtractIsolated, EachCallGetsItsOwnAnswer) {
  // Answers with the path it was given, so an answer that belongs to another call is recognised.
  // Two paths are special: one sleeps past the time limit used below, the other throws.
  auto echo = make_extractor([](const std::filesystem::path& p, const ExtractLimits&) -> ExtractResult {
    if (p == "/slow") std::this_thread::sleep_for(400ms);
    if (p == "/throw") throw std::runtime_error("坏文件");
    Content c;
    c.text = p.string();
    return c;
  });
  EXPECT_EQ(extract_isolated(echo, "/a", ExtractLimits{}).value().text, "/a");
  EXPECT_EQ(extract_isolated(echo, "/slow", with_timeout(50ms)).error(),
            ExtractError(ExtractError::TimedOut{}));
  // The /slow extraction still has about 350 ms to sleep when /b is asked for, so /b must be
  // answered while the earlier one is unfinished.
  EXPECT_EQ(extract_isolated(echo, "/b", ExtractLimits{}).value().text, "/b");
  std::this_thread::sleep_for(450ms);  // the late answer lands meanwhile
  EXPECT_EQ(extract_isolated(echo, "/c", ExtractLimits{}).value().text, "/c");
  EXPECT_EQ(crash_message(extract_isolated(echo, "/throw", ExtractLimits{})), "坏文件");
  EXPECT_EQ(extract_isolated(echo, "/d", ExtractLimits{}).value().text, "/d");
  // Callers on other threads have runners of their own.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = fmt::format("/t{}/{}", t, i);
        auto r = extract_isolated(echo, path, ExtractLimits{});
        // Each path is unique to its thread and round, so a mixed-up answer is not counted. Four
        // callers of 50 rounds must give 200.
        if (r && r->text == path) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 200);
}

TEST(Sandbox, RunsTheRouteOnTheOpenFile) {
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(test_options());
  OpenFile f(dir / "a.bin", "hello worker");
  ::lseek(f.fd, 5, SEEK_SET);  // the worker reads from offset 0 whatever the position
  ExtractLimits limits;
  // A value other than the default of 50, so finding 7 in the answer proves that the caller's
  // limits travelled to the worker.
  limits.max_pdf_pages = 7;
  const auto r = sandbox.run(f.fd, "test.echo", limits, dir / "a.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello worker");
  EXPECT_EQ(r->mime, "test/echo");
  EXPECT_EQ(r->extra["max_pdf_pages"], 7);
  EXPECT_EQ(r->extra["max_bytes"], limits.max_bytes);
  // The echo route makes one section over the whole input, and "hello worker" is 12 bytes long.
  EXPECT_EQ(r->sections, (std::vector<SectionSpan>{{0, 12, 2, "全部"}}));

  // The same worker serves the next request; errors travel as values.
  const auto text = sandbox.run(f.fd, "text", limits, dir / "a.bin");
  EXPECT_EQ(text.value().text, "hello worker");
  EXPECT_EQ(sandbox.run(f.fd, "no.such.route", limits, dir / "a.bin").error(),
            ExtractError(ExtractError::UnsupportedType{"no.such.route"}));
  EXPECT_EQ(crash_message(sandbox.run(f.fd, "test.throw", limits, dir / "a.bin")), "解析器出错");
  // Four requests, among them an unknown route and a parser that threw, were served by one
  // process: an error returned as a value does not cost the worker.
  EXPECT_EQ(sandbox.spawned(), 1u);

  // An answer of several megabytes arrives whole.
  std::string big(3'000'000, 'z');
  // One odd byte amid equal ones, so that a lost, repeated or shifted piece of the answer shows up
  // in the comparison.
  big[1'234'567] = 'A';
  OpenFile large(dir / "large.bin", big);
  EXPECT_EQ(sandbox.run(large.fd, "test.echo", ExtractLimits{}, dir / "large.bin").value().text, big);

  // The file has 12 bytes, but the error below reports 5, the limit plus one, because reading
  // stops there.
  limits.max_bytes = 4;
  EXPECT_EQ(sandbox.run(f.fd, "test.echo", limits, dir / "a.bin").error(),
            ExtractError(ExtractError::TooLarge{5, 4}))
      << "the worker reads one byte past the limit and stops";
}

TEST(Sandbox, WorkersSeeNoInheritedDescriptors) {
  tavo_test::TempDir dir;
  OpenFile f(dir / "a.bin", "x");
  // F_DUPFD takes the lowest free number from 200 up, far from the few descriptors a worker opens
  // itself. It is made before the sandbox exists, so it is already there whenever the worker is
  // spawned.
  const int leaked = ::fcntl(f.fd, F_DUPFD, 200);  // no close-on-exec: inherited by a spawned child
  ASSERT_GE(leaked, 200);
  ExtractSandbox sandbox(test_options());
  const auto r = sandbox.run(f.fd, "test.fds", ExtractLimits{}, dir / "a.bin");
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text.find(std::to_string(leaked) + " "), std::string::npos) << r->text;
  EXPECT_NE(r->text.find("3 "), std::string::npos) << "the socket";
}

TEST(Sandbox, ACrashingWorkerIsReplaced) {
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(test_options());
  OpenFile f(dir / "a.bin", "data");
  // A worker that dies from a signal is reported by the signal's name. The next run uses the same
  // sandbox, so it also shows that a replacement was started.
  EXPECT_EQ(crash_message(sandbox.run(f.fd, "test.abort", ExtractLimits{}, dir / "a.bin")), "SIGABRT");
  EXPECT_EQ(sandbox.run(f.fd, "test.abort", ExtractLimits{}, dir / "a.bin").error().message(),
            "抽取器崩溃：SIGABRT");
  if (!kAsan) {  // the sanitizer turns a segfault into its own report and exit
    EXPECT_EQ(crash_message(sandbox.run(f.fd, "test.segv", ExtractLimits{}, dir / "a.bin")), "SIGSEGV");
  }
  // The route calls _exit(3), so there is no signal to name and the general message is used.
  EXPECT_EQ(crash_message(sandbox.run(f.fd, "test.exit", ExtractLimits{}, dir / "a.bin")),
            "抽取线程意外退出");
  const auto after = sandbox.run(f.fd, "test.echo", ExtractLimits{}, dir / "a.bin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "data");
}

TEST(Sandbox, TimeOutKillsTheWorker) {
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(test_options());
  const auto pid_file = dir / "pid";
  // The file's content is the path to which the test.loop route writes its process id before it
  // spins.
  OpenFile f(dir / "a.bin", pid_file.string());
  // A loaded machine may not schedule the worker before its time is up, so it never writes
  // its pid: the time limit doubles until the worker was seen running.
  pid_t pid = 0;
  // The limits tried are 1.5, 3, 6 and 12 seconds, so the loop ends after at most four rounds.
  for (auto limit = 1500ms; pid == 0 && limit <= 12s; limit *= 2) {
    ASSERT_TRUE(sandbox.prestart(1));  // a slow spawn must not eat the looping worker's time
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = sandbox.run(f.fd, "test.loop", with_timeout(limit), dir / "a.bin");
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ExtractError(ExtractError::TimedOut{}));
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + 5s);
    // If the worker never wrote its id, the extraction fails and pid keeps its 0, which starts
    // another round.
    std::ifstream(pid_file) >> pid;
  }
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only checks that the process exists. A killed process that was
  // not yet reaped would still be found, so ESRCH shows that the sandbox waited for it as well.
  EXPECT_EQ(::kill(pid, 0), -1) << "the looping worker is gone (killed and reaped)";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(sandbox.run(f.fd, "text", ExtractLimits{}, dir / "a.bin"))
      << "a replacement serves the next file";
}

TEST(Sandbox, AddressSpaceLimitTurnsAHugeAllocationIntoAnError) {
  // AddressSanitizer reserves far more virtual memory than a limit of 1 GiB would allow.
  if (kAsan) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(test_options(std::uint64_t{1} << 30));
  OpenFile f(dir / "a.bin", "x");
  // The failed allocation throws inside the worker and comes back with the exception's own text,
  // not as a death by signal.
  EXPECT_EQ(crash_message(sandbox.run(f.fd, "test.alloc", ExtractLimits{}, dir / "a.bin")), "std::bad_alloc");
}

TEST(Sandbox, ConcurrentCallersGetWorkersOfTheirOwn) {
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(test_options());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter differ per thread (1000 times 'a' up to 1003 times 'd'), so an answer
      // delivered to the wrong caller does not compare equal.
      OpenFile f(dir / ("f" + std::to_string(t)), std::string(1000 + t, 'a' + t));
      for (int i = 0; i < 20; ++i) {
        const auto r = sandbox.run(f.fd, "test.echo", ExtractLimits{}, "f");
        good += r && r->text == std::string(1000 + t, 'a' + t);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 80);
  // Workers are reused between rounds: 80 runs need at most one per concurrent caller, and fewer
  // if the threads happen not to overlap.
  EXPECT_LE(sandbox.spawned(), 4u);
  // The callers have been joined and no worker crashed, so the ones spawned so far are idle and
  // count towards the six.
  ASSERT_TRUE(sandbox.prestart(6));
  EXPECT_EQ(sandbox.spawned(), 6u) << "topped up to six idle workers";
}

TEST(Sandbox, MissingWorkerExecutableIsAnIoError) {
  SandboxOptions o;
  o.executable = "/nonexistent/sorvanta-extract";
  ExtractSandbox sandbox(o);
  // The run has to fail on the missing executable, so descriptor 0 merely fills the argument. The
  // failure must be an Io error, which tells it apart from a worker that started and then crashed.
  const auto r = sandbox.run(0, "text", ExtractLimits{}, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ExtractError::Io>()) << r.error().message();
}

TEST(Sandbox, TheShippedWorkerExecutableServesTheTextRoutes) {
  // sorvanta-extract is built into the same folder as this test binary, as it sits beside
  // sorvanta in an installation.
  const SandboxOptions options = SandboxOptions::beside_executable();
  // The name and presence of the executable are asserted first, so a build that lacks it fails
  // here and not with an unclear sandbox error.
  ASSERT_EQ(options.executable.filename(), "sorvanta-extract");
  ASSERT_TRUE(std::filesystem::exists(options.executable)) << options.executable;
  tavo_test::TempDir dir;
  ExtractSandbox sandbox(options);
  OpenFile f(dir / "a.md", "# Title\nbody\n");
  const auto r = sandbox.run(f.fd, "markdown", ExtractLimits{}, dir / "a.md");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mime, "text/markdown");
  // The section covers the heading line (8 bytes) and the body (5 bytes), and its title drops the
  // "# " marker.
  EXPECT_EQ(r->sections, (std::vector<SectionSpan>{{0, 13, 1, "Title"}}));
  EXPECT_EQ(sandbox.run(f.fd, "test.abort", ExtractLimits{}, dir / "a.md").error(),
            ExtractError(ExtractError::UnsupportedType{"test.abort"}))
      << "test routes exist only in the test binary's table";
}

TEST(DefaultExtractor, NativeRoutesGoThroughTheWorkerTextStaysHere) {
  tavo_test::TempDir dir;
  // The sandbox is shared with the extractor, so the test can still read its spawn count after the
  // extraction.
  auto sandbox = std::make_shared<ExtractSandbox>(test_options());
  auto extractor = std::make_shared<const DefaultExtractor>(sandbox);
  std::ofstream(dir / "a.txt") << "第一章 总则\n";
  const auto text = extract_isolated(extractor, dir / "a.txt", ExtractLimits{});
  ASSERT_TRUE(text);
  // The line is a level 1 heading, so one section shows that the text was really processed and not
  // just skipped without a worker.
  EXPECT_EQ(text->sections.size(), 1u);
  EXPECT_EQ(sandbox->spawned(), 0u) << "text is extracted in the service process";
}
