// The download against a local HTTP server the test starts on 127.0.0.1
// (scripts/fixtures/model_http_server.py: Range support and the fault modes).
#include "tavo_models/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "tavo_models/files.hpp"
#include "tavo_test/model_server.hpp"
#include "tavo_test/temp_dir.hpp"

extern char** environ;

using namespace tavo_models;
namespace fs = std::filesystem;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

// A file that cannot be opened reads as an empty string, so requests() gives an empty list as long
// as no log exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before a
// caller hashes or serves the file.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Two model files with their digests, served by the server from `served`.
class Download : public ::testing::Test {
 protected:
  // The order matters: the files are written first, then hashed for the spec, and the server
  // starts last, when there is something to serve.
  void SetUp() override {
    model_bytes_.resize(1'500'000);
    // The pattern repeats every 8192 bytes, and 1,000,000 is not a multiple of that. A full body
    // wrongly appended to the partial file of the resume test would therefore differ from the
    // expected bytes.
    for (std::size_t i = 0; i < model_bytes_.size(); ++i)
      model_bytes_[i] = static_cast<char>((i * 7919) >> 5);
    tokenizer_bytes_ = std::string(70'000, 't');
    write(served() / "model_quantized.onnx", model_bytes_);
    write(served() / "tokenizer.json", tokenizer_bytes_);
    spec_.id = "tiny@v1";
    spec_.dir = "tiny";
    spec_.dim = 4;
    spec_.total_bytes = model_bytes_.size() + tokenizer_bytes_.size();
    for (const char* name : {"model_quantized.onnx", "tokenizer.json"}) {
      // The host in the stored URL ends in .invalid, a reserved name that never resolves; the
      // tests pass their own base to run() instead.
      spec_.files.push_back({name, files::sha256_file(served() / name).value(),
                             std::string("https://example.invalid/acct/tiny/resolve/main/onnx/") + name});
    }
    server_ = std::make_unique<tavo_test::ModelServer>(
        tavo_models_test::fixture_script("model_http_server.py"), served(), log_path());
  }

  fs::path served() const { return dir_ / "served"; }
  fs::path models() const { return dir_ / "models"; }
  fs::path folder() const { return models() / "tiny"; }
  fs::path log_path() const { return dir_ / "requests.log"; }
  // Reads the log afresh on each call. A line holds the path and then the Range value, or "-" if
  // none was sent. The log grows over the whole test, so indices count all requests since SetUp.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Collects each progress report as a (done, total) pair; without a `progress` argument they go
  // to a local list and are dropped.
  std::expected<void, ModelError> run(const std::string& base, Progress* progress = nullptr,
                                      const download::Options& options = {}) {
    Progress local;
    Progress& p = progress ? *progress : local;
    return download::download_model_from(
        spec_, models(), base, [&](std::uint64_t d, std::uint64_t t) { p.emplace_back(d, t); }, options);
  }

  // Members are destroyed in reverse order, so server_ goes before dir_, the folder it serves
  // from.
  tavo_test::TempDir dir_;
  std::string model_bytes_, tokenizer_bytes_;
  ModelSpec spec_;
  std::unique_ptr<tavo_test::ModelServer> server_;
};

}  // namespace

TEST_F(Download, FetchesVerifiesAndSkipsFilesInPlace) {
  Progress p;
  // The extra slashes check that the base is trimmed before the file name is joined to it.
  auto r = run(server_->base("ok") + "//", &p);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx"), model_bytes_);
  EXPECT_EQ(slurp(folder() / "tokenizer.json"), tokenizer_bytes_);
  EXPECT_FALSE(fs::exists(folder() / "model_quantized.onnx.part"));
  EXPECT_TRUE(fs::exists(folder() / ".verified"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"/ok/model_quantized.onnx -", "/ok/tokenizer.json -"}))
      << "one slash between base and name, the model file flat under the base";
  const std::uint64_t total = spec_.total_bytes;
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(p.back(), std::make_pair(total, total));
  // Progress counts over both files together, so it may not fall back when the second file begins,
  // nor pass the total of 1,570,000.
  for (std::size_t i = 1; i < p.size(); ++i) {
    EXPECT_LE(p[i - 1].first, p[i].first);
    EXPECT_LE(p[i].first, total);
  }
  // Both folders must be open to their owner alone, with no bits for group or others.
  for (auto perm : {fs::status(models()).permissions(), fs::status(folder()).permissions()}) {
    EXPECT_EQ(perm & fs::perms::all, fs::perms::owner_all);
  }

  // Everything in place: no request at all; progress 0, first, both, total.
  fs::remove(folder() / ".verified");
  p.clear();
  ASSERT_TRUE(run(server_->base("ok"), &p).has_value());
  EXPECT_EQ(requests().size(), 2u);
  // The reports are 0, then 1,500,000 after the model file, 1,570,000 after the tokenizer, and the
  // total once more at the end.
  EXPECT_EQ(p, (Progress{{0, total}, {model_bytes_.size(), total}, {total, total}, {total, total}}));
  EXPECT_TRUE(fs::exists(folder() / ".verified"));
}

TEST_F(Download, ResumesWithRangeOrStartsOverOn200) {
  const std::string head = model_bytes_.substr(0, 1'000'000);
  for (const std::string mode : {"ok", "norange"}) {
    // Clears what the previous mode left in place; finished files would be skipped and no Range
    // request would be made.
    fs::remove_all(folder());
    write(folder() / "model_quantized.onnx.part", head);
    Progress p;
    auto r = run(server_->base(mode), &p);
    ASSERT_TRUE(r.has_value()) << mode << ": " << r.error().display();
    EXPECT_EQ(slurp(folder() / "model_quantized.onnx"), model_bytes_) << mode;
    const auto reqs = requests();
    // The model file is the last but one request, because the tokenizer is fetched after it;
    // counting from the end works for both modes, as the log keeps growing.
    EXPECT_EQ(reqs[reqs.size() - 2], "/" + mode + "/model_quantized.onnx bytes=1000000-");
    // Resumed (206): progress starts at the partial size; restarted (200): from zero.
    ASSERT_GE(p.size(), 2u);
    // p[0] is the opening report of 0, so p[1] is the first one that shows where the transfer
    // really began.
    EXPECT_EQ(p[1].first, mode == "ok" ? 1'000'000u : 0u) << mode;
  }
}

TEST_F(Download, ServerErrorsAndBrokenConnectionsKeepThePartialFile) {
  write(folder() / "model_quantized.onnx.part", "12345");
  auto r = run(server_->base("missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  EXPECT_TRUE(
      r.error().display().starts_with("下载 " + server_->base("missing") + "/model_quantized.onnx 失败："))
      << r.error().display();
  // An error answer must neither touch the bytes already held nor add its own body to them.
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx.part"), "12345");

  fs::remove(folder() / "model_quantized.onnx.part");
  r = run(server_->base("broken"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  EXPECT_TRUE(
      r.error().display().starts_with("下载 " + server_->base("broken") + "/model_quantized.onnx 中断："))
      << r.error().display();
  const std::string kept = slurp(folder() / "model_quantized.onnx.part");
  // The size at which the connection breaks is not fixed, so the test asks for a non-empty,
  // correct beginning of the file rather than an exact length.
  EXPECT_EQ(kept, model_bytes_.substr(0, kept.size()));
  EXPECT_GT(kept.size(), 0u);
  // The next call resumes from there.
  ASSERT_TRUE(run(server_->base("ok")).has_value());
  // Index 2 is right because each failed run stopped at its first file: one request for "missing",
  // one for "broken", and then this one.
  EXPECT_EQ(requests()[2], fmt::format("/ok/model_quantized.onnx bytes={}-", kept.size()));
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx"), model_bytes_);
}

TEST_F(Download, ChecksumMismatchDeletesThePartialFileAndKeepsTheFinalOne) {
  // An older file with the wrong content sits in the final place, so it has to be fetched again,
  // yet must survive if the new copy fails its check.
  write(folder() / "tokenizer.json", "old tokenizer");
  // Has the length of a SHA-256 digest in hex but does not match the served file. files[1] is the
  // tokenizer, so the model file before it still succeeds.
  spec_.files[1].sha256 = std::string(64, 'a');
  auto r = run(server_->base("ok"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::ChecksumMismatch);
  EXPECT_EQ(r.error().display(), "模型文件校验和不匹配：tokenizer.json：期望 " + std::string(64, 'a') +
                                     "，实际 " + files::sha256_file(served() / "tokenizer.json").value());
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json.part"));
  EXPECT_EQ(slurp(folder() / "tokenizer.json"), "old tokenizer");
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx"), model_bytes_) << "files already in place stay";
}

TEST_F(Download, AStalledServerIsAbandoned) {
  download::Options opts;
  opts.stall_seconds = 1;
  auto r = run(server_->base("stall"), nullptr, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  EXPECT_NE(r.error().display().find("中断"), std::string::npos) << r.error().display();
  // The server sent 100 bytes before it fell silent; they stay in the partial file for a later
  // resume.
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx.part"), model_bytes_.substr(0, 100));
}

// The flag is raised from a second thread after 300 ms, while run() is blocked in the transfer.
// The message has to name the shutdown as the cause, which tells it apart from a stall timeout.
TEST_F(Download, AStopRequestEndsAStalledTransfer) {
  std::atomic<bool> stop{false};
  download::Options opts;  // the default stall window of 60 s would hold the test far longer
  opts.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto r = run(server_->base("stall"), nullptr, opts);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  EXPECT_EQ(r.error().display(),
            "下载 " + server_->base("stall") + "/model_quantized.onnx 中断：服务正在退出");
}

TEST_F(Download, AnEndlessBodyStopsAtTheCatalogueSize) {
  Progress p;
  auto r = run(server_->base("grow"), &p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  // Unlike after a broken connection, the partial file is removed here, since a body longer than
  // the catalogue size cannot be the beginning of the right file.
  EXPECT_FALSE(fs::exists(folder() / "model_quantized.onnx.part"));
  for (const auto& [done, total] : p) EXPECT_LE(done, total);
}

TEST_F(Download, OnlyHttpsBeyondALoopbackFirstRequest) {
  // A redirect to plain http is refused even from a loopback server.
  auto r = run(server_->base("tohttp"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Network);
  EXPECT_EQ(requests().size(), 1u) << "the redirect must not be followed";
  // Plain http to another host is refused before any request.
  r = run("http://example.invalid/models");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "下载 http://example.invalid/models/model_quantized.onnx 失败：只允许 HTTPS 地址");
  // This host merely begins with the loopback address as text. It must be refused too, so the
  // loopback exception has to compare the whole host and not a prefix.
  r = run("http://127.0.0.1.example.invalid/models");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("只允许 HTTPS"), std::string::npos);
}

TEST_F(Download, APartialFileThatIsAlreadyCompleteIsCheckedNotRefetched) {
  // All 1,500,000 bytes are there already, only under the partial name, so no range is left to ask
  // for. The run must still succeed and put the file in its final place.
  write(folder() / "model_quantized.onnx.part", model_bytes_);
  auto r = run(server_->base("ok"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(slurp(folder() / "model_quantized.onnx"), model_bytes_);
}
