// Embedder choice and the model download, the download against a local server on 127.0.0.1
// (scripts/fixtures/model_http_server.py) with a catalogue entry made for the served files.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "engine_support.hpp"
#include "env_guard.hpp"
#include "server_fixture.hpp"
#include "tavo_daemon/daemon.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_models/files.hpp"
#include "tavo_test/model_server.hpp"

// Checks how the daemon picks its embedders from environment, config and store, and how a model
// download runs from start to restart. The first tests call the choosing functions directly. The
// later ones share a fixture that serves two small files locally, and follow one path: start the
// download, poll its mutex-guarded state until it leaves "downloading", then look at the flags,
// the files on disk and the server's request log. A record file on disk links one daemon start to
// the next, so several daemon records are built over the same folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavo_daemon_test::EnvGuard;
using tavo_daemon_test::eventually;
using tavo_daemon_test::LogCapture;

// A set variable wins over the path compiled in, even if it is set to an empty value.
fs::path source_dir() {
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  return src ? fs::path(src) : fs::path(TAVO_SOURCE_DIR_FALLBACK);
}

// The match is exact and case-sensitive: "fake" gives the default id, "fake:" followed by text
// gives that text as the id, and "fake:" alone gives an empty id, which still differs from no id.
TEST(EmbedderChoice, TestEmbedderFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::string> id;
  };
  const Case cases[] = {{"fake", "fake@v1"},     {"fake:bge-m3@v1", "bge-m3@v1"}, {"fake:", ""},
                        {"fakes", std::nullopt}, {"FAKE", std::nullopt},          {"", std::nullopt},
                        {nullptr, std::nullopt}};
  for (const Case& c : cases) {
    EnvGuard env;
    // The nullptr row sets nothing, so it needs the variable to be absent; an empty value must
    // give the same answer.
    if (c.value) env.set("TAVO_EMBEDDER", c.value);
    EXPECT_EQ(tavo_daemon::test_embedder_id(), c.id) << (c.value ? c.value : "(unset)");
  }
}

// Values that don't parse as a whole number fall back to 300 seconds. A leading space or minus
// sign is refused, a plus sign is accepted, and twenty nines exceed 64 bits, so they count as
// unparsable too.
TEST(EmbedderChoice, IdleTimeFromTheEnvironment) {
  const std::pair<const char*, std::int64_t> cases[] = {{"abc", 300},
                                                        {"-5", 300},
                                                        {"", 300},
                                                        {" 7", 300},
                                                        {"+3", 3},
                                                        {"42", 42},
                                                        {"99999999999999999999", 300}};
  for (auto [value, secs] : cases) {
    EnvGuard env;
    env.set("TAVO_EMBEDDER_IDLE_SECS", value);
    EXPECT_EQ(tavo_daemon::embedder_idle_time().count(), secs) << value;
  }
  EnvGuard env;
  // The largest unsigned 64-bit number does parse, so it takes the other path: it is cut down to a
  // long time instead of being replaced by 300.
  env.set("TAVO_EMBEDDER_IDLE_SECS", "18446744073709551615");
  const auto huge = tavo_daemon::embedder_idle_time();
  EXPECT_GT(huge, std::chrono::hours(24 * 365)) << "saturated, never wrapped";
  // Callers may add the idle time to a clock reading, so the limit must leave room for the sum; a
  // wrapped sum would lie before now.
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch().count(),
            (std::chrono::steady_clock::now() + huge).time_since_epoch().count());
}

TEST(EmbedderChoice, FakeIndexEmbedderAndASecondForTheStoredModel) {
  EnvGuard env;
  env.set("TAVO_EMBEDDER", "fake");
  tavo_test::TempDir dir;
  auto c = tavo_daemon_test::base_config(dir);
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  ASSERT_TRUE(store);
  // With the fake embedder selected no models folder is needed; the same base config without that
  // variable gives an error in the next test.
  auto chosen = tavo_daemon::choose_embedders(c, *store);
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(chosen->embedder);
  EXPECT_EQ(chosen->embedder->id(), "fake@v1");
  EXPECT_EQ(chosen->embedder->dim(), 256u);
  EXPECT_FALSE(chosen->second_embedder) << "no stored model yet";

  ASSERT_TRUE(store->register_model("multilingual-e5-small@v1", 384));
  ASSERT_TRUE(store->set_current_model("multilingual-e5-small@v1"));
  // The store is read again at each call, so the same config now yields two embedders: one for the
  // index and one for the model the store names as current.
  chosen = tavo_daemon::choose_embedders(c, *store);
  ASSERT_TRUE(chosen && chosen->second_embedder);
  EXPECT_EQ(chosen->second_embedder->id(), "multilingual-e5-small@v1");
  EXPECT_EQ(chosen->embedder->id(), "fake@v1");
}

// A missing embedder is not a failed call. The result still arrives, with a null embedder and the
// reason in embedder_error, so the daemon can go on with level 1.
TEST(EmbedderChoice, WithoutModelsFolderOrFilesThereIsAReason) {
  EnvGuard env;
  tavo_test::TempDir dir;
  auto c = tavo_daemon_test::base_config(dir);
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  ASSERT_TRUE(store);
  auto none = tavo_daemon::choose_embedders(c, *store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->embedder);
  EXPECT_EQ(none->embedder_error, "找不到模型目录");

  c.models_dir = dir / "models";
  c.model = tavo_models::catalogue()[0];
  // Capture begins after the first call, so the single log line counted below belongs to the case
  // with a folder but no files.
  LogCapture logs;
  auto missing = tavo_daemon::choose_embedders(c, *store);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->embedder);
  ASSERT_TRUE(missing->embedder_error);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message may vary.
  EXPECT_EQ(missing->embedder_error->rfind("模型不可用：", 0), 0u) << *missing->embedder_error;
  EXPECT_EQ(logs.count("嵌入模型不可用，只做 L1（在 App 里下载，或运行 models/download.sh）"), 1u);
}

// A model of two files served by the fixture server, its catalogue entry made here.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two sizes add up to total_bytes (300,000 + 20,000 = 320,000). Change them together,
    // because the success test compares the bytes done with that total.
    tavo_daemon_test::write_file(served() / "model_quantized.onnx", std::string(300'000, 'm'));
    tavo_daemon_test::write_file(served() / "tokenizer.json", std::string(20'000, 't'));
    spec.id = "tiny@v1";
    spec.dir = "tiny";
    spec.dim = 4;
    spec.total_bytes = 320'000;
    // Digests come from the served files themselves, so an unchanged spec passes its check. The
    // .invalid host can't resolve, so a download works only when TAVO_MODEL_URL_BASE points to the
    // local server.
    for (const char* name : {"model_quantized.onnx", "tokenizer.json"})
      spec.files.push_back({name, tavo_models::files::sha256_file(served() / name).value(),
                            std::string("https://example.invalid/tiny/") + name});
    server = std::make_unique<tavo_test::ModelServer>(source_dir() / "scripts/fixtures/model_http_server.py",
                                                      served(), dir / "requests.log");
  }
  // Takes the spec as it is at this moment, so a test that alters it must do so first. Repeated
  // calls use the same folder, which lets a second record stand for a restarted daemon.
  std::unique_ptr<tavo_daemon::Shared> record() {
    auto c = tavo_daemon_test::base_config(dir);
    c.models_dir = dir / "models";
    c.model = spec;
    return tavo_daemon_test::make_record(std::move(c));
  }
  // Returns a copy taken under the lock, since the download thread may be changing the value. An
  // empty result means that no download was started on this record.
  std::optional<tavo_ipc::ModelDownload> state(tavo_daemon::Shared& s) {
    std::lock_guard lock(s.download->mutex);
    return s.download->value;
  }
  // True for "failed" as well as "done", so callers must still check which one it was. No state
  // yet counts as unfinished.
  bool finished(tavo_daemon::Shared& s) {
    auto v = state(s);
    return v && v->state != "downloading";
  }
  fs::path served() const { return dir / "served"; }

  // Declared before the server so that it is destroyed after it: the served folder and the log
  // outlive the process using them.
  tavo_test::TempDir dir;
  tavo_models::ModelSpec spec;
  std::unique_ptr<tavo_test::ModelServer> server;
  EnvGuard env;
};

TEST_F(Download, ChecksumFailureIsReportedAndNeverRestarts) {
  // Has the length of a SHA-256 digest but doesn't match the served bytes, so the transfer itself
  // succeeds and only the check fails.
  spec.files[0].sha256 = std::string(64, '0');
  env.set("TAVO_MODEL_URL_BASE", server->base("ok"));
  auto shared = record();
  ASSERT_TRUE(shared);
  ASSERT_TRUE(tavo_daemon::start_model_download(*shared));
  ASSERT_TRUE(eventually([&] { return finished(*shared); }));
  const auto v = state(*shared);
  EXPECT_EQ(v->state, "failed");
  EXPECT_EQ(v->error_kind, "checksum");
  ASSERT_TRUE(v->error);
  EXPECT_EQ(v->error->rfind("模型文件校验和不匹配：", 0), 0u) << *v->error;
  EXPECT_FALSE(tavo_daemon::model_downloaded(*shared));
  // The record file marks a completed download, so a failed one must leave none behind.
  EXPECT_FALSE(fs::exists(tavo_daemon::download_record(dir / "models", spec)));

  // The poll loop ends on the signal-free shutdown alone: no restart.
  std::thread stopper([&] {
    // poll_until_stop blocks this thread, so another one has to end it. The delay gives the loop
    // time to see the failed state and, if it were wrong, to ask for a restart.
    std::this_thread::sleep_for(300ms);
    shared->shutdown.store(true);
  });
  tavo_daemon::poll_until_stop(*shared);
  stopper.join();
  EXPECT_FALSE(shared->restart.load());
  tavo_daemon::stop_model_download(*shared);
}

// Walks through three daemon starts over one folder: a first download, a restart with good files,
// and a start with damaged files.
TEST_F(Download, SuccessRestartsOnceAndALaterStartDoesNotDownloadAgain) {
  env.set("TAVO_MODEL_URL_BASE", server->base("ok"));
  auto shared = record();
  ASSERT_TRUE(shared);
  LogCapture logs;
  tavo_daemon::auto_download(*shared);
  ASSERT_TRUE(tavo_daemon::start_model_download(*shared)) << "a second call while it runs is no error";
  ASSERT_TRUE(eventually([&] { return finished(*shared); }));
  EXPECT_EQ(state(*shared)->state, "done");
  EXPECT_EQ(state(*shared)->done, spec.total_bytes);
  EXPECT_EQ(logs.count("开始下载嵌入模型"), 1u) << "one thread for both calls";
  // No helper thread sets shutdown here: the loop returns because the finished download makes it
  // set both restart and shutdown.
  tavo_daemon::poll_until_stop(*shared);
  EXPECT_TRUE(shared->restart.load());
  EXPECT_TRUE(shared->shutdown.load());
  EXPECT_EQ(logs.count("模型下载完成，daemon 重启以启用语义检索"), 1u);
  tavo_daemon::stop_model_download(*shared);
  EXPECT_TRUE(fs::exists(tavo_daemon::download_record(dir / "models", spec)));

  // The restarted service: the files pass their check, so there is an embedder and the record
  // goes.
  auto restarted = record();
  // The served "model" is just a run of one letter, yet an embedder comes back, so this step
  // checks the files without loading the model.
  auto chosen = tavo_daemon::choose_embedders(restarted->config, restarted->store);
  ASSERT_TRUE(chosen && chosen->embedder) << chosen->embedder_error.value_or("");
  EXPECT_FALSE(fs::exists(tavo_daemon::download_record(dir / "models", spec)));

  // Files that turn unusable after a completed download: the start says why and stays put.
  tavo_daemon_test::write_file(dir / "models/tiny/model_quantized.onnx", "damaged");
  fs::remove(dir / "models/tiny/.verified");
  // The choice above removed the record, so it is written again by hand to give the state
  // "downloaded once, files still bad".
  tavo_daemon_test::write_file(tavo_daemon::download_record(dir / "models", spec), "tiny@v1\n");
  const std::string before = tavo_daemon_test::read_text(dir / "requests.log");
  auto again = record();
  chosen = tavo_daemon::choose_embedders(again->config, again->store);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->embedder);
  // The test copies the reason over itself, as choose_embedders only returns it and doesn't touch
  // the record.
  again->embedder_error = chosen->embedder_error;
  // Without this stop the daemon could loop for good: download, restart, find the files unusable,
  // download again.
  tavo_daemon::auto_download(*again);
  EXPECT_FALSE(state(*again)) << "no automatic download";
  EXPECT_EQ(logs.count("模型已下载过一次，文件仍不可用"), 1u);
  // Leaves time for a wrongly started thread to reach the server and show up in the log.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tavo_daemon_test::read_text(dir / "requests.log"), before);

  // A request still may.
  auto answer = tavo_daemon::server::handle(*again, "tavo-desktop", tavo_ipc::request::DownloadModel{});
  EXPECT_TRUE(std::holds_alternative<tavo_ipc::response::Ok>(std::get<tavo_ipc::ResponseBody>(answer)));
  ASSERT_TRUE(eventually([&] { return finished(*again); }));
  EXPECT_EQ(state(*again)->state, "done");
  tavo_daemon::stop_model_download(*again);
}

TEST_F(Download, ATestEmbedderNeverDownloads) {
  env.set("TAVO_MODEL_URL_BASE", server->base("ok"));
  env.set("TAVO_EMBEDDER", "fake");
  auto shared = record();
  ASSERT_TRUE(shared);
  auto chosen = tavo_daemon::choose_embedders(shared->config, shared->store);
  ASSERT_TRUE(chosen && chosen->embedder);
  shared->embedder = chosen->embedder;
  tavo_daemon::auto_download(*shared);
  // The request is answered with Ok although nothing is started, so a client can't take Ok as
  // proof of a transfer.
  auto answer = tavo_daemon::server::handle(*shared, "tavo-desktop", tavo_ipc::request::DownloadModel{});
  EXPECT_TRUE(std::holds_alternative<tavo_ipc::response::Ok>(std::get<tavo_ipc::ResponseBody>(answer)));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(state(*shared));
  EXPECT_EQ(tavo_daemon_test::read_text(dir / "requests.log"), "");
}

TEST_F(Download, NoModelsFolderIsAnInternalError) {
  auto c = tavo_daemon_test::base_config(dir);
  // The model is set and only the folder is missing, so the error can't come from an absent model.
  c.model = spec;
  auto shared = tavo_daemon_test::make_record(std::move(c));
  auto answer = tavo_daemon::server::handle(*shared, "tavo-mcp", tavo_ipc::request::DownloadModel{});
  const auto* err = std::get_if<tavo_ipc::IpcError>(&answer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "internal");
  EXPECT_EQ(err->message, "找不到模型目录");
}

TEST_F(Download, TheOrderlyStopCancelsARunningDownload) {
  env.set("TAVO_MODEL_URL_BASE", server->base("stall"));
  auto shared = record();
  ASSERT_TRUE(tavo_daemon::start_model_download(*shared));
  // Waits until the server has logged a request, so that the stop hits a transfer under way and
  // not a thread that hasn't connected yet.
  ASSERT_TRUE(eventually([&] { return !tavo_daemon_test::read_text(dir / "requests.log").empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  tavo_daemon::stop_model_download(*shared);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Both fields are read under one lock. Don't call state() in this scope, as it takes the same
  // mutex. A cancelled download ends as "failed"; there is no state of its own for it.
  std::lock_guard lock(shared->download->mutex);
  EXPECT_FALSE(shared->download->thread_running);
  EXPECT_EQ(shared->download->value->state, "failed");
}

}  // namespace
