// Embedding vectors per model and the nearest-chunk query.
//
// Two paths answer `knn`. Up to kExactScanLimit vectors, one statement measures every vector with
// sqlite-vec's vec_distance_cosine inside SQLite. Above it, the model's in-memory bit index
// (bitindex.hpp) keeps a pool of candidates by Hamming distance between one-bit codes, ranks the
// pool by an estimate that uses the query's values against each code, and the best of it are
// measured exactly, a round of a few hundred per statement, until the rest can be expected to
// stay out of the k nearest.
//
// The codes only mean something against the mean they were taken from, so the mean and the codes
// must never disagree. Whatever writes codes (put_vectors, the rebuild) reads the stored mean on the writer
// inside its own transaction, and the first mean of a model is computed, stored and applied to the
// whole code table in one writer transaction. A put_vectors racing with that first computation is thus
// either entirely before it (and rewritten by it) or entirely after it (and uses it).
//
// vec_distance_cosine yields NULL when either vector has zero length (SQLite turns the NaN into
// NULL); such a distance is undefined, and those chunks are left out of every answer rather than
// ranked as if they were at distance 0.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "store/sqlite/snapshot_cache.hpp"
#include "store/sqlite/vector_tables.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::sqlite {
namespace {

using Neighbours = std::vector<std::pair<std::int64_t, float>>;

constexpr std::string_view kTarget = "tavo_core::store::sqlite";
// The mean is estimated from at most this many vectors.
constexpr std::int64_t kMeanSample = 20000;

std::string mean_key(std::string_view model) {
  return fmt::format("vec.{}.mean", model);
}

std::int64_t clamp_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

// The candidates of the bit-index path. The Hamming scan keeps a pool of a fifth of the index
// (at least 20 000 codes); a finer estimate from the query's values ranks the pool, and the best
// of it are measured exactly in rounds until no candidate left can be expected to enter the k
// nearest (Rerank below), and never more than measured_at_most(k).
std::uint64_t pool_size(std::uint64_t n) {
  return std::max<std::uint64_t>(20000, n / 5);
}

// max(min(100·k, 5000), 4000), without overflow for huge k.
std::uint64_t measured_at_most(std::uint64_t k) {
  return k >= 50 ? 5000 : std::max<std::uint64_t>(100 * k, 4000);
}

constexpr std::size_t kRound = 200;

std::size_t first_round(std::uint64_t k) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(kRound, std::min<std::uint64_t>(k, 5000) * 2));
}

// The exact distances measured so far and the rule that ends the rounds. The estimate and the
// exact distance of the candidates measured are related by a least-squares line; a candidate whose
// estimate puts it, less kMargin residual deviations, farther than the k-th nearest distance found
// so far is unlikely to belong in the k nearest, and so is every candidate after it (estimates only
// fall). On data whose neighbourhoods stand apart the first round settles it; on data close to
// uniform, where one-bit codes say little, it takes more rounds.
class Rerank {
 public:
  explicit Rerank(std::uint64_t k) : k_(k) {}

  void add(const bitindex::Candidate& c, float distance) {
    hits_.push_back({c.id, distance, c.hamming_rank});
    const double x = c.estimate, y = distance;
    sx_ += x;
    sy_ += y;
    sxx_ += x * x;
    sxy_ += x * y;
    syy_ += y * y;
  }

  // Whether the candidate with estimate `next`, and so every one after it, can be left unmeasured.
  bool settled(std::int32_t next) {
    if (hits_.size() < k_) return false;
    const double n = static_cast<double>(hits_.size());
    const double vx = sxx_ - sx_ * sx_ / n;
    const double cxy = sxy_ - sx_ * sy_ / n;
    const double slope = vx > 0 ? cxy / vx : 0.0;
    const double icept = (sy_ - slope * sx_) / n;
    // Residual sum of squares, sum((y - icept - slope·x)²), from the running sums.
    const double rss = std::max(0.0, (syy_ - sy_ * sy_ / n) - slope * cxy);
    const double deviation = std::sqrt(rss / n);
    std::vector<float> d;
    d.reserve(hits_.size());
    for (const auto& h : hits_) d.push_back(h.distance);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k_ - 1), d.end());
    return icept + slope * double(next) - kMargin * deviation > double(d[k_ - 1]);
  }

  // The k nearest, by distance under IEEE totalOrder, equal distances in Hamming order.
  Neighbours best() {
    auto nearer = [](const Hit& a, const Hit& b) {
      const auto c = std::strong_order(a.distance, b.distance);
      return c != 0 ? c < 0 : a.hamming_rank < b.hamming_rank;
    };
    const std::size_t keep = std::min<std::size_t>(hits_.size(), k_);
    std::partial_sort(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(keep), hits_.end(), nearer);
    Neighbours out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.emplace_back(hits_[i].id, hits_[i].distance);
    return out;
  }

 private:
  static constexpr double kMargin = 3.5;
  struct Hit {
    std::int64_t id;
    float distance;
    std::uint64_t hamming_rank;
  };
  std::uint64_t k_;
  std::vector<Hit> hits_;
  double sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0, syy_ = 0;
};

// A JSON array of numbers, or empty (absent, unreadable, or not such an array).
std::vector<float> parse_mean(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return {};
  std::vector<float> mean;
  mean.reserve(json.size());
  for (const auto& v : json) {
    if (!v.is_number()) return {};
    mean.push_back(v.get<float>());
  }
  return mean;
}

// Compact JSON array; fmt writes each float as the shortest decimal that reads back as that float.
std::string mean_json(const std::vector<float>& mean) {
  return fmt::format("[{}]", fmt::join(mean, ","));
}

std::expected<std::optional<std::string>, StoreError> meta_value(Connection& c, const std::string& key) {
  return c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?1", key);
}

// The mean of the first kMeanSample vectors in table order. The sums take the length of the first
// non-empty vector; every row read counts towards the divisor.
std::expected<std::vector<float>, StoreError> compute_mean(Connection& c, const std::string& floats) {
  auto st = TAVO_TRY(c.prepare(fmt::format("SELECT v FROM {} LIMIT {}", floats, kMeanSample)));
  std::vector<double> sums;
  std::int64_t rows = 0;
  TAVO_TRY(st.each_row([&](const Statement& row) {
    ++rows;
    const std::vector<float> v = decode_f32(row.blob(0));
    if (sums.empty()) sums.assign(v.size(), 0.0);
    for (std::size_t i = 0; i < std::min(v.size(), sums.size()); ++i) sums[i] += v[i];
  }));
  std::vector<float> mean(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i)
    mean[i] = static_cast<float>(sums[i] / double(std::max<std::int64_t>(rows, 1)));
  return mean;
}

// Inside a writer transaction: the stored mean, or (when none is stored) a new one computed from
// the float table and stored. Every code written in the same transaction uses what this returns.
std::expected<std::vector<float>, StoreError> settled_mean(Connection& w, std::string_view model) {
  auto stored = TAVO_TRY(meta_value(w, mean_key(model)));
  std::vector<float> mean = parse_mean(stored);
  if (!mean.empty()) return mean;
  auto computed = compute_mean(w, float_table(model));
  if (!computed) return computed;
  const std::string text = mean_json(*computed);
  TAVO_TRY(
      w.execute("INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                mean_key(model), text));
  // What later writers will read back: a mean that cannot be written as JSON (NaN or infinite
  // components) reads as none, and the codes must then be the sign codes they will write too.
  return parse_mean(text);
}

// Rewrites every code of the model against the settled mean, in one writer transaction.
std::expected<void, StoreError> rebuild_codes(Connection& w, std::string_view model) {
  auto mean = TAVO_TRY(settled_mean(w, model));
  const std::string codes = code_table(model);
  if (auto cleared = w.exec(fmt::format("DELETE FROM {}", codes)); !cleared) return cleared;
  auto insert = TAVO_TRY(w.prepare(fmt::format("INSERT INTO {}(chunk_id, b) VALUES (?1, ?2)", codes)));
  auto rows = TAVO_TRY(w.prepare(fmt::format("SELECT chunk_id, v FROM {}", float_table(model))));
  return rows.each_row([&](const Statement& row) -> std::expected<void, StoreError> {
    const auto code = bitindex::to_bytes(bitindex::quantize(decode_f32(row.blob(1)), mean));
    TAVO_TRY(insert.bind_all(row.int64(0), Blob{code}));
    TAVO_TRY(insert.run());
    insert.reset();
    return {};
  });
}

// The code table as a bit index; the first row fixes the width, rows of another width are
// ignored, and an empty table gives an empty index of width 0.
std::expected<bitindex::BitIndex, StoreError> load_codes(Connection& c, std::string_view model) {
  auto st = TAVO_TRY(c.prepare(fmt::format("SELECT chunk_id, b FROM {}", code_table(model))));
  std::optional<bitindex::BitIndex> index;
  TAVO_TRY(st.each_row([&](const Statement& row) {
    const auto words = bitindex::from_bytes(row.blob(1));
    if (!index) index.emplace(words.size());
    index->upsert(row.int64(0), words);
  }));
  if (!index) index.emplace(0);
  return std::move(*index);
}

std::expected<std::int64_t, StoreError> row_count(Connection& c, const std::string& table) {
  auto st = TAVO_TRY(c.prepare(fmt::format("SELECT count(*) FROM {}", table)));
  TAVO_TRY(st.step());
  return st.int64(0);
}

}  // namespace

std::expected<void, StoreError> SqliteStore::register_model(std::string_view model, std::uint64_t dim) const {
  const std::int64_t now = clock().now();
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute(
        "INSERT INTO model(id, dim, provider, added_at) VALUES (?1, ?2, 'unspecified', ?3) ON CONFLICT(id) "
        "DO NOTHING",
        model, clamp_i64(dim), now));
    return create_vector_tables(c, model);
  });
}

std::expected<std::optional<std::string>, StoreError> SqliteStore::current_model() const {
  return read([](Connection& c) { return meta_value(c, "current_model_id"); });
}

std::expected<void, StoreError> SqliteStore::set_current_model(std::string_view model) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute(
        "INSERT INTO meta(key, value) VALUES ('current_model_id', ?1) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        model));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::drop_model(std::string_view model) const {
  with_bit_indexes([&](BitIndexMap& m) { m.erase(std::string(model)); });
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    auto dropped =
        c.exec(fmt::format("DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {};",
                           float_table(model), code_table(model), legacy_vector_table(model)));
    if (!dropped) return dropped;
    TAVO_TRY(c.execute("DELETE FROM meta WHERE key = ?1", mean_key(model)));
    TAVO_TRY(c.execute("DELETE FROM model WHERE id = ?1", model));
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::put_vectors(
    std::string_view model, std::span<const std::pair<std::int64_t, std::vector<float>>> items) const {
  std::vector<std::vector<std::uint64_t>> codes;
  auto stored = write([&](Connection& c) -> std::expected<void, StoreError> {
    auto mean_text = TAVO_TRY(meta_value(c, mean_key(model)));
    const std::vector<float> mean = parse_mean(mean_text);
    reach(TestPoint::PutMeanRead);
    const std::string put_vector =
        fmt::format("INSERT OR REPLACE INTO {}(chunk_id, v) VALUES (?1, ?2)", float_table(model));
    const std::string put_code =
        fmt::format("INSERT OR REPLACE INTO {}(chunk_id, b) VALUES (?1, ?2)", code_table(model));
    codes.clear();
    codes.reserve(items.size());
    for (const auto& [chunk_id, vector] : items) {
      codes.push_back(bitindex::quantize(vector, mean));
      TAVO_TRY(c.execute(put_vector, chunk_id, Blob{f32_bytes(vector)}));
      TAVO_TRY(c.execute(put_code, chunk_id, Blob{bitindex::to_bytes(codes.back())}));
    }
    return {};
  });
  if (!stored) return stored;
  with_bit_indexes([&](BitIndexMap& m) {
    auto it = m.find(std::string(model));
    if (it == m.end()) return;
    for (std::size_t i = 0; i < items.size(); ++i) it->second.upsert(items[i].first, codes[i]);
  });
  return {};
}

std::expected<std::optional<std::vector<float>>, StoreError> SqliteStore::get_vector(
    std::string_view model, std::int64_t chunk_id) const {
  return read([&](Connection& c) -> std::expected<std::optional<std::vector<float>>, StoreError> {
    const std::string floats = float_table(model);
    auto exists = TAVO_TRY(table_exists(c, floats));
    if (!exists) return std::nullopt;
    auto st = TAVO_TRY(c.cached_bound(fmt::format("SELECT v FROM {} WHERE chunk_id = ?1", floats), chunk_id));
    auto row = TAVO_TRY(st.step());
    if (!row) return std::nullopt;
    return decode_f32(st.blob(0));
  });
}

std::expected<std::vector<std::int64_t>, StoreError> SqliteStore::missing_vectors(
    std::string_view model, std::span<const std::int64_t> chunk_ids) const {
  return read([&](Connection& c) -> std::expected<std::vector<std::int64_t>, StoreError> {
    const std::string floats = float_table(model);
    auto exists = TAVO_TRY(table_exists(c, floats));
    if (!exists) return std::vector<std::int64_t>(chunk_ids.begin(), chunk_ids.end());
    const std::string sql = fmt::format("SELECT 1 FROM {} WHERE chunk_id = ?1", floats);
    std::vector<std::int64_t> out;
    for (std::int64_t id : chunk_ids) {
      auto has = TAVO_TRY(c.query_optional<std::int64_t>(sql, id));
      if (!has) out.push_back(id);
    }
    return out;
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::count_vectors(std::string_view model) const {
  return read([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    const std::string floats = float_table(model);
    auto exists = TAVO_TRY(table_exists(c, floats));
    if (!exists) return 0;
    auto n = TAVO_TRY(row_count(c, floats));
    return static_cast<std::uint64_t>(n);
  });
}

std::expected<void, StoreError> SqliteStore::delete_vectors(std::string_view model,
                                                            std::span<const std::int64_t> chunk_ids) const {
  auto deleted = write([&](Connection& c) -> std::expected<void, StoreError> {
    for (const std::string& table : {float_table(model), code_table(model)}) {
      auto exists = TAVO_TRY(table_exists(c, table));
      if (!exists) continue;
      const std::string sql = fmt::format("DELETE FROM {} WHERE chunk_id = ?1", table);
      for (std::int64_t id : chunk_ids) {
        TAVO_TRY(c.execute(sql, id));
      }
    }
    return {};
  });
  if (!deleted) return deleted;
  with_bit_indexes([&](BitIndexMap& m) {
    auto it = m.find(std::string(model));
    if (it == m.end()) return;
    for (std::int64_t id : chunk_ids) it->second.remove(id);
  });
  return {};
}

std::expected<std::vector<float>, StoreError> SqliteStore::vector_mean(std::string_view model) const {
  return read([&](Connection& c) -> std::expected<std::vector<float>, StoreError> {
    auto text = TAVO_TRY(meta_value(c, mean_key(model)));
    return parse_mean(text);
  });
}

std::expected<void, StoreError> SqliteStore::ensure_bits_loaded(std::string_view model) const {
  const std::string key(model);
  if (with_bit_indexes([&](BitIndexMap& m) { return m.contains(key); })) return {};

  auto mean = TAVO_TRY(vector_mean(model));
  const auto counts =
      TAVO_TRY(read([&](Connection& c) -> std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> {
        auto nf = TAVO_TRY(row_count(c, float_table(model)));
        auto nb = TAVO_TRY(row_count(c, code_table(model)));
        return std::pair{nf, nb};
      }));

  const bool rebuild = mean.empty() || counts.first != counts.second;
  if (rebuild)
    tavo_platform::log::info(kTarget, "生成二值向量索引（一次性）",
                             {{"model", key}, {"n", std::to_string(counts.first)}});
  // The codes are read, and the index put in place, while the writer is held: a put then either
  // committed before (its codes are read here) or commits after the index is in the map (and
  // updates it itself). Loading outside the writer would let a put commit after the read but look
  // for the index before it is in place, and its chunks would be missing from the index for good.
  // This nests the bit-index lock inside the writer: see Locks in sqlite/store.hpp.
  if (rebuild) {
    if (auto rebuilt = write([&](Connection& w) { return rebuild_codes(w, model); }); !rebuilt)
      return rebuilt;
  }
  return write([&](Connection& w) -> std::expected<void, StoreError> {
    auto loaded = TAVO_TRY(load_codes(w, model));
    reach(TestPoint::IndexCodesRead);
    with_bit_indexes([&](BitIndexMap& m) { m.insert_or_assign(key, std::move(loaded)); });
    return {};
  });
}

std::expected<void, StoreError> SqliteStore::warm_vector_index() const {
  auto model = TAVO_TRY(current_model());
  if (!model) return {};
  auto n = TAVO_TRY(count_vectors(*model));
  if (n <= kExactScanLimit) return {};
  return ensure_bits_loaded(*model);
}

namespace {

// Whether each model's vector table is small enough for the exact scan, as found on one
// connection while the database stays as it was: float table -> at most kExactScanLimit rows.
using SmallTables = std::map<std::string, bool, std::less<>>;
constexpr char kSmallTablesKey[] = "tavo_small_vector_tables";

}  // namespace

std::expected<Neighbours, StoreError> SqliteStore::knn_exact(std::string_view model,
                                                             std::span<const float> query,
                                                             std::uint64_t k) const {
  const std::vector<std::uint8_t> blob = f32_bytes(query);
  return read_mapped([&](Connection& c) -> std::expected<Neighbours, StoreError> {
    const std::string floats = float_table(model);
    auto exists = TAVO_TRY(table_exists(c, floats));
    if (!exists || k == 0) return Neighbours{};
    // Undefined distances (NULL) sort last and are dropped, so they never displace a real one.
    auto st = TAVO_TRY(c.cached_bound(
        fmt::format("SELECT chunk_id, vec_distance_cosine(v, ?1) AS d FROM {} ORDER BY d IS NULL, d LIMIT ?2",
                    floats),
        Blob{blob}, clamp_i64(k)));
    Neighbours out;
    for (;;) {
      auto row = TAVO_TRY(st.step());
      if (!row || st.is_null(1)) return out;
      out.emplace_back(st.int64(0), static_cast<float>(st.real(1)));
    }
  });
}

std::expected<Neighbours, StoreError> SqliteStore::knn(std::string_view model, std::span<const float> query,
                                                       std::uint64_t k) const {
  // On a mapped reader: the check walks up to kExactScanLimit rows of the vector table, a leaf page
  // for every one or two of them, and through read calls into a 16 MiB page cache that was a copy
  // of every page on every search. Its answer is kept on the connection while the database stays
  // as it was.
  const auto small =
      TAVO_TRY(read_mapped([&](Connection& c) -> std::expected<std::optional<bool>, StoreError> {
        return c.read_transaction([&](Connection&) -> std::expected<std::optional<bool>, StoreError> {
          const std::string floats = float_table(model);
          // The first read starts the snapshot the data version below belongs to.
          auto exists = TAVO_TRY(table_exists(c, floats));
          if (!exists) return std::nullopt;
          SmallTables* known = detail::kept_for_snapshot<SmallTables>(c.handle(), kSmallTablesKey);
          if (known != nullptr) {
            if (auto it = known->find(floats); it != known->end()) return it->second;
          }
          // Reads at most kExactScanLimit + 1 rows instead of counting the table.
          auto st = TAVO_TRY(c.cached(fmt::format(
              "SELECT count(*) <= {0} FROM (SELECT 1 FROM {1} LIMIT {0} + 1)", kExactScanLimit, floats)));
          TAVO_TRY(st.step());
          const bool answer = st.get<bool>(0);
          st.reset();
          if (known != nullptr) known->emplace(floats, answer);
          return answer;
        });
      }));
  if (!small || k == 0) return Neighbours{};
  if (*small) return knn_exact(model, query, k);

  TAVO_TRY(ensure_bits_loaded(model));
  // A query of length zero has no defined distance to anything.
  float squares = 0;
  for (float x : query) squares += x * x;
  if (squares == 0) return Neighbours{};
  auto mean = TAVO_TRY(vector_mean(model));
  const auto code = bitindex::quantize(query, mean);
  std::vector<float> residual(query.begin(), query.end());
  for (std::size_t i = 0; i < std::min(residual.size(), mean.size()); ++i) residual[i] -= mean[i];
  const std::string key(model);
  const std::uint64_t most = measured_at_most(k);
  const auto candidates = with_bit_indexes([&](BitIndexMap& m) {
    auto it = m.find(key);
    return it == m.end() ? std::vector<bitindex::Candidate>{}
                         : it->second.shortlist(code, residual, pool_size(it->second.size()), most);
  });

  const std::vector<std::uint8_t> blob = f32_bytes(query);
  const std::string sql = fmt::format(
      "SELECT chunk_id, vec_distance_cosine(v, ?2) FROM {} WHERE chunk_id IN (SELECT value FROM "
      "json_each(?1))",
      float_table(model));
  Rerank rerank(k);
  std::size_t done = 0;
  while (done < candidates.size()) {
    const std::size_t round = std::min(candidates.size() - done, done == 0 ? first_round(k) : kRound);
    const std::span<const bitindex::Candidate> batch(candidates.data() + done, round);
    auto measured = read_mapped([&](Connection& c) -> std::expected<void, StoreError> {
      // One statement measures the round: the ids go in as one JSON array, ascending, so the
      // look-ups walk the table's B-tree in order.
      std::vector<std::int64_t> ids;
      ids.reserve(batch.size());
      for (const auto& cand : batch) ids.push_back(cand.id);
      std::sort(ids.begin(), ids.end());
      std::string list = "[";
      for (std::int64_t id : ids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(id);
      }
      list += ']';
      auto st = TAVO_TRY(c.cached_bound(sql, list, Blob{blob}));
      std::unordered_map<std::int64_t, float> distance;
      distance.reserve(ids.size());
      // A candidate without a row went after the index was loaded; NULL is an undefined distance.
      for (;;) {
        auto row = TAVO_TRY(st.step());
        if (!row) break;
        if (st.is_null(1)) continue;
        distance.emplace(st.int64(0), static_cast<float>(st.real(1)));
      }
      for (const auto& cand : batch) {
        if (auto it = distance.find(cand.id); it != distance.end()) rerank.add(cand, it->second);
      }
      return {};
    });
    if (!measured) return std::unexpected(measured.error());
    done += round;
    if (done < candidates.size() && rerank.settled(candidates[done].estimate)) break;
  }
  return rerank.best();
}

}  // namespace tavo_core::store::sqlite
