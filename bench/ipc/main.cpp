// Frames per second and MB/s for a typical answer: a "search" answer with 50 hits in a response
// envelope ({"id", "body": {"Ok": …}}), written and read back, beside nlohmann-json parsing and
// printing the same text in the same run. Reading goes through the same two passes as every
// union (check the whole object and find "type", then read the kind's members). Figures are per
// frame; MB/s counts the frame body bytes.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "json/text.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_ipc/socket.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

using tavo_ipc::Hit;
using tavo_ipc::MatchReason;
using Envelope = tavo_ipc::Response;

Envelope typical_answer() {
  tavo_ipc::response::Search answer;
  for (int i = 0; i < 50; ++i) {
    Hit h;
    // Every value is derived from i alone, so the encoded text has the same size on each run. Ids
    // go from 100000 to 100000 + 49 * 37 = 101813.
    h.item_id = 100000 + i * 37;
    h.title = "2024年第三季度财务报告-final (" + std::to_string(i) + ").pdf";
    h.uris = {"file:///Users/ann/Documents/%E8%B4%A2%E5%8A%A1/2024Q3-report-" + std::to_string(i) + ".pdf",
              "file:///Users/ann/Backup/2024Q3-report-" + std::to_string(i) + ".pdf"};
    h.kind = "pdf";
    h.source = "fs";
    h.modified_at = 1717000000 + i * 3600;
    // The snippet mixes multi-byte UTF-8 with quotes and a newline, which JSON must escape, so the
    // string code can't just copy it whole.
    h.snippet =
        "…本季度营业收入同比增长 12.4%，其中 \"云服务\" 板块贡献最大。Revenue grew 12.4% year over year;\n"
        "the cloud segment contributed the most, while operating costs fell to 61% of revenue…";
    h.index_level = 2;
    h.size = 1048576u + static_cast<std::uint64_t>(i) * 4096u;
    // Scores fall with i from 0.0327 to about 0.0131 and stay positive.
    h.score = 0.0327f - static_cast<float>(i) * 0.0004f;
    h.matched = i % 3 == 0 ? MatchReason::Meaning : MatchReason::Text;
    // Only even i set the section, so half the hits carry the optional member. At i = 0 and i = 14
    // it is present with the value 0, which must stay distinct from absent.
    if (i % 2 == 0) h.section = static_cast<std::uint32_t>(i % 7);
    answer.hits.push_back(std::move(h));
  }
  return Envelope{2, tavo_ipc::ResponseBody{std::move(answer)}};
}

// An in-memory byte stream: frames are appended and read back from the front.
struct MemoryStream {
  std::string data;
  std::size_t pos = 0;
  // Keeps pos at or below data.size(), so the subtraction can't wrap. A read past the last byte
  // returns 0, the end of the stream, and a short read returns what is left.
  std::expected<std::size_t, tavo_ipc::FrameError::Io> read_some(char* out, std::size_t size) {
    const std::size_t n = std::min(size, data.size() - pos);
    std::copy_n(data.data() + pos, n, out);
    pos += n;
    return n;
  }
  std::expected<void, tavo_ipc::FrameError::Io> write_all(const char* in, std::size_t size) {
    data.append(in, size);
    return {};
  }
};

// Runs `body` repeatedly for about `seconds` and prints frames/s and MB/s.
template <class F>
void measure(const char* label, std::size_t bytes, F&& body, double seconds = 1.0) {
  for (int i = 0; i < 20; ++i) body();  // warm-up
  std::size_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  // The clock is read once per 50 calls to keep its cost out of the figure. The loop may therefore
  // run past the requested time by up to one batch.
  do {
    for (int i = 0; i < 50; ++i) body();
    n += 50;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  // Divides by the time really spent, not by the requested seconds. For example, 30000 frames of
  // 20000 bytes in 1.5 s give 20000 frames/s and 400 MB/s.
  const double per_second = static_cast<double>(n) / elapsed;
  std::printf("  %-52s %10.0f %10.1f\n", label, per_second, per_second * static_cast<double>(bytes) / 1e6);
}

int run() {
  const Envelope answer = typical_answer();
  const std::string text = tavo_ipc::to_json_bytes(answer);
  std::printf("message: \"search\" answer with 50 hits in a response envelope, %zu bytes of JSON\n",
              text.size());
  std::printf("  %-52s %10s %10s\n", "", "frames/s", "MB/s");

  // Writes to a volatile can't be dropped, so feeding each result into it keeps the measured work
  // alive under optimisation.
  volatile std::size_t sink = 0;
  measure("tavo_ipc encode (typed records -> compact text)", text.size(), [&] {
    const std::string out = tavo_ipc::to_json_bytes(answer);
    sink = sink + out.size();
  });
  measure("tavo_ipc decode (text -> typed records, two passes)", text.size(), [&] {
    auto got = tavo_ipc::from_json_bytes<Envelope>(text);
    // A failed decode ends the program, since an early error return would otherwise be timed as a
    // very fast frame.
    if (!got) std::abort();
    sink = sink + got->id;
  });
  measure("tavo_ipc write_frame + read_frame (in memory)", text.size(), [&] {
    // A new stream per call keeps the string from growing over the run, because reading moves pos
    // but never frees the bytes. Its allocations are part of the figure.
    MemoryStream stream;
    if (!tavo_ipc::write_frame(stream, answer)) std::abort();
    auto got = tavo_ipc::read_frame<Envelope>(stream);
    if (!got) std::abort();
    sink = sink + got->id;
  });
  measure("tavo_ipc validate only (skip_value over the text)", text.size(), [&] {
    tavo_ipc::json::Reader r(text);
    if (!r.skip_value()) std::abort();
    sink = sink + r.offset();
  });
  {
    auto pair = tavo_ipc::UnixStream::pair();
    auto& [a, b] = *pair;
    std::size_t frames = 0;
    // The thread reads until the first failed read, which the shutdown below brings about. Only
    // this thread changes frames while it runs, and the count is read after the join, so it needs
    // no atomic.
    std::thread reader([&b = b, &frames] {
      for (;;) {
        auto got = tavo_ipc::read_frame<Envelope>(b);
        if (!got) return;
        ++frames;
      }
    });
    // Times the writing side. Once the socket buffer is full, a write waits for the reader, so
    // over a long run the slower of the two threads sets the rate.
    measure("tavo_ipc frames over a socketpair (2 threads)", text.size(), [&] {
      if (!tavo_ipc::write_frame(a, answer)) std::abort();
    });
    ::shutdown(a.fd(), SHUT_WR);
    // Joining has to follow the shutdown: without an end of stream the reader would stay blocked
    // in its read and the join would never return.
    reader.join();
    sink = sink + frames;
  }
  measure("nlohmann::json::parse (text -> tree)", text.size(), [&] {
    auto tree = nlohmann::json::parse(text);
    sink = sink + tree.size();
  });
  // Parsed once outside the measurement, so the next figure holds printing alone.
  const nlohmann::json tree = nlohmann::json::parse(text);
  measure("nlohmann::json::dump (tree -> text)", text.size(), [&] {
    std::string out = tree.dump();
    sink = sink + out.size();
  });
  measure("nlohmann parse + dump", text.size(), [&] {
    std::string out = nlohmann::json::parse(text).dump();
    sink = sink + out.size();
  });
  // Checks that the text decodes to a value equal to the one encoded. A difference makes the
  // program exit with 1 even though the figures are already printed.
  const auto back = tavo_ipc::from_json_bytes<Envelope>(text);
  if (!back || !(*back == answer)) {
    std::fprintf(stderr, "round trip failed: %s\n",
                 back ? "different value" : back.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace bench

int main() {
  return bench::run();
}
