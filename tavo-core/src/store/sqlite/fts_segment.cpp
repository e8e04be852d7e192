// A level-0 segment of chunk_fts written directly from recorded tokens.
//
// Building a batch's segment through an in-memory FTS5 table spent most of its time in FTS5's
// pending-terms hash: one hash entry per term, grown by reallocation, and at the commit a merge
// sort of the entries' linked list by term before the leaves were written. Here the terms are
// interned into one table, each row's positions are grouped by term with a counting pass, the
// terms are sorted once as an array, and the leaves are written by the same rules as FTS5's own
// flush of pending terms (fts5FlushOneHash with its segment writer: page size 4050, prefix-
// compressed terms, the page index at the end of each leaf, the b-tree terms of %_idx and the
// doclist indexes of long doclists), so the pages, terms and row sizes are those FTS5 would write
// for the same rows in one transaction, byte for byte.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include "store/sqlite/fts_prebuilt.hpp"

namespace tavo_core::store::sqlite::detail {
namespace {

constexpr int kPageSize = 4050;                // FTS5's default "pgsz", which chunk_fts keeps
constexpr int kMinDlidxEmptyPages = 4;         // a doclist index is kept once it spans this many
constexpr std::size_t kMaxTokenBytes = 32768;  // FTS5 cuts longer tokens to this many bytes
constexpr char kMainIndexPrefix = '0';         // the first byte of every term of the main index
constexpr std::int64_t kSegmentId = 1;         // the writer places the segment under a free id

// The size of the varint at `p`, never more than the `left` bytes there.
int varint_at(const char* p, std::size_t left) {
  int n = 0;
  while (n < 8 && static_cast<std::size_t>(n) < left && (static_cast<unsigned char>(p[n]) & 0x80)) ++n;
  return static_cast<int>(std::min<std::size_t>(n == 8 ? 9 : n + 1, left));
}
std::uint64_t read_varint(const char* p, int* size) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) {
      *size = i + 1;
      return v;
    }
  }
  *size = 9;
  return (v << 8) | static_cast<unsigned char>(p[8]);
}
void put_u16(std::string& page, std::size_t at, std::size_t v) {
  page[at] = static_cast<char>((v >> 8) & 0xff);
  page[at + 1] = static_cast<char>(v & 0xff);
}

std::int64_t page_rowid(std::int64_t pgno) {
  return (kSegmentId << kFtsSegidShift) + pgno;
}
std::int64_t dlidx_rowid(int height, std::int64_t pgno) {
  return (kSegmentId << kFtsSegidShift) + (std::int64_t{1} << 36) +
         (static_cast<std::int64_t>(height) << 31) + pgno;
}

// The leaves, b-tree terms and doclist indexes of one segment, written term by term in order.
class SegmentWriter {
 public:
  explicit SegmentWriter(PrebuiltFts& out) : out_(out) {
    buf_.assign(4, '\0');
    dlidx_.emplace_back();
  }

  // One term (with its index prefix byte) and its doclist as FTS5 keeps pending ones: the first
  // row id, then deltas, each followed by its position list and that list's size field.
  void add(std::string_view term, std::string_view doclist) {
    append_term(term);
    if (buf_.size() + pgidx_.size() + doclist.size() + 1 <= static_cast<std::size_t>(kPageSize)) {
      buf_.append(doclist);
      return;
    }
    std::int64_t rowid = 0;
    std::int64_t prev = 0;
    std::size_t off = 0;
    while (off < doclist.size()) {
      int n = 0;
      rowid += static_cast<std::int64_t>(read_varint(doclist.data() + off, &n));
      off += static_cast<std::size_t>(n);
      if (first_rowid_in_page_) {
        put_u16(buf_, 0, buf_.size());
        append_varint(buf_, static_cast<std::uint64_t>(rowid));
        first_rowid_in_page_ = false;
        dlidx_append(rowid);
      } else {
        append_varint(buf_, static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(prev));
      }
      prev = rowid;
      int size_bytes = 0;
      const std::uint64_t npos = read_varint(doclist.data() + off, &size_bytes);
      const std::size_t copy = static_cast<std::size_t>(size_bytes) + static_cast<std::size_t>(npos / 2);
      const char* poslist = doclist.data() + off;
      if (buf_.size() + pgidx_.size() + copy <= static_cast<std::size_t>(kPageSize)) {
        buf_.append(poslist, copy);
      } else {
        // Split between varints, never inside one; a leaf already full takes one varint more.
        std::size_t at = 0;
        for (;;) {
          const auto space = static_cast<std::ptrdiff_t>(kPageSize) -
                             static_cast<std::ptrdiff_t>(buf_.size() + pgidx_.size());
          std::size_t n_copy = 0;
          if (static_cast<std::ptrdiff_t>(copy - at) <= space) {
            n_copy = copy - at;
          } else {
            n_copy = static_cast<std::size_t>(varint_at(poslist + at, copy - at));
            if (static_cast<std::ptrdiff_t>(n_copy) < space) {
              for (;;) {
                const auto i = static_cast<std::size_t>(varint_at(poslist + at + n_copy, copy - at - n_copy));
                if (static_cast<std::ptrdiff_t>(n_copy + i) > space) break;
                n_copy += i;
              }
            }
          }
          buf_.append(poslist + at, n_copy);
          at += n_copy;
          if (buf_.size() + pgidx_.size() >= static_cast<std::size_t>(kPageSize)) flush_leaf();
          if (at >= copy) break;
        }
      }
      off += copy;
    }
  }

  // Writes what is left; the number of leaves.
  std::int64_t finish() {
    if (buf_.size() > 4) flush_leaf();
    const std::int64_t leaves = pgno_ - 1;
    if (pgno_ > 1) flush_btree();
    return leaves;
  }

 private:
  struct Dlidx {
    std::int64_t pgno = 0;
    bool prev_valid = false;
    std::int64_t prev = 0;
    std::string buf;
  };

  void append_term(std::string_view t) {
    const std::size_t common_max = std::min(term_.size(), t.size());
    if (buf_.size() + pgidx_.size() + t.size() + 2 >= static_cast<std::size_t>(kPageSize) &&
        buf_.size() > 4) {
      flush_leaf();
    }
    append_varint(pgidx_, buf_.size() - prev_pgidx_);
    prev_pgidx_ = buf_.size();
    std::size_t prefix = 0;
    if (first_term_in_page_) {
      if (pgno_ != 1) {
        std::size_t n = t.size();
        if (!term_.empty()) n = 1 + common_prefix(term_, t, common_max);
        btree_term(t.substr(0, n));
      }
    } else {
      prefix = common_prefix(term_, t, common_max);
      append_varint(buf_, prefix);
    }
    append_varint(buf_, t.size() - prefix);
    buf_.append(t.substr(prefix));
    term_.assign(t);
    first_term_in_page_ = false;
    first_rowid_in_page_ = false;
    dlidx_.front().pgno = pgno_;
  }

  static std::size_t common_prefix(std::string_view a, std::string_view b, std::size_t most) {
    std::size_t i = 0;
    while (i < most && a[i] == b[i]) ++i;
    return i;
  }

  void flush_leaf() {
    put_u16(buf_, 2, buf_.size());
    if (first_term_in_page_) {
      // A leaf without a term: the doclist index notes it.
      if (first_rowid_in_page_ && !dlidx_.front().buf.empty()) append_varint(dlidx_.front().buf, 0);
      ++empty_;
    } else {
      buf_.append(pgidx_);
    }
    out_.pages.emplace_back(page_rowid(pgno_), std::move(buf_));
    buf_.assign(4, '\0');
    pgidx_.clear();
    prev_pgidx_ = 0;
    ++pgno_;
    first_term_in_page_ = true;
    first_rowid_in_page_ = true;
  }

  void btree_term(std::string_view t) {
    flush_btree();
    btterm_.assign(t);
    bt_page_ = pgno_;
  }

  void flush_btree() {
    if (bt_page_ == 0) return;
    const bool flag = flush_dlidx();
    out_.terms.emplace_back(btterm_, (bt_page_ << 1) + (flag ? 1 : 0));
    bt_page_ = 0;
  }

  bool flush_dlidx() {
    const bool keep = !dlidx_.front().buf.empty() && empty_ >= kMinDlidxEmptyPages;
    for (std::size_t i = 0; i < dlidx_.size(); ++i) {
      Dlidx& d = dlidx_[i];
      if (d.buf.empty()) break;
      if (keep) out_.pages.emplace_back(dlidx_rowid(static_cast<int>(i), d.pgno), d.buf);
      d.buf.clear();
      d.prev_valid = false;
    }
    empty_ = 0;
    return keep;
  }

  void dlidx_append(std::int64_t rowid) {
    bool done = false;
    for (std::size_t i = 0; !done; ++i) {
      if (dlidx_[i].buf.size() >= static_cast<std::size_t>(kPageSize)) {
        // This doclist-index page is full: write it, and carry its first row id up a level
        // (starting that level when this was the root).
        dlidx_[i].buf[0] = 0x01;
        out_.pages.emplace_back(dlidx_rowid(static_cast<int>(i), dlidx_[i].pgno), dlidx_[i].buf);
        if (dlidx_.size() < i + 2) dlidx_.resize(i + 2);
        Dlidx& d = dlidx_[i];
        Dlidx& up = dlidx_[i + 1];
        if (up.buf.empty()) {
          int n = 0;
          const std::size_t skip =
              1 + static_cast<std::size_t>(varint_at(d.buf.data() + 1, d.buf.size() - 1));
          const auto first = static_cast<std::int64_t>(read_varint(d.buf.data() + skip, &n));
          up.pgno = d.pgno;
          append_varint(up.buf, 0);
          append_varint(up.buf, static_cast<std::uint64_t>(d.pgno));
          append_varint(up.buf, static_cast<std::uint64_t>(first));
          up.prev_valid = true;
          up.prev = first;
        }
        d.buf.clear();
        d.prev_valid = false;
        ++d.pgno;
      } else {
        done = true;
      }
      Dlidx& d = dlidx_[i];
      std::uint64_t value = 0;
      if (d.prev_valid) {
        value = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(d.prev);
      } else {
        const std::int64_t pgno = i == 0 ? pgno_ : dlidx_[i - 1].pgno;
        append_varint(d.buf, done ? 0 : 1);
        append_varint(d.buf, static_cast<std::uint64_t>(pgno));
        value = static_cast<std::uint64_t>(rowid);
      }
      append_varint(d.buf, value);
      d.prev_valid = true;
      d.prev = rowid;
    }
  }

  PrebuiltFts& out_;
  std::string buf_;    // the leaf being written, from its 4-byte header
  std::string pgidx_;  // its page index: the offsets of the terms that start on it
  std::size_t prev_pgidx_ = 0;
  std::string term_;  // the last term written
  std::int64_t pgno_ = 1;
  bool first_term_in_page_ = true;
  bool first_rowid_in_page_ = false;
  std::int64_t bt_page_ = 1;  // the leaf whose b-tree term is pending, 0 when none
  std::string btterm_;
  int empty_ = 0;  // leaves since the last b-tree term without a term of their own
  std::vector<Dlidx> dlidx_;
};

// The terms of a batch: each distinct token once, with its rows' position lists in row order.
// Its arrays are laid out for the two passes over them: a term's first eight bytes and its size
// stand in for the key wherever they decide (most tokens are that short), so the tokens' own
// bytes are rarely read again.
class TermTable {
 public:
  // Adds one row: its tokens' positions grouped by term, each group in position order.
  bool add_row(std::int64_t rowid, const FtsTokens& tokens, std::uint64_t* size) {
    const auto row = static_cast<std::uint32_t>(rowids_.size());
    rowids_.push_back(rowid);
    touched_.clear();
    occurrences_.clear();
    std::uint64_t sz = 0;
    for (const FtsTokens::Token& tok : tokens.tokens) {
      if (static_cast<std::size_t>(tok.at) + tok.size > tokens.bytes.size()) return false;
      if ((tok.flags & FTS5_TOKEN_COLOCATED) == 0 || sz == 0) ++sz;
      const std::string_view key(tokens.bytes.data() + tok.at,
                                 std::min<std::size_t>(tok.size, kMaxTokenBytes));
      const std::uint32_t id = intern(key);
      Term& t = terms_[id];
      if (t.row != row + 1) {
        t.row = row + 1;
        t.slot = static_cast<std::uint32_t>(touched_.size());
        touched_.push_back({id, 0});
      }
      ++touched_[t.slot].second;
      occurrences_.push_back({t.slot, static_cast<std::uint32_t>(sz - 1)});
    }
    *size = sz;
    if (sz > UINT32_MAX) return false;
    // Positions grouped by term, each group in token order (a counting sort).
    std::uint32_t start = 0;
    for (auto& [id, count] : touched_) start += std::exchange(count, start);
    positions_.resize(occurrences_.size());
    for (const auto& [slot, pos] : occurrences_) positions_[touched_[slot].second++] = pos;
    std::uint32_t from = 0;
    for (const auto& [id, end] : touched_) {
      scratch_.clear();
      std::uint32_t prev = 0;
      for (std::uint32_t i = from; i < end; ++i) {
        append_varint(scratch_, std::uint64_t{positions_[i]} - prev + 2);
        prev = positions_[i];
      }
      from = end;
      const auto at = static_cast<std::uint32_t>(arena_.size());
      append_varint(arena_, scratch_.size() * 2);
      arena_.append(scratch_);
      postings_.push_back({row, at, static_cast<std::uint32_t>(arena_.size() - at), id});
      ++terms_[id].postings;
    }
    return arena_.size() < UINT32_MAX / 2;
  }

  bool empty() const { return postings_.empty(); }

  // Emptied for the next batch. The room stays for the next batch unless it grew large.
  void clear() {
    const auto reset = [](auto& v) {
      using V = std::remove_reference_t<decltype(v)>;
      if (v.capacity() * sizeof(typename V::value_type) > kKeepBytes) {
        V().swap(v);
      } else {
        v.clear();
      }
    };
    reset(rowids_);
    reset(terms_);
    reset(postings_);
    reset(arena_);
    reset(occurrences_);
    reset(positions_);
    reset(touched_);
    reset(order_);
    reset(grouped_);
    if (slots_.size() * sizeof(std::uint64_t) > kKeepBytes) {
      std::vector<std::uint64_t>().swap(slots_);
    } else {
      std::fill(slots_.begin(), slots_.end(), kFree);
    }
  }

  void write(SegmentWriter& writer) {
    // The terms in order, then the postings copied into that order, each term's in row order:
    // read in sequence below rather than looked up from term to term.
    order_.resize(terms_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = {terms_[i].head, i};
    std::sort(order_.begin(), order_.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return key_of(terms_[a.second]) < key_of(terms_[b.second]);
    });
    std::uint32_t start = 0;
    for (const auto& [head, id] : order_) start += std::exchange(terms_[id].postings, start);
    grouped_.resize(postings_.size());
    for (const Posting& p : postings_) grouped_[terms_[p.term].postings++] = p;
    std::string term;
    std::string doclist;
    std::size_t next = 0;
    for (const auto& [head, id] : order_) {
      const Term& t = terms_[id];
      term.assign(1, kMainIndexPrefix);
      if (t.size <= 8) {
        const std::uint64_t bytes = std::byteswap(head);
        term.append(reinterpret_cast<const char*>(&bytes), t.size);
      } else {
        term.append(t.data, t.size);
      }
      doclist.clear();
      std::int64_t prev = 0;
      for (; next < t.postings; ++next) {
        const Posting& posting = grouped_[next];
        const std::int64_t rowid = rowids_[posting.row];
        append_varint(doclist, static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(prev));
        prev = rowid;
        doclist.append(arena_, posting.at, posting.size);
      }
      writer.add(term, doclist);
    }
  }

 private:
  static constexpr std::size_t kKeepBytes = 4u << 20;
  static constexpr std::uint64_t kFree = UINT64_MAX;

  struct Term {
    const char* data = nullptr;  // the key, in the tokens of the row that first had it
    std::uint32_t size = 0;
    std::uint32_t postings = 0;  // how many rows used it; in write(), where its postings lie
    std::uint64_t head = 0;      // the key's first eight bytes, big-endian, zero-padded
    std::uint32_t row = 0;       // 1 + the last row that used it, 0 for none
    std::uint32_t slot = 0;      // its place in touched_ while that row is added
  };
  struct Posting {
    std::uint32_t row;
    std::uint32_t at;  // in arena_: the size field, then the positions
    std::uint32_t size;
    std::uint32_t term;
  };

  static std::string_view key_of(const Term& t) { return {t.data, t.size}; }

  static std::uint64_t head_of(std::string_view key) {
    char b[8] = {};
    std::memcpy(b, key.data(), std::min<std::size_t>(8, key.size()));
    std::uint64_t h = 0;
    std::memcpy(&h, b, 8);
    return std::byteswap(h);
  }

  // A key of at most eight bytes is its head and size; a longer one is hashed whole.
  static std::uint64_t hash_of(std::string_view key, std::uint64_t head) {
    if (key.size() > 8) return std::hash<std::string_view>{}(key);
    std::uint64_t h = (head ^ (std::uint64_t{key.size()} << 59)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }

  bool same(const Term& t, std::string_view key, std::uint64_t head) const {
    return t.head == head && t.size == key.size() && (key.size() <= 8 || key_of(t) == key);
  }

  // A slot holds a term's id in its low half and its hash's high half above, so a probe that
  // meets another term mostly tells without reading the term.
  std::uint32_t intern(std::string_view key) {
    if ((terms_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t head = head_of(key);
    const std::uint64_t hash = hash_of(key, head);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == kFree) {
        const auto id = static_cast<std::uint32_t>(terms_.size());
        slots_[i] = tag | id;
        Term t;
        t.data = key.data();
        t.size = static_cast<std::uint32_t>(key.size());
        t.head = head;
        terms_.push_back(t);
        return id;
      }
      if ((s & 0xFFFFFFFF00000000ull) == tag && same(terms_[static_cast<std::uint32_t>(s)], key, head)) {
        return static_cast<std::uint32_t>(s);
      }
    }
  }

  void grow() {
    std::vector<std::uint64_t> bigger(std::max<std::size_t>(1024, slots_.size() * 2), kFree);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t s : slots_) {
      if (s == kFree) continue;
      const Term& t = terms_[static_cast<std::uint32_t>(s)];
      std::size_t i = hash_of(key_of(t), t.head) & mask;
      while (bigger[i] != kFree) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_ = std::move(bigger);
  }

  std::vector<std::int64_t> rowids_;
  std::vector<Term> terms_;
  std::vector<std::uint64_t> slots_;
  std::vector<Posting> postings_;
  std::string arena_;
  // Per row:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> touched_;      // term, then its end in positions_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> occurrences_;  // slot in touched_, position
  std::vector<std::uint32_t> positions_;
  std::string scratch_;
  // Per batch, in write():
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order_;  // head, term
  std::vector<Posting> grouped_;                                // postings in term order
};

}  // namespace

std::optional<PrebuiltFts> write_fts_segment(std::span<const PrebuiltRow> rows) {
  if (rows.empty()) return std::nullopt;
  PrebuiltFts out;
  // One table per thread, kept from batch to batch: fresh memory for every batch cost more in page
  // faults than the terms cost to sort.
  thread_local TermTable table;
  struct Cleared {
    ~Cleared() { table.clear(); }
  } cleared;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PrebuiltRow& row = rows[i];
    // Row ids FTS5 would not take in one flush (not ascending) go through FTS5 instead.
    if (row.tokens == nullptr || (i > 0 && row.id <= last)) return std::nullopt;
    last = row.id;
    std::uint64_t size = 0;
    if (!table.add_row(row.id, *row.tokens, &size)) return std::nullopt;
    std::string sizes;
    append_varint(sizes, size);
    out.sizes.emplace_back(row.id, std::move(sizes));
    out.tokens += static_cast<std::int64_t>(size);
  }
  // Rows without a single token make no segment, as in FTS5.
  if (table.empty()) return std::nullopt;
  SegmentWriter writer(out);
  table.write(writer);
  const std::int64_t leaves = writer.finish();
  out.rows = static_cast<std::int64_t>(rows.size());
  out.segment.id = kSegmentId;
  out.segment.first_page = 1;
  out.segment.last_page = leaves;
  out.segment.entries = rows.size();
  return out;
}

}  // namespace tavo_core::store::sqlite::detail
