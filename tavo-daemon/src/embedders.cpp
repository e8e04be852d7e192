// The embedders chosen at start and the model download.
//
// The download runs on a detached thread that owns a reference to the download state, so the
// state outlives every request that looks at it. It is not a free-running thread all the same:
// the orderly stop asks it to stop (the transfer ends within about a second) and waits for it, so
// the process never exits or re-executes while it still writes files or logs.
//
// No download loop: a completed download leaves a record in the models folder. A later start
// that still finds the model's files unusable says why and does not download again by itself
// (a "download_model" request still may); a start that finds them usable removes the record.
#include <pthread.h>

#include <fstream>
#include <thread>

#include "engine_common.hpp"
#include "tavo_daemon/engine.hpp"
#include "tavo_models/download.hpp"
#include "tavo_models/files.hpp"
#include "tavo_models/lazy.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_daemon {

namespace fs = std::filesystem;
namespace log = tavo_platform::log;

namespace {

constexpr std::string_view kTarget = "tavo_daemon::embedders";
constexpr unsigned kTestDim = 256;
constexpr std::string_view kDefaultModelId = "multilingual-e5-small@v1";

std::string error_kind(const tavo_models::ModelError& e) {
  switch (e.kind) {
    case tavo_models::ModelErrorKind::Network:
      return "network";
    case tavo_models::ModelErrorKind::ChecksumMismatch:
      return "checksum";
    default:
      return "disk";
  }
}

void write_record(const fs::path& record, const std::string& id) {
  std::ofstream out(record, std::ios::binary | std::ios::trunc);
  out << id << "\n";
}

void download_thread(std::shared_ptr<Shared::Download> state, fs::path models_dir,
                     tavo_models::ModelSpec spec, std::optional<std::string> base) {
  ::pthread_setname_np(::pthread_self(), "model-download");
  log::info(kTarget, "开始下载嵌入模型", {{"dir", models_dir.string()}});
  tavo_models::download::Options options;
  options.stop = &state->stop;
  auto done = tavo_models::download::download_model_from(
      spec, models_dir, base,
      [&state](std::uint64_t d, std::uint64_t t) {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          state->value->done = d;
          state->value->total = t;
        }
      },
      options);
  if (done)
    write_record(download_record(models_dir, spec), spec.id);
  else
    log::warn(kTarget, fmt::format("模型下载失败：{}", done.error().display()));
  std::lock_guard lock(state->mutex);
  if (state->value) {
    if (done) {
      state->value->state = "done";
      state->value->done = state->value->total;
    } else {
      state->value->state = "failed";
      state->value->error = done.error().display();
      state->value->error_kind = error_kind(done.error());
    }
  }
  state->thread_running = false;
  state->ended.notify_all();
}

}  // namespace

std::optional<std::string> test_embedder_id() {
  const char* raw = std::getenv("TAVO_EMBEDDER");
  if (raw == nullptr) return std::nullopt;
  const std::string_view v(raw);
  if (v == "fake") return std::string("fake@v1");
  if (v.starts_with("fake:")) return std::string(v.substr(5));
  return std::nullopt;
}

std::chrono::seconds embedder_idle_time() {
  return detail::env_seconds("TAVO_EMBEDDER_IDLE_SECS", std::chrono::seconds(300));
}

fs::path download_record(const fs::path& models_dir, const tavo_models::ModelSpec& spec) {
  return models_dir / ("." + spec.dir + ".downloaded");
}

std::expected<Embedders, Error> choose_embedders(const config::Config& config,
                                                 const tavo_core::store::sqlite::SqliteStore& store) {
  const auto idle = embedder_idle_time();
  const std::optional<std::string> test_id = test_embedder_id();
  Embedders out;
  if (test_id) {
    out.embedder = tavo_models::Batched::fake_with_id(*test_id, kTestDim);
  } else if (!config.models_dir) {
    out.embedder_error = "找不到模型目录";
  } else {
    auto lazy = tavo_models::LazyEmbedder::create(*config.models_dir, config.model, idle);
    if (lazy) {
      out.embedder = std::move(*lazy);
      std::error_code ignored;
      fs::remove(download_record(*config.models_dir, config.model), ignored);
    } else {
      log::warn(kTarget, "嵌入模型不可用，只做 L1（在 App 里下载，或运行 models/download.sh）",
                {{"e", lazy.error().display()}});
      out.embedder_error = lazy.error().display();
    }
  }
  const std::string index_id = test_id ? *test_id : config.model.id;
  auto current = store.current_model();
  if (!current) return std::unexpected(Error(current.error().message()));
  if (!*current || **current == index_id) return out;
  const std::string& other = **current;
  if (test_id) {
    out.second_embedder = tavo_models::Batched::fake_with_id(other, kTestDim);
  } else if (config.models_dir) {
    if (auto spec = tavo_models::files::model_by_id(other)) {
      if (auto lazy = tavo_models::LazyEmbedder::create(*config.models_dir, *spec, idle))
        out.second_embedder = std::move(*lazy);
    }
  }
  return out;
}

std::expected<void, std::string> start_model_download(Shared& shared) {
  // Any index embedder ends it here: a lazily loaded one has its files, and a test embedder
  // never downloads.
  if (shared.embedder) return {};
  if (!shared.config.models_dir) return std::unexpected(std::string("找不到模型目录"));
  std::shared_ptr<Shared::Download> state = shared.download;
  {
    std::lock_guard lock(state->mutex);
    if (state->value && (state->value->state == "done" || state->value->state == "downloading")) return {};
    if (state->thread_running) return {};  // a stopped attempt is still winding down
    state->value = tavo_ipc::ModelDownload{"downloading", 0, shared.config.model.total_bytes, std::nullopt,
                                           std::nullopt};
    state->thread_running = true;
  }
  std::optional<std::string> base;
  if (const char* raw = std::getenv("TAVO_MODEL_URL_BASE"); raw && tavo_platform::utf8::is_valid(raw))
    base = std::string(raw);
  try {
    std::thread(download_thread, state, *shared.config.models_dir, shared.config.model, std::move(base))
        .detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state->mutex);
    state->thread_running = false;
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool model_downloaded(Shared& shared) {
  std::lock_guard lock(shared.download->mutex);
  return shared.download->value && shared.download->value->state == "done";
}

void auto_download(Shared& shared) {
  if (shared.embedder || shared.config.model.id == kDefaultModelId) return;
  if (shared.config.models_dir) {
    std::error_code ec;
    if (fs::exists(download_record(*shared.config.models_dir, shared.config.model), ec)) {
      log::warn(kTarget,
                fmt::format("模型已下载过一次，文件仍不可用（{}），不再自动下载；可在 App 里重新下载",
                            shared.embedder_error.value_or("")),
                {{"model", shared.config.model.id}});
      return;
    }
  }
  if (auto started = start_model_download(shared); !started)
    log::warn(kTarget, fmt::format("自动下载模型失败：{}", started.error()));
}

void stop_model_download(Shared& shared, std::chrono::milliseconds wait) {
  std::shared_ptr<Shared::Download> state = shared.download;
  state->stop.store(true);
  std::unique_lock lock(state->mutex);
  state->ended.wait_for(lock, wait, [&] { return !state->thread_running; });
}

}  // namespace tavo_daemon
