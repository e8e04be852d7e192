// Bookmark connector figures, one run:
//   1. page fetching: pages per second for O origins x P pages with a pacing interval and W
//      workers, against local HTTP servers (one per origin); the smallest gap seen between two
//      requests to one origin, beside the politeness bound (origins / interval).
//   2. html_to_text throughput in MB/s beside Debian's `w3m -dump` on the same pages.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "tavo_connectors/bookmark/fetch.hpp"
#include "tavo_connectors/bookmark/html.hpp"
#include "tavo_test/temp_dir.hpp"
#include "tests/bookmark/http_server.hpp"

namespace fetch = tavo_connectors::bookmark::fetch;
using Clock = std::chrono::steady_clock;

namespace {

// The fixed word list mixes ASCII, CJK text, entities and inline tags, so a converter has to
// decode and drop markup as well as copy bytes. Randomness comes only from the caller's generator,
// so one seed gives the same pages on each run.
std::string synthetic_page(std::mt19937& rng, int paragraphs) {
  const char* words[] = {"bookmark", "search", "index",       "page",
                         "&amp;",    "text",   "中文",        "検索",
                         "&nbsp;",   "local",  "<b>bold</b>", "<a href=\"/x?a=1&b=2\">link</a>",
                         "&#x4E2D;", "data"};
  std::string s =
      "<!DOCTYPE html><html><head><title>T</title><style>p{color:red}</style>"
      "<script>var a = 1 < 2;</script></head><body><nav><ul><li>Home</li><li>About</li></ul></nav>";
  for (int p = 0; p < paragraphs; ++p) {
    // Paragraphs 0, 8, 16 and 24 get a heading; p % 3 + 1 keeps the level within 1 to 3, here h1,
    // h3, h2 and h1.
    if (p % 8 == 0)
      s += "<h" + std::to_string(p % 3 + 1) + ">Heading " + std::to_string(p) + "</h" +
           std::to_string(p % 3 + 1) + ">";
    s += "<p>";
    for (int w = 0; w < 60; ++w) {
      s += words[rng() % std::size(words)];
      s += ' ';
    }
    s += "</p>\n<!-- comment -->";
    if (p % 10 == 5) s += "<table><tr><td>cell</td><td>cell</td></tr></table><div class='x'>box</div>";
  }
  return s + "<footer>footer</footer></body></html>";
}

// One Fetcher is shared by the worker threads while each origin has a server of its own, so pacing
// is exercised per origin and under contention. The gap figure comes from the servers' own request
// times, not from the fetcher.
void bench_fetch(int origins, int pages, std::chrono::milliseconds interval, int workers) {
  std::vector<std::unique_ptr<bookmark_test::HttpServer>> servers;
  fetch::Network network;
  for (int i = 0; i < origins; ++i) {
    servers.push_back(std::make_unique<bookmark_test::HttpServer>([](const bookmark_test::Request& r) {
      // By the robots.txt convention a 404 means that the site sets no rules, so the generated
      // pages stay open to fetching.
      if (r.path == "/robots.txt") return bookmark_test::reply(404, "text/plain", "");
      return bookmark_test::reply(200, "text/html", "<p>page " + r.path + "</p>");
    }));
    network.allowed_endpoints.push_back(servers.back()->endpoint());
  }
  fetch::FetchConfig config;
  config.interval = interval;
  config.timeout = std::chrono::seconds(15);
  fetch::Fetcher fetcher(config, nullptr, network);
  // The origins interleaved, as the level-1 queue hands out bookmarks of many sites.
  std::vector<std::string> urls;
  // With 3 origins the order is o0/p0, o1/p0, o2/p0, o0/p1. Grouping the pages by origin would
  // instead send the workers to the same paced origin together.
  for (int p = 0; p < pages; ++p) {
    for (int o = 0; o < origins; ++o) urls.push_back(servers[o]->base() + "/p" + std::to_string(p));
  }
  std::atomic<std::size_t> next{0};
  std::atomic<int> ok{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker. The counter may end past the
      // list size, by one per worker, but an index is checked before it is used.
      for (std::size_t i; (i = next++) < urls.size();) {
        // Outcomes other than a Page are left out of the count, though their time still lowers the
        // rate.
        if (std::holds_alternative<fetch::Page>(fetcher.fetch(urls[i]))) ++ok;
      }
    });
  }
  // The workers use locals of this function by reference, so they must end before those go away,
  // and before the clock and the request lists are read.
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // This start value survives, and is printed, when no server has two requests to compare.
  double smallest = 1e9;
  for (const auto& s : servers) {
    auto reqs = s->requests();
    // Neighbours give real gaps only in time order: arrivals at 0, 120 and 50 ms would yield 120
    // and -70 unsorted, but 50 and 70 once sorted.
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      smallest =
          std::min(smallest, std::chrono::duration<double, std::milli>(reqs[i].at - reqs[i - 1].at).count());
    }
  }
  // The interval is converted to seconds first: 20 origins at 50 ms give 20 / 0.05 = 400 pages per
  // second, so 4000 pages need about 10 s at best.
  double bound = origins / std::chrono::duration<double>(interval).count();
  fmt::print("fetch: {} origins x {} pages, interval {} ms, {} workers\n", origins, pages, interval.count(),
             workers);
  fmt::print("  pages fetched        {} of {} in {:.2f} s\n", ok.load(), urls.size(), seconds);
  fmt::print("  pages per second     {:.1f}   (politeness bound: origins / interval = {:.0f}/s)\n",
             ok.load() / seconds, bound);
  fmt::print("  smallest gap seen    {:.2f} ms between two connections to one origin (interval {} ms)\n",
             smallest, interval.count());
}

void bench_html(int page_count) {
  // A constant seed keeps the input the same between runs, so their figures can be compared.
  std::mt19937 rng(42);
  std::vector<std::string> pages;
  std::size_t bytes = 0;
  for (int i = 0; i < page_count; ++i) {
    // The paragraph count falls between 40 and 119, drawn from the same generator that then fills
    // the page.
    pages.push_back(synthetic_page(rng, 40 + static_cast<int>(rng() % 80)));
    bytes += pages.back().size();
  }
  // Ours: every page once, after one warm-up pass.
  std::size_t sink = 0;
  // Adding up the output sizes and printing a checksum keeps the conversions from being optimised
  // away as unused work.
  for (const auto& p : pages) sink += tavo_connectors::bookmark::html::html_to_text(p).first.size();
  auto start = Clock::now();
  for (const auto& p : pages) sink += tavo_connectors::bookmark::html::html_to_text(p).first.size();
  double ours = std::chrono::duration<double>(Clock::now() - start).count();

  // w3m: the same pages, all in one process (one file each, passed together) so process start-up
  // counts once.
  tavo_test::TempDir dir;
  std::string cmd = "w3m -dump -T text/html -cols 10000";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto path = dir.path() / fmt::format("p{}.html", i);
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before w3m reads it.
    std::ofstream(path) << pages[i];
    cmd += " '" + path.string() + "'";
  }
  cmd += " > /dev/null";
  double w3m = -1;
  // The time stays at -1 when w3m is not installed or exits with an error, and the report below
  // then prints "not available".
  if (std::system("command -v w3m > /dev/null") == 0) {
    std::system(cmd.c_str());  // warm-up
    start = Clock::now();
    int rc = std::system(cmd.c_str());
    if (rc == 0) w3m = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // MB means a million bytes of HTML input, not of extracted text; both rates divide this same
  // amount.
  double mb = bytes / 1e6;
  fmt::print("html_to_text: {} pages, {:.1f} MB of HTML (checksum {})\n", pages.size(), mb, sink % 1000);
  fmt::print("  html_to_text         {:.1f} MB/s\n", mb / ours);
  if (w3m > 0) {
    fmt::print("  w3m -dump            {:.1f} MB/s (one process for all pages)\n", mb / w3m);
  } else {
    fmt::print("  w3m -dump            not available\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  int origins = 20, pages = 200, interval_ms = 50, workers = 4, html_pages = 500;
  // Arguments are read as name and value pairs. An unknown name is skipped along with its value,
  // and a last name without a value is ignored: "--workers 8 --pages" sets only the workers.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--origins") origins = v;
    if (a == "--pages") pages = v;
    if (a == "--interval-ms") interval_ms = v;
    if (a == "--workers") workers = v;
    if (a == "--html-pages") html_pages = v;
  }
  bench_fetch(origins, pages, std::chrono::milliseconds(interval_ms), workers);
  bench_html(html_pages);
}
