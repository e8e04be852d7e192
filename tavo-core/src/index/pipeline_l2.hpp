// Level 2 of the pipeline (template definitions; instantiated in pipeline.cpp): model
// bookkeeping and the change-over between models, embedding the chunks within the budget, the
// backlog with its once-only budget pass, and the re-checks of sensitive and cloud-only items.
#pragma once

#include <algorithm>
#include <map>

#include "pipeline_l1.hpp"

namespace tavo_core::index::pipeline {

namespace detail {

// Number of chunks handed to the embedder per call. keep_going is asked once before each batch, so
// this also bounds how much embedding still runs after a stop is wanted.
inline constexpr std::size_t kEmbedBatch = 32;
// Batch size for bulk store calls. Pruning in budget_pass may exceed it, because the chunk ids of
// one hash are appended whole before the size is tested.
inline constexpr std::size_t kSlice = 5000;

// Calls f on consecutive slices and stops at the first error, leaving the earlier slices applied.
// For example, 12000 ids give calls with 5000, 5000 and 2000 ids; an empty span never calls f.
template <typename F>
std::expected<void, store::StoreError> in_slices(std::span<const std::int64_t> ids, F&& f) {
  for (std::size_t at = 0; at < ids.size(); at += kSlice) {
    if (auto r = f(ids.subspan(at, std::min(kSlice, ids.size() - at))); !r) return r;
  }
  return {};
}

}  // namespace detail

// Works on at most one level-2 job per call. Bookkeeping runs before the claim, so a newly chosen
// model has queued its re-embedding jobs by the time the queue is asked for work. The change-over
// can only finish on a call that finds nothing to claim.
template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::step_l2(const KeepGoing& keep_going) {
  // Checked before the claim, so without an embedder no job is taken and the queue stays as it is.
  if (!embedder) return StepOutcome::Held;
  if (auto r = model_bookkeeping(); !r) return std::unexpected(std::move(r.error()));
  auto jobs = store_->claim(2, 1);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  if (jobs->empty()) {
    if (auto r = maybe_finish_switch(); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Idle;
  }
  const model::QueueEntry job = jobs->front();
  return guard(job, process_l2(job, keep_going));
}

// Compares the embedder's model with the store's. With no current model it adopts this one at
// once; if it is already current or already the target, nothing happens; otherwise a switch
// begins. During a switch the old model stays current and keeps its vectors until
// maybe_finish_switch replaces it.
template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::model_bookkeeping() {
  const std::string& id = embedder->id();
  auto current = store_->current_model();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) {
    if (auto r = store_->register_model(id, embedder->dim()); !r) return r;
    return store_->set_current_model(id);
  }
  if (**current == id) return {};
  auto target = store_->get_meta(kTargetModelKey);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target == id) return {};
  if (auto r = store_->register_model(id, embedder->dim()); !r) return r;
  current = store_->current_model();
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return store_->set_current_model(id);
  if (**current == id) return {};

  tavo_platform::log::info(detail::kLog, "开始切换嵌入模型", {{"from", **current}, {"to", id}});
  // The target is recorded before the jobs are queued, so the next call sees a switch under way
  // and does not queue everything again. Items left out by an error further down are still caught
  // by requeue_unembedded when the switch ends.
  if (auto r = store_->set_meta(kTargetModelKey, id); !r) return r;
  // Items at level 2 or above count as embedded, but only under the old model, so they need new
  // jobs. Items at level 1 are not listed here; their level-2 jobs come from enqueue_backlog.
  auto ids = store_->ids_at_level(2, true);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<std::tuple<std::int64_t, std::uint8_t, double>> jobs;
  for (const std::int64_t item_id : *ids) {
    auto item = store_->get(item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    // The ids were read earlier, so an item may be gone by now; it is passed over.
    if (!*item) continue;
    jobs.emplace_back(item_id, std::uint8_t{2}, l2_priority(**item));
    if (jobs.size() >= detail::kSlice) {
      if (auto r = store_->enqueue_many(jobs); !r) return r;
      jobs.clear();
    }
  }
  if (!jobs.empty()) return store_->enqueue_many(jobs);
  return {};
}

// Embeds those chunks within the item's budget that have no vector under the embedder's model yet.
// Because only missing ones are computed, a released or retried job resumes where it stopped, and
// items with the same content hash share the work. With 70 missing chunks the embedder is called
// for 32, 32 and 6.
template <PipelineStore S>
std::expected<StepOutcome, store::StoreError> Pipeline<S>::process_l2(const model::QueueEntry& job,
                                                                      const KeepGoing& keep_going) {
  auto got = store_->get(job.item_id);
  if (!got) return std::unexpected(std::move(got.error()));
  // The item may have changed since the job was queued. If it is gone, has no hash or fell back to
  // level 0, there is no content to embed, and the job is completed so that it is not claimed
  // again.
  if (!*got || !(*got)->content_hash || (*got)->index_level == 0) {
    if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
    return StepOutcome::Skipped;
  }
  const model::Item& item = **got;
  const model::Hash& hash = *item.content_hash;
  const std::string& model = embedder->id();
  const std::uint32_t limit = budget(item);

  // Only chunks inside the budget are embedded. budget_pass deletes vectors that lie beyond it, so
  // both must use the same limit.
  auto chunks = store_->chunks_for(hash, store::SeqRange{0, limit});
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(chunks->size());
  for (const auto& c : *chunks) ids.push_back(c.id);
  auto missing = store_->missing(model, ids);
  if (!missing) return std::unexpected(std::move(missing.error()));

  if (!missing->empty()) {
    auto sections = store_->sections_for(hash);
    if (!sections) return std::unexpected(std::move(sections.error()));
    // Inputs are built from the full chunk list, not just the missing ones, because the loop below
    // pairs inputs[i] with chunks[i] by position.
    std::vector<std::string> inputs = chunk::embedding_inputs(*chunks, *sections, chunk_params);
    std::vector<std::int64_t> want = *missing;
    // binary_search below needs sorted ids, and the order in which the store returns them is not
    // relied on.
    std::sort(want.begin(), want.end());
    std::vector<std::pair<std::int64_t, std::string>> todo;
    for (std::size_t i = 0; i < chunks->size() && i < inputs.size(); ++i) {
      if (std::binary_search(want.begin(), want.end(), (*chunks)[i].id)) {
        todo.emplace_back((*chunks)[i].id, std::move(inputs[i]));
      }
    }
    for (std::size_t at = 0; at < todo.size(); at += detail::kEmbedBatch) {
      // Releasing neither completes nor fails the job. Batches stored before this point remain, so
      // the next attempt finds fewer missing chunks.
      if (keep_going && !keep_going()) {
        if (auto r = store_->release(job.id); !r) return std::unexpected(std::move(r.error()));
        return StepOutcome::Held;
      }
      const std::size_t n = std::min(detail::kEmbedBatch, todo.size() - at);
      std::vector<std::string_view> texts;
      texts.reserve(n);
      for (std::size_t i = 0; i < n; ++i) texts.push_back(todo[at + i].second);
      auto vectors = embedder->embed(texts, tavo_models::EmbedKind::Passage);
      if (!vectors) {
        const std::string err = vectors.error().display();
        tavo_platform::log::warn(detail::kLog, "嵌入失败", {{"uri", item.uri}, {"err", err}});
        // An embedding failure is recorded on the job together with its text and reported as
        // Retry. Store errors take the other way out, as the unexpected value that step_l2 passes
        // to guard.
        if (auto r = store_->fail(job.id, err); !r) return std::unexpected(std::move(r.error()));
        return StepOutcome::Retry;
      }
      std::vector<std::pair<std::int64_t, std::vector<float>>> pairs;
      const std::size_t got_n = std::min(n, vectors->size());
      pairs.reserve(got_n);
      for (std::size_t i = 0; i < got_n; ++i)
        pairs.emplace_back(todo[at + i].first, std::move((*vectors)[i]));
      // Each batch is stored before the next is computed, so a later failure or stop loses at most
      // the batch in progress.
      if (auto r = store_->put(model, pairs); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // Level 2 means embedded under the current model. During a switch the embedder's model is only
  // the target, so a level-1 item stays at level 1 here and maybe_finish_switch raises it later.
  // Items already at level 2 keep their level while being re-embedded.
  if (item.index_level == 1) {
    auto current = store_->current_model();
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current == model) {
      if (auto r = store_->advance_level(item.id, 1, 2); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Completion comes last, so an error while storing vectors or raising the level leaves the job
  // open for guard to deal with.
  if (auto r = store_->complete(job.id); !r) return std::unexpected(std::move(r.error()));
  return StepOutcome::Done;
}

// Makes the target model current once no level-2 job is active, and does nothing if no switch to
// the embedder's model is under way. The old model is dropped only after the new one has become
// current, so the store never names a current model whose vectors were just deleted.
template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::maybe_finish_switch() {
  auto target = store_->get_meta(kTargetModelKey);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string& model = embedder->id();
  if (!*target || **target != model) return {};
  // Counts the active jobs itself instead of trusting the empty claim that led here.
  auto active = store_->active_count(2);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active != 0) return {};

  auto old = store_->current_model();
  if (!old) return std::unexpected(std::move(old.error()));
  if (auto r = store_->set_current_model(model); !r) return r;
  if (auto r = store_->set_meta(kTargetModelKey, ""); !r) return r;
  if (*old && **old != model) {
    if (auto r = store_->drop_model(**old); !r) return r;
  }

  // Items embedded for the first time during the switch were held at level 1, since their model
  // was not current yet. Those with a vector for every chunk are raised now without a new job.
  auto level1 = store_->ids_at_level(1, false);
  if (!level1) return std::unexpected(std::move(level1.error()));
  for (const std::int64_t id : *level1) {
    auto item = store_->get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item || !(*item)->content_hash) continue;
    auto chunks = store_->chunks_for(*(*item)->content_hash, std::nullopt);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    std::vector<std::int64_t> ids;
    for (const auto& c : *chunks) ids.push_back(c.id);
    auto missing = store_->missing(model, ids);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (missing->empty()) {
      if (auto r = store_->advance_level(id, 1, 2); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Items whose re-embedding was given up have no vector under the new model and none under the
  // old one any more, and their failed job keeps the backlog from ever queueing them again.
  auto requeued = requeue_unembedded(model);
  if (!requeued) return std::unexpected(std::move(requeued.error()));
  tavo_platform::log::info(detail::kLog, "嵌入模型切换完成", {{"model", model}});
  return {};
}

// Every item at level 1 or above whose chunks within its budget lack a vector under `model`, at a
// moment when no level-2 job is pending or running, is one whose embedding was given up. It goes
// back to level 0 "ok", where the backlog finds it: its content is still stored, so level 1 only
// re-hashes and links it, and a fresh level-2 job (reviving the failed one) embeds it again.
template <PipelineStore S>
std::expected<std::uint64_t, store::StoreError> Pipeline<S>::requeue_unembedded(std::string_view model) {
  auto ids = store_->ids_at_level(1, true);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::uint64_t n = 0;
  for (const std::int64_t id : *ids) {
    auto item = store_->get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    // Only items in state Ok are put back; restricted and cloud-only ones keep their state.
    if (!*item || !(*item)->content_hash || (*item)->state != model::ItemState::Ok) continue;
    const std::uint32_t limit = budget(**item);
    // A budget of 0 means the item is never embedded, so lacking vectors says nothing about a
    // failure.
    if (limit == 0) continue;
    // The range has to match the one in process_l2. Checking chunks beyond the budget would make a
    // fully embedded item look incomplete and reset it needlessly.
    auto chunks = store_->chunks_for(*(*item)->content_hash, store::SeqRange{0, limit});
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    if (chunks->empty()) continue;
    std::vector<std::int64_t> chunk_ids;
    for (const auto& c : *chunks) chunk_ids.push_back(c.id);
    auto missing = store_->missing(model, chunk_ids);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (missing->empty()) continue;
    if (auto r = store_->reset_level(id); !r) return std::unexpected(std::move(r.error()));
    ++n;
  }
  if (n != 0) {
    tavo_platform::log::warn(detail::kLog, "切换后仍缺向量的条目已放回待处理",
                             {{"n", std::to_string(n)}, {"model", std::string(model)}});
  }
  return n;
}

// Brings stored data in line with the budget rules in two steps: level-1 items with budget 0 are
// marked finished without a job, then vectors beyond the budget are deleted. The version is
// written at the very end, so after an error the whole pass runs again; repeating finished steps
// does no harm.
template <PipelineStore S>
std::expected<void, store::StoreError> Pipeline<S>::budget_pass() {
  namespace log = tavo_platform::log;
  auto level1 = store_->ids_at_level(1, false);
  if (!level1) return std::unexpected(std::move(level1.error()));
  std::vector<std::int64_t> skip;
  for (const std::int64_t id : *level1) {
    auto item = store_->get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item && budget(**item) == 0) skip.push_back(id);
  }
  if (auto r = detail::in_slices(skip, [&](std::span<const std::int64_t> s) { return store_->skip_l2(s); });
      !r)
    return r;
  if (!skip.empty()) {
    log::info(detail::kLog, "语义预算：代码、数据等条目不做嵌入，已标为完成",
              {{"n", std::to_string(skip.size())}});
  }

  // During a switch both the current and the target model may hold vectors, so both are pruned.
  // The target is added only if it differs, which keeps a model from being pruned twice.
  std::vector<std::string> models;
  auto current = store_->current_model();
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) models.push_back(**current);
  auto target = store_->get_meta(kTargetModelKey);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target && !(*target)->empty() && std::find(models.begin(), models.end(), **target) == models.end()) {
    models.push_back(**target);
  }
  if (!models.empty()) {
    auto at_least1 = store_->ids_at_level(1, true);
    if (!at_least1) return std::unexpected(std::move(at_least1.error()));
    // Vectors belong to content, and several items can share a hash, so the largest budget among
    // them counts. If two items with the same content have budgets 0 and 40, the limit is 40 and
    // only chunks from 40 onwards lose their vectors.
    std::map<model::Hash, std::uint32_t> per_hash;
    for (const std::int64_t id : *at_least1) {
      auto item = store_->get(id);
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item || !(*item)->content_hash) continue;
      // A new entry starts at 0 and is created even for a budget of 0. Without it, content that no
      // item may embed would be left out of the pruning.
      auto& b = per_hash[*(*item)->content_hash];
      b = std::max(b, budget(**item));
    }
    std::uint64_t pruned = 0;
    std::vector<std::int64_t> pending;
    auto flush = [&]() -> std::expected<void, store::StoreError> {
      for (const auto& m : models) {
        if (auto r = store_->delete_chunks(m, pending); !r) return r;
      }
      // Counts chunks once, however many models they are deleted from: 100 chunks under two models
      // add 100.
      pruned += pending.size();
      pending.clear();
      return {};
    };
    for (const auto& [hash, b] : per_hash) {
      auto beyond = store_->chunk_ids_from(hash, b);
      if (!beyond) return std::unexpected(std::move(beyond.error()));
      pending.insert(pending.end(), beyond->begin(), beyond->end());
      if (pending.size() >= detail::kSlice) {
        if (auto r = flush(); !r) return r;
      }
    }
    if (!pending.empty()) {
      if (auto r = flush(); !r) return r;
    }
    if (pruned != 0)
      log::info(detail::kLog, "语义预算：删除预算之外的旧向量", {{"pruned", std::to_string(pruned)}});
  }
  return store_->set_meta(kBudgetVersionKey, kBudgetVersion);
}

// Queues a job for what the backlog returns, batch by batch, until it is empty. The loop relies on
// each item leaving the backlog once handled, either through its queued job or through its raised
// level; passing over an item without changing it would make the loop endless. The returned total
// includes items raised without a job.
template <PipelineStore S>
std::expected<std::uint64_t, store::StoreError> Pipeline<S>::enqueue_backlog() {
  auto version = store_->get_meta(kBudgetVersionKey);
  if (!version) return std::unexpected(std::move(version.error()));
  // A version that was never stored also differs, so the pass runs on the first call too.
  if (*version != kBudgetVersion) {
    if (auto r = budget_pass(); !r) return std::unexpected(std::move(r.error()));
  }
  std::uint64_t total = 0;
  for (;;) {
    auto batch = store_->backlog(static_cast<std::int64_t>(detail::kSlice));
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    std::vector<std::tuple<std::int64_t, std::uint8_t, double>> jobs;
    jobs.reserve(batch->size());
    const std::int64_t now = clock_->now();
    for (const auto& [item, target] : *batch) {
      const auto path = detail::local_path(item);
      const auto size = static_cast<std::uint64_t>(item.size);
      // budget_pass covers only items that were at level 1 when it ran. Later ones with budget 0
      // are finished here, without spending a job on them.
      if (target == 2 && budget(item) == 0) {
        if (auto r = store_->advance_level(item.id, 1, 2); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      const double priority = target == 1 ? prioritizer.l1(path, item.modified_at, size, now)
                                          : prioritizer.l2(path, item.modified_at, size, now);
      jobs.emplace_back(item.id, target, priority);
    }
    if (!jobs.empty()) {
      if (auto r = store_->enqueue_many(jobs); !r) return std::unexpected(std::move(r.error()));
    }
    total += batch->size();
  }
  return total;
}

// Applies the sensitive settings in both directions: restricted items no longer denied are
// released first, then items now denied are restricted. The result holds the restricted count
// first and the released count second.
template <PipelineStore S>
std::expected<std::pair<std::uint64_t, std::uint64_t>, store::StoreError> Pipeline<S>::apply_sensitive() {
  std::vector<std::int64_t> release;
  auto restricted_ids = store_->ids_in_state(model::ItemState::Restricted);
  if (!restricted_ids) return std::unexpected(std::move(restricted_ids.error()));
  for (const std::int64_t id : *restricted_ids) {
    auto item = store_->get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item && !sensitive.denies_uri((*item)->uri)) release.push_back(id);
  }
  if (auto r =
          detail::in_slices(release, [&](std::span<const std::int64_t> s) { return store_->unrestrict(s); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  std::vector<std::int64_t> restrict;
  // Outside Deny mode, or with no folders set, nothing new is restricted; the release above has
  // still taken place.
  if (sensitive.mode() == sensitive::SensitiveMode::Deny && !sensitive.empty()) {
    auto sources = store_->list_sources();
    if (!sources) return std::unexpected(std::move(sources.error()));
    for (const auto& source : *sources) {
      for (const auto& folder : sensitive.folders()) {
        auto rows = store_->list_uris_under(source.id, dir_prefix(folder));
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const auto& row : *rows) {
          auto item = store_->get(row.id);
          if (!item) return std::unexpected(std::move(item.error()));
          // The folder prefix only narrows the search, and denies_uri has the final say. Items
          // already restricted are left out so that the count shows real changes.
          if (*item && (*item)->state != model::ItemState::Restricted && sensitive.denies_uri((*item)->uri)) {
            restrict.push_back(row.id);
          }
        }
      }
    }
    // Nested folders such as /a and /a/b list the same item twice. Removing duplicates keeps the
    // count right and passes each id once.
    std::sort(restrict.begin(), restrict.end());
    restrict.erase(std::unique(restrict.begin(), restrict.end()), restrict.end());
    if (auto r =
            detail::in_slices(restrict, [&](std::span<const std::int64_t> s) { return store_->restrict(s); });
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (!restrict.empty() || !release.empty()) {
    tavo_platform::log::info(
        detail::kLog, "敏感目录配置已应用",
        {{"restricted", std::to_string(restrict.size())}, {"released", std::to_string(release.size())}});
  }
  return std::pair<std::uint64_t, std::uint64_t>{restrict.size(), release.size()};
}

// Puts cloud-only items whose file is now present locally back to level 0, and returns how many
// there were.
template <PipelineStore S>
std::expected<std::uint64_t, store::StoreError> Pipeline<S>::recheck_cloud_only() {
  auto ids = store_->ids_in_state(model::ItemState::CloudOnly);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::uint64_t n = 0;
  for (const std::int64_t id : *ids) {
    auto item = store_->get(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) continue;
    const auto path = detail::local_path(**item);
    if (path.empty()) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone: the live indexer deletes it
    // Without an is_cloud_only check, a file that exists counts as local and is reset.
    if (is_cloud_only && is_cloud_only(path)) continue;
    if (auto r = store_->reset_level(id); !r) return std::unexpected(std::move(r.error()));
    ++n;
  }
  // A reset alone queues nothing; the backlog has to run for the items to get their level-1 jobs.
  if (n != 0) {
    if (auto r = enqueue_backlog(); !r) return std::unexpected(std::move(r.error()));
  }
  return n;
}

}  // namespace tavo_core::index::pipeline
