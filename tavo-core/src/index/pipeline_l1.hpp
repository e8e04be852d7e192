// Level 1 of the pipeline (template definitions; instantiated in pipeline.cpp): claim, the cheap
// refusals before any read, hashing, linking known content, extraction with the change check,
// storing content and chunks, and the bookkeeping of refusals, retries and deferrals.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::index::pipeline {

namespace detail {

inline constexpr std::string_view kLog = "tavo_core::index::pipeline";
inline constexpr std::int64_t kStoreRetrySeconds = 60;
inline constexpr std::int64_t kPermissionRetrySeconds = 300;

inline bool is_permission_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Follows links, as the directory test of level 1 must.
inline bool is_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The local path of an item, empty when its URI is not a local file.
inline std::filesystem::path local_path(const model::Item& item) {
  auto p = model::uri_to_path(item.uri);
  return p ? *p : std::filesystem::path();
}

}  // namespace detail

template <PipelineStore S>
Pipeline<S>::Pipeline(const S& store, clock::SharedClock clock)
    : extractor(std::make_shared<extract::DefaultExtractor>()),
      is_cloud_only([](const std::filesystem::path& p) { return tavo_platform::is_cloud_only(p); }),
      store_(&store),
      clock_(std::move(clock)),
      repos_(std::make_unique<budget::RepoCache>()) {}

template <PipelineStore S>
Pipeline<S>::~Pipeline() {
  if (!holds_l1()) return;
  if (auto r = settle_l1(); !r) {
    tavo_platform::log::error(detail::kLog, fmt::format("L1 出错：{}", r.error().message()));
  }
}

template <PipelineStore S>
Pipeline<S> Pipeline<S>::with_sensitive(sensitive::Sensitive s) && {
  sensitive = std::move(s);
  return std::move(*this);
}

template <PipelineStore S>
std::uint32_t Pipeline<S>::budget(const model::Item& item) {
  const auto path = detail::local_path(item);
  const bool in_repo = !path.empty() && repos_->in_repo(path);
  return budget::semantic_budget(item.kind, in_repo);
}

template <PipelineStore S>
double Pipeline<S>::l2_priority(const model::Item& item) const {
  return prioritizer.l2(detail::local_path(item), item.modified_at, static_cast<std::uint64_t>(item.size),
                        clock_->now());
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::step(int level, const KeepGoing& keep_going) {
  if (level == 1) return step_l1();
  if (level == 2) return step_l2(keep_going);
  return StepOutcome::Idle;
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::step_l1() {
  if (l1_batch <= 1 && !holds_l1()) {
    auto jobs = store_->claim(1, 1);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    if (jobs->empty()) return StepOutcome::Idle;
    const model::QueueEntry job = jobs->front();
    return guard(job, process_l1(job));
  }
  const bool ahead = l1_ahead && l1_batch > 1;
  if (claimed_.empty()) {
    if (in_flight_) {
      if (auto r = finish_exchange_l1(); !r) return std::unexpected(std::move(r.error()));
    }
    if (claimed_.empty()) {
      if (auto r = exchange_l1(ahead ? claim_size() : std::max<std::size_t>(l1_batch, 1)); !r)
        return std::unexpected(std::move(r.error()));
      if (claimed_.empty()) return StepOutcome::Idle;
    }
  } else if (in_flight_ && in_flight_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (auto r = finish_exchange_l1(); !r) return std::unexpected(std::move(r.error()));
  } else if (!in_flight_ && !held_.empty() &&
             std::chrono::steady_clock::now() - held_since_ >= kL1HoldLimit) {
    if (ahead) {
      start_exchange_l1(0);
    } else if (auto r = exchange_l1(0); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  const model::QueueEntry job = claimed_.back();
  claimed_.pop_back();
  if (!ahead) return guard(job, process_l1(job));
  const auto start = std::chrono::steady_clock::now();
  auto outcome = guard(job, process_l1(job));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  job_ms_ = job_ms_ == 0 ? ms : job_ms_ + (ms - job_ms_) / 8;
  if (!in_flight_) {
    const std::size_t claim = claim_size();
    if (claimed_.size() <= claim / 2 && (!held_.empty() || claimed_.empty())) {
      start_exchange_l1(claim);
    } else if (held_bytes_ >= kL1HoldBytes) {
      start_exchange_l1(0);
    }
  }
  return outcome;
}

template <PipelineStore S>
std::size_t Pipeline<S>::claim_size() const {
  const std::size_t most = std::max<std::size_t>(l1_batch, 1);
  if (job_ms_ <= 0) return std::max<std::size_t>(most / 4, 1);
  const double fits = static_cast<double>(kL1ClaimSpan.count()) / job_ms_;
  return static_cast<std::size_t>(std::clamp(fits, 1.0, static_cast<double>(most)));
}

namespace detail {
inline std::vector<model::QueueEntry> jobs_of(std::span<const store::Level1Result> results) {
  std::vector<model::QueueEntry> jobs;
  jobs.reserve(results.size());
  for (const store::Level1Result& r : results) jobs.push_back({r.job_id, r.item_id, 1, 0.0, 0, 0});
  return jobs;
}
}  // namespace detail

template <PipelineStore S>
std::vector<store::Level1Result> Pipeline<S>::take_held() {
  held_bytes_ = 0;
  return std::exchange(held_, {});
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::exchange_l1(std::uint64_t limit) {
  const std::vector<store::Level1Result> results = take_held();
  return take_exchange_l1(detail::jobs_of(results), store_->store_and_claim(results, 1, limit));
}

template <PipelineStore S>
void Pipeline<S>::start_exchange_l1(std::uint64_t limit) {
  std::vector<store::Level1Result> results = take_held();
  std::vector<model::QueueEntry> jobs = detail::jobs_of(results);
  auto exchange = std::make_shared<decltype(store_->prepare_exchange({}, 1, 0))>(
      store_->prepare_exchange(std::move(results), 1, limit));
  auto write = [store = store_, exchange] { return store->write_exchange(std::move(*exchange)); };
  std::future<store::StoredAndClaimed> done;
  try {
    done = std::async(std::launch::async, write);
  } catch (const std::system_error&) {
    // No thread to wait on: the exchange is made here and now instead.
    std::promise<store::StoredAndClaimed> now;
    now.set_value(write());
    done = now.get_future();
  }
  in_flight_.emplace(InFlight{std::move(done), std::move(jobs)});
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::finish_exchange_l1() {
  InFlight f = std::move(*in_flight_);
  in_flight_.reset();
  return take_exchange_l1(f.jobs, f.done.get());
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::take_exchange_l1(std::span<const model::QueueEntry> jobs,
                                                                     store::StoredAndClaimed done) {
  std::optional<store::StoreError> first;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (done.stored[i]) continue;
    auto guarded = guard(jobs[i], std::unexpected(std::move(done.stored[i].error())));
    if (!first) first = std::move(guarded.error());
  }
  if (done.claimed) {
    claimed_.insert(claimed_.begin(), done.claimed->rbegin(), done.claimed->rend());
  } else if (!first) {
    first = std::move(done.claimed.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::store_l1(store::Level1Result result) {
  if (l1_batch <= 1) return store_->store_level1(result);
  if (held_.empty()) held_since_ = std::chrono::steady_clock::now();
  if (result.content) {
    for (const model::ChunkText& c : result.content->chunks) held_bytes_ += c.text.size();
  }
  held_.push_back(std::move(result));
  return {};
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::settle_l1() {
  std::optional<store::StoreError> first;
  if (in_flight_) {
    if (auto r = finish_exchange_l1(); !r) first = std::move(r.error());
  }
  if (!held_.empty()) {
    if (auto r = exchange_l1(0); !r && !first) first = std::move(r.error());
  }
  // A job that cannot be put back stays held, with the ones after it.
  while (!claimed_.empty()) {
    if (auto r = store_->release(claimed_.front().id); !r) {
      if (!first) first = std::move(r.error());
      break;
    }
    claimed_.erase(claimed_.begin());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::guard(
    const model::QueueEntry& job, std::expected<StepOutcome, store::StoreError> r) {
  if (r) return r;
  namespace log = tavo_platform::log;
  log::warn(detail::kLog, "任务出错，稍后重试",
            {{"queue_id", std::to_string(job.id)},
             {"item", std::to_string(job.item_id)},
             {"err", r.error().message()}});
  if (auto back = store_->defer(job.id, detail::kStoreRetrySeconds); !back) {
    log::error(detail::kLog, fmt::format("放回队列也失败：{}", back.error().message()),
               {{"queue_id", std::to_string(job.id)}});
  }
  return r;
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::process_l1(const model::QueueEntry& job) {
  auto item = store_->get(job.item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item || (*item)->index_level != 0) {
    if (auto done = store_->complete(job.id); !done) return std::unexpected(std::move(done.error()));
    return StepOutcome::Skipped;
  }
  if (auto path = model::uri_to_path((*item)->uri)) return process_file(job, **item, *path);
  return process_provided(job, **item);
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::mark(const model::QueueEntry& job,
                                                                const model::Item& item,
                                                                model::ItemState state) {
  if (auto r = store_->set_state(item.id, state); !r) return std::unexpected(std::move(r.error()));
  if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
  return StepOutcome::Skipped;
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::process_file(const model::QueueEntry& job,
                                                                        const model::Item& item,
                                                                        const std::filesystem::path& path) {
  namespace log = tavo_platform::log;
  using model::ItemState;
  // The cheap refusals come before any read of the file.
  if (detail::is_directory(path)) return mark(job, item, ItemState::Unsupported);
  if (exclude && exclude->is_excluded_file(path)) return mark(job, item, ItemState::Unsupported);
  if (sensitive.denies(path)) return mark(job, item, ItemState::Restricted);
  if (is_cloud_only && is_cloud_only(path)) return mark(job, item, ItemState::CloudOnly);
  if (item.size > 0 && static_cast<std::uint64_t>(item.size) > limits.max_bytes) {
    return mark(job, item, ItemState::TooLarge);
  }
  const auto before = stat_key(path);
  if (!before) {
    if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Skipped;
  }
  auto hash = hash_file(path);
  if (!hash) {
    if (detail::is_permission_denied(hash.error())) return l1_deferred(job, item);
    return l1_failed(job, item, fmt::format("io: {}", hash.error().message()));
  }
  auto known = store_->has_content(*hash);
  if (!known) return std::unexpected(std::move(known.error()));
  store::Level1Result result;
  result.job_id = job.id;
  result.item_id = item.id;
  result.seen = store::Level1Result::Seen{item.modified_at, item.size, item.content_hash};
  result.hash = *hash;
  if (*known) {
    // A copy of a file indexed before: link it, extract nothing.
    if (budget(item) > 0) result.l2_priority = l2_priority(item);
    if (auto r = store_l1(std::move(result)); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Done;
  }

  auto extracted = extract::extract_isolated(extractor, path, limits);
  if (extracted) {
    const auto after = stat_key(path);
    if (!after || *after != *before) {
      // The edit produced a change event that queues the item again; this result is stale.
      log::debug(detail::kLog, "抽取期间文件被改，结果作废", {{"path", path.string()}});
      if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
      return StepOutcome::Skipped;
    }
    // Content, link, state, level and job go to the store as one result, written in one
    // transaction together with other workers' results.
    result.content = new_content(*extracted);
    result.needs_ocr = extracted->needs_ocr;
    if (!result.content->chunks.empty() && budget(item) > 0) result.l2_priority = l2_priority(item);
    if (auto r = store_l1(std::move(result)); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Done;
  }

  const extract::ExtractError& err = extracted.error();
  if (err.is<extract::ExtractError::Encrypted>()) {
    if (auto r = mark(job, item, ItemState::ExtractFailed); !r) return r;
    return StepOutcome::Failed;
  }
  if (const auto* u = err.as<extract::ExtractError::UnsupportedType>()) {
    log::trace(detail::kLog, "类型不支持，只保留 L0", {{"path", path.string()}, {"mime", u->mime}});
    return mark(job, item, ItemState::Unsupported);
  }
  if (err.is<extract::ExtractError::TooLarge>()) return mark(job, item, ItemState::TooLarge);
  if (const auto* io = err.as<extract::ExtractError::Io>(); io && detail::is_permission_denied(io->code)) {
    return l1_deferred(job, item);
  }
  return l1_failed(job, item, err.message());
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::process_provided(const model::QueueEntry& job,
                                                                            const model::Item& item) {
  if (!provider) {
    if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Skipped;
  }
  auto provided = provider->provide(item);
  if (!provided) {
    if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Skipped;
  }
  if (provided->extra_patch.is_object() && !provided->extra_patch.empty()) {
    if (auto r = store_->merge_extra(item.id, provided->extra_patch); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (!provided->outcome) {
    const auto& err = provided->outcome.error();
    if (err.is<extract::ExtractError::UnsupportedType>())
      return mark(job, item, model::ItemState::Unsupported);
    return l1_failed(job, item, err.message());
  }
  const extract::Content& content = *provided->outcome;
  const model::Hash hash = provided_hash(content.mime, content.text);
  auto known = store_->has_content(hash);
  if (!known) return std::unexpected(std::move(known.error()));
  bool has_chunks = false;
  if (*known) {
    auto first = store_->chunks_for(hash, store::SeqRange{0, 1});
    if (!first) return std::unexpected(std::move(first.error()));
    has_chunks = !first->empty();
  } else {
    auto put = put_content(hash, content);
    if (!put) return std::unexpected(std::move(put.error()));
    has_chunks = *put;
  }
  if (auto r = store_->set_content_hash(item.id, hash); !r) return std::unexpected(std::move(r.error()));
  if (auto r = finish_l1(job, item, has_chunks); !r) return std::unexpected(std::move(r.error()));
  return StepOutcome::Done;
}

template <PipelineStore S>
store::Level1Result::NewContent Pipeline<S>::new_content(const extract::Content& content) const {
  chunk::Chunked cut = chunk::chunk(content.text, content.sections, chunk_params);
  store::Level1Result::NewContent out;
  out.mime = content.mime;
  out.sections = std::move(cut.sections);
  out.chunks.reserve(cut.chunks.size());
  const std::string_view text = content.text;
  for (const auto& span : cut.chunks) {
    std::string piece(text.substr(span.start, span.end - span.start));
    const std::uint32_t tokens = chunk::estimate_tokens(piece);
    out.chunks.push_back({std::move(piece), tokens});
  }
  if (content.extra.is_object()) {
    if (auto it = content.extra.find("pages");
        it != content.extra.end() && it->is_number_integer() && it->template get<std::int64_t>() >= 0 &&
        it->template get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      out.pages = static_cast<std::uint32_t>(it->template get<std::int64_t>());
    }
  }
  return out;
}

template <PipelineStore S>
std::expected<bool, store::StoreError> Pipeline<S>::put_content(const model::Hash& hash,
                                                                const extract::Content& content) {
  const store::Level1Result::NewContent cut = new_content(content);
  // The store leaves an already stored content exactly as it is, so a second worker that
  // extracted the same new bytes at the same time adds nothing.
  if (auto r = store_->put_content(hash, cut.mime, cut.sections, cut.chunks); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (cut.pages) {
    if (auto r = store_->set_content_pages(hash, *cut.pages); !r)
      return std::unexpected(std::move(r.error()));
  }
  return !cut.chunks.empty();
}

template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::finish_l1(const model::QueueEntry& job,
                                                              const model::Item& item, bool has_chunks) {
  auto moved = store_->advance_level(item.id, 0, 1);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved) {
    if (has_chunks && budget(item) > 0) {
      if (auto r = store_->enqueue(item.id, 2, l2_priority(item)); !r) return r;
    } else if (auto r = store_->advance_level(item.id, 1, 2); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return store_->complete(job.id);
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::l1_failed(const model::QueueEntry& job,
                                                                     const model::Item& item,
                                                                     std::string_view message) {
  tavo_platform::log::warn(
      detail::kLog, "L1 失败",
      {{"uri", item.uri}, {"attempts", std::to_string(job.attempts + 1)}, {"err", std::string(message)}});
  if (auto r = store_->fail(job.id, message); !r) return std::unexpected(std::move(r.error()));
  if (job.attempts < 2) return StepOutcome::Retry;
  if (auto r = store_->set_state(item.id, model::ItemState::ExtractFailed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return StepOutcome::Failed;
}

template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::l1_deferred(const model::QueueEntry& job,
                                                                       const model::Item& item) {
  tavo_platform::log::debug(
      detail::kLog, "没有权限读，稍后重试",
      {{"uri", item.uri}, {"retry_in", std::to_string(detail::kPermissionRetrySeconds)}});
  if (auto r = store_->defer(job.id, detail::kPermissionRetrySeconds); !r)
    return std::unexpected(std::move(r.error()));
  return StepOutcome::Deferred;
}

}  // namespace tavo_core::index::pipeline
