// The indexing pipeline: works off the store's persistent job queue one job at a time.
//
// A level-1 job turns an item that has only its level-0 metadata into a searchable one: the file
// is checked (directory, exclusion, denied sensitive folder, cloud placeholder, size), hashed
// with BLAKE3, linked to stored content when the bytes are known, else extracted on a thread of
// its own under a time limit, cut into chunks and stored as content, chunks and full-text rows.
// Items that are not local files (bookmarks) get their content from a ContentProvider.
//
// A level-2 job embeds, as passages, the chunks within the item's semantic budget that still lack
// a vector under the embedder's model. When the embedder's model is not the store's current one,
// a change-over rebuilds every item's vectors under the new model while searches keep using the
// old ones; once no level-2 job is left the new model becomes current and the old one is dropped.
//
// `enqueue_backlog` queues every item that lacks a job for its next level and, once, applies the
// semantic budget to what is already stored. `apply_sensitive` and `recheck_cloud_only` bring
// stored items in line with a changed sensitive-folder policy and with downloaded cloud files.
//
// Each pipeline belongs to one thread; pipelines share only the store. A store error during a
// claimed job puts the job back for 60 s and is returned; a missing read permission puts it back
// for 300 s without counting an attempt; other failures count an attempt and the third is final.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "tavo_core/clock.hpp"
#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/index/budget.hpp"
#include "tavo_core/index/chunk.hpp"
#include "tavo_core/model.hpp"
#include "tavo_core/sched/priority.hpp"
#include "tavo_core/sensitive.hpp"
#include "tavo_core/store/chunk_store.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_store.hpp"
#include "tavo_core/store/queue_store.hpp"
#include "tavo_core/store/source_store.hpp"
#include "tavo_core/store/vector_store.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_core::index::pipeline {

// What one successful step did; the service's workers choose their pauses by it.
enum class StepOutcome : std::uint8_t {
  Idle,      // no job was due (or the level is neither 1 nor 2)
  Done,      // a job was processed to the end; the item advanced
  Skipped,   // completed without new content (gone, directory, excluded, denied, cloud only, too
             // large, unsupported, changed during extraction, not handled by the provider)
  Retry,     // failed; stays queued for another attempt
  Failed,    // failed for good; the item is "extract_failed"
  Held,      // level 2: no embedder, or keep_going said stop and the job was put back
  Deferred,  // no permission to read; the job waits 300 s
};

std::string_view outcome_name(StepOutcome o);

// Everything the pipeline needs of a store.
template <typename S>
concept PipelineStore = store::ItemStore<S> && store::QueueStore<S> && store::ChunkStore<S> &&
    store::VectorStore<S> && store::SourceStore<S> && store::MetaStore<S>;

// Asked by level 2 between batches of 32 texts; false puts the job back.
using KeepGoing = std::function<bool()>;

// A file's size and modification time in nanoseconds: what must not change during extraction.
struct StatKey {
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
  friend bool operator==(const StatKey&, const StatKey&) = default;
};

// Size and modification time without following a final link; none on any error or for a time
// before 1970.
std::optional<StatKey> stat_key(const std::filesystem::path& path);

// BLAKE3 of all the file's bytes, read without following a final link; the open or read error
// unchanged.
std::expected<model::Hash, std::error_code> hash_file(const std::filesystem::path& path);

// BLAKE3 of the MIME type, one zero byte and the text: the hash of provided content.
model::Hash provided_hash(std::string_view mime, std::string_view text);

// The URI prefix of everything inside a folder: its file URI ending in "/".
std::string dir_prefix(const std::filesystem::path& folder);

// Store keys of the pipeline.
inline constexpr std::string_view kTargetModelKey = "embed.target_model";
inline constexpr std::string_view kBudgetVersionKey = "pipeline.l2_budget_version";
inline constexpr std::string_view kBudgetVersion = "2";

// The level-1 batch of the service's workers (Pipeline::l1_batch): with l1_ahead, the most one of
// their claims takes.
inline constexpr std::size_t kWorkerL1Batch = 32;

template <PipelineStore S>
class Pipeline {
 public:
  // limits: 10 s, 50 MiB, 50 PDF pages; chunk params 256/32; the default extractor without worker
  // processes; the platform's cloud check; nothing sensitive, no exclusions, no embedder.
  Pipeline(const S& store, clock::SharedClock clock);

  // Settles what level 1 still holds (settle_l1); an error is logged.
  ~Pipeline();
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&&) = delete;

  // The same pipeline with its sensitive-folder policy replaced.
  Pipeline with_sensitive(sensitive::Sensitive s) &&;

  // Set by the service after construction.
  extract::ExtractLimits limits;
  chunk::ChunkParams chunk_params;
  std::shared_ptr<const extract::Extractor> extractor;
  std::function<bool(const std::filesystem::path&)> is_cloud_only;
  sensitive::Sensitive sensitive;
  std::optional<tavo_platform::rules::ExcludeRules> exclude;
  sched::priority::Prioritizer prioritizer;
  std::shared_ptr<tavo_models::Embedder> embedder;
  std::shared_ptr<const extract::ContentProvider> provider;

  // How many level-1 jobs one claim takes. With 1, a level-1 step claims its job and has stored
  // its result before it returns. With more, a step claims that many jobs when it has none left
  // and processes one of them; a result to store is held and written with the next claim, at the
  // latest once it has been held for kL1HoldLimit, so that the writer takes the results of many
  // jobs in one transaction. A held result that fails to be stored is guarded as its own step
  // would have been (put back for 60 s, logged) and its error is returned by the step that wrote
  // it. A step returns Idle only with nothing held.
  std::size_t l1_batch = 1;
  static constexpr std::chrono::milliseconds kL1HoldLimit{100};
  // With l1_batch above 1: whether exchanges are made ahead of need. A claim then takes as many
  // jobs as this pipeline's recent jobs took kL1ClaimSpan to do (at least one, at most l1_batch;
  // a quarter of l1_batch before any was timed), so that a worker does not sit on many slow jobs
  // while others have none. Once half a claim or less is left to start, the held results are
  // prepared for the writer on the step's own thread and handed, with the next claim, to a thread
  // that waits for their turn at the writer while the steps go on with the jobs left; results that
  // hold kL1HoldBytes of chunk text, or have been held for kL1HoldLimit, are handed over at once.
  // A step takes an exchange's outcome once it is in (its errors as above) and waits for it only
  // when it has no job left.
  bool l1_ahead = false;
  static constexpr std::chrono::milliseconds kL1ClaimSpan{50};
  static constexpr std::size_t kL1HoldBytes = 8u << 20;

  // One job of `level` (1 or 2; any other level is Idle at once). keep_going is asked by level 2
  // only; an empty function means "go on".
  std::expected<StepOutcome, store::StoreError> step(int level, const KeepGoing& keep_going = {});
  // Stores the level-1 results this pipeline holds and puts back the jobs it claimed but has not
  // started; the first error, after every held job is stored or put back.
  std::expected<void, store::StoreError> settle_l1();
  // Whether the pipeline holds level-1 results or claimed jobs.
  bool holds_l1() const { return !claimed_.empty() || !held_.empty() || in_flight_.has_value(); }

  // Chunks and stores one extracted content under `hash`; whether it has at least one chunk.
  // Storing a hash that is already stored (two workers racing on identical new files) changes
  // nothing and answers for the stored chunks.
  std::expected<bool, store::StoreError> put_content(const model::Hash& hash,
                                                     const extract::Content& content);
  // Level 0 → 1, then a level-2 job when there is something to embed, else straight on to 2.
  std::expected<void, store::StoreError> finish_l1(const model::QueueEntry& job, const model::Item& item,
                                                   bool has_chunks);
  std::expected<StepOutcome, store::StoreError> process_l2(const model::QueueEntry& job,
                                                           const KeepGoing& keep_going);
  // Ends a model change-over when no level-2 job is left (see the file comment).
  std::expected<void, store::StoreError> maybe_finish_switch();
  // Queues the backlog (after the once-only budget pass); the number of backlog items handled.
  std::expected<std::uint64_t, store::StoreError> enqueue_backlog();
  // The deletion half of the budget pass: deletes, under the current model and a change-over's
  // target, the vectors of chunks beyond the largest budget of the items sharing their content.
  std::expected<void, store::StoreError> prune_vectors_outside_budget();
  // Re-applies the sensitive-folder policy: (restricted, released).
  std::expected<std::pair<std::uint64_t, std::uint64_t>, store::StoreError> apply_sensitive();
  // Resets "cloud_only" items whose data is now on the disk and queues them; how many.
  std::expected<std::uint64_t, store::StoreError> recheck_cloud_only();

  // The item's semantic budget (its kind, and whether its file lies in a git working tree).
  std::uint32_t budget(const model::Item& item);

  const S& store() const { return *store_; }

 private:
  std::expected<StepOutcome, store::StoreError> step_l1();
  // Stores the held results with a claim of up to `limit` jobs; the first error of either.
  std::expected<void, store::StoreError> exchange_l1(std::uint64_t limit);
  std::vector<store::Level1Result> take_held();
  // How many jobs the next claim takes (l1_ahead).
  std::size_t claim_size() const;
  // The same exchange started on another thread (l1_ahead), and taking its outcome, waiting for it.
  void start_exchange_l1(std::uint64_t limit);
  std::expected<void, store::StoreError> finish_exchange_l1();
  // Guards each of `jobs` whose result was not stored and queues the jobs claimed; the first error.
  std::expected<void, store::StoreError> take_exchange_l1(std::span<const model::QueueEntry> jobs,
                                                          store::StoredAndClaimed done);
  // Stores the result now (l1_batch 1) or holds it for the next exchange.
  std::expected<void, store::StoreError> store_l1(store::Level1Result result);
  std::expected<StepOutcome, store::StoreError> step_l2(const KeepGoing& keep_going);
  std::expected<StepOutcome, store::StoreError> process_l1(const model::QueueEntry& job);
  std::expected<StepOutcome, store::StoreError> process_file(const model::QueueEntry& job,
                                                             const model::Item& item,
                                                             const std::filesystem::path& path);
  std::expected<StepOutcome, store::StoreError> process_provided(const model::QueueEntry& job,
                                                                 const model::Item& item);
  std::expected<StepOutcome, store::StoreError> mark(const model::QueueEntry& job, const model::Item& item,
                                                     model::ItemState state);
  std::expected<StepOutcome, store::StoreError> l1_failed(const model::QueueEntry& job,
                                                          const model::Item& item, std::string_view message);
  std::expected<StepOutcome, store::StoreError> l1_deferred(const model::QueueEntry& job,
                                                            const model::Item& item);
  std::expected<StepOutcome, store::StoreError> guard(const model::QueueEntry& job,
                                                      std::expected<StepOutcome, store::StoreError> r);
  std::expected<void, store::StoreError> model_bookkeeping();
  std::expected<void, store::StoreError> budget_pass();
  std::expected<std::uint64_t, store::StoreError> requeue_unembedded(std::string_view model);
  double l2_priority(const model::Item& item) const;
  // The chunks, sections and page count of an extracted content, as the store takes them.
  store::Level1Result::NewContent new_content(const extract::Content& content) const;

  const S* store_;
  clock::SharedClock clock_;
  std::unique_ptr<budget::RepoCache> repos_;  // behind a pointer: the pipeline moves, its lock cannot
  // Level-1 jobs claimed and not yet started, in claim order from the back; results held for the
  // next exchange, and when the first of them was held.
  std::vector<model::QueueEntry> claimed_;
  std::vector<store::Level1Result> held_;
  std::chrono::steady_clock::time_point held_since_;
  std::size_t held_bytes_ = 0;  // the held results' chunk text
  // The running mean time of this pipeline's level-1 jobs, in milliseconds (0: none timed yet).
  double job_ms_ = 0;
  // The exchange under way on another thread (l1_ahead), with the jobs of the results it stores.
  struct InFlight {
    std::future<store::StoredAndClaimed> done;
    std::vector<model::QueueEntry> jobs;
  };
  std::optional<InFlight> in_flight_;
};

}  // namespace tavo_core::index::pipeline
