/*
 * Packs chunk texts into zstd blocks stored as rows of chunk_block, and reads ranges of them back
 * by sequence number. Writing cuts the texts into runs, encodes and compresses each run, then
 * inserts the frames; only that last step touches the connection. Reading selects the rows that
 * can overlap the range, inflates each under a byte limit and picks out the wanted texts. A
 * payload stores lengths but no sequence numbers: a text's number is its row's first_seq plus its
 * position, so order must be kept throughout.
 */
#include "store/sqlite/chunk_block.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>

#include "store/sqlite/column.hpp"
#include "tavo_core/model/hash.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::sqlite {
namespace {

// Shifting fixes the stored byte order whatever the host's: 300 (0x012C) is written as 2C 01 00
// 00.
void put_u32le(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
}

// Reads through unsigned char, since a signed char of 0x80 or more would sign-extend over the
// higher bytes. The caller must have checked that four bytes are there.
uint32_t get_u32le(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

// Each text follows its own 4-byte length, so "ab" and an empty text make 6 + 4 = 10 bytes. Sizes
// are summed first, so a refused block costs no copying.
std::expected<std::string, std::string> encode_block_payload(const std::vector<std::string_view>& texts) {
  size_t total = 0;
  for (auto t : texts) {
    if (t.size() > UINT32_MAX) return std::unexpected("chunk text longer than 4 GiB");
    total += 4 + t.size();
  }
  // Reading applies the same cap, so a larger block could be written but never loaded.
  if (total > kMaxBlockPayload)
    return std::unexpected(
        fmt::format("chunk block of {} bytes exceeds the limit of {}", total, kMaxBlockPayload));
  std::string out;
  out.reserve(total);
  for (auto t : texts) {
    put_u32le(out, static_cast<uint32_t>(t.size()));
    out.append(t);
  }
  return out;
}

std::expected<std::string, std::string> compress_block(std::string_view payload) {
  // The bound is zstd's worst case, so incompressible input still fits.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, std::string> decompress_block(std::string_view frame, size_t limit) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected("zstd: not a zstd frame");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit)
    return std::unexpected(fmt::format("zstd: frame declares {} bytes, more than a block holds", declared));
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected("zstd: out of memory");
  // Stream into a buffer that never grows past the bound, whatever the frame claims: a frame
  // without a declared size, or several concatenated frames, are held to the same limit.
  std::string out;
  // The spare byte keeps a frame of exactly the declared size from filling the buffer, so it needs
  // no growth. With no declared size the start is a guess: a 100-byte frame gets 464 bytes, or
  // `limit` if that is less.
  out.resize(declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared) + 1
                                                  : std::min<size_t>(frame.size() * 4 + 64, limit));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > limit) return std::unexpected("zstd: block content exceeds the limit");
      // Stopping at limit + 1 tells content of exactly `limit` bytes from content that is longer.
      // With a limit of 1000, 464 grows to 928, then to 1001.
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t rc = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
    produced = ob.pos;
    if (produced > limit) return std::unexpected("zstd: block content exceeds the limit");
    // A zero result with input left means another frame follows, and the loop goes on into it.
    if (rc == 0 && in.pos == in.size) break;  // last frame complete, all input used
    // Room left in the output shows the decoder has nothing more to flush, so the frame lacks
    // input. With a full buffer it may still hold data, and the loop grows the buffer instead.
    if (in.pos == in.size && ob.pos < ob.size) return std::unexpected("zstd: truncated frame");
  }
  out.resize(produced);
  return out;
}

// Takes `from` inclusive and `to` exclusive. With first_seq 40, from 42 and to 44, it steps over
// 40 and 41 by their lengths, stores 42 and 43, and stops.
void decode_block_payload(std::string_view payload, uint32_t first_seq, uint32_t from, uint64_t to,
                          std::map<uint32_t, std::string>& out) {
  size_t p = 0;
  uint64_t s = first_seq;
  while (p + 4 <= payload.size()) {
    const uint64_t len = get_u32le(payload.data() + p);
    // A length running past the payload is cut to what is there, which also ends the loop.
    const size_t end = static_cast<size_t>(std::min<uint64_t>(p + 4 + len, payload.size()));
    if (s >= from && s < to) out[static_cast<uint32_t>(s)] = valid_utf8(payload.substr(p + 4, end - p - 4));
    p = end;
    ++s;
    if (s >= to) break;  // nothing later in this block is wanted
  }
}

std::string valid_utf8(std::string_view bytes) {
  return tavo_platform::utf8::to_lossy(bytes);
}

}  // namespace tavo_core::store::sqlite

namespace tavo_core::store::sqlite {
namespace {

StoreError codec_error(const std::string& message) {
  return StoreError::io(std::make_error_code(std::errc::io_error), message);
}

std::string hex_prefix(std::span<const std::uint8_t> hash) {
  if (auto h = model::Hash::from_blob(hash.data(), hash.size())) return h->debug();
  return fmt::format("a {}-byte hash", hash.size());
}

}  // namespace

// Blocks start at multiples of kChunksPerBlock, counted from 0, and the last may be shorter:
// kChunksPerBlock + 1 texts make two blocks, the second holding one. No texts make no blocks.
std::expected<std::vector<BlockFrame>, StoreError> make_blocks(const std::vector<std::string_view>& texts) {
  std::vector<BlockFrame> blocks;
  blocks.reserve((texts.size() + kChunksPerBlock - 1) / kChunksPerBlock);
  for (size_t start = 0; start < texts.size(); start += kChunksPerBlock) {
    const size_t n = std::min<size_t>(kChunksPerBlock, texts.size() - start);
    const std::vector<std::string_view> run(texts.begin() + start, texts.begin() + start + n);
    auto payload = encode_block_payload(run);
    if (!payload) return std::unexpected(codec_error(payload.error()));
    auto frame = compress_block(*payload);
    if (!frame) return std::unexpected(codec_error(frame.error()));
    blocks.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(n), std::move(*frame)});
  }
  return blocks;
}

// Stops at the first failing insert and opens no transaction itself, so undoing the rows already
// inserted is up to the caller.
std::expected<void, StoreError> insert_blocks(Connection& conn, std::span<const std::uint8_t> hash,
                                              std::span<const BlockFrame> blocks) {
  for (const BlockFrame& b : blocks) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.frame.data());
    TAVO_TRY(conn.execute("INSERT INTO chunk_block(content_hash, first_seq, n, data) VALUES (?1, ?2, ?3, ?4)",
                          Blob{hash}, b.first_seq, b.n, Blob{std::span(bytes, b.frame.size())}));
  }
  return {};
}

// All frames are built before the first insert, so a codec error leaves the table untouched.
std::expected<void, StoreError> put_blocks(Connection& conn, std::span<const std::uint8_t> hash,
                                           const std::vector<std::string_view>& texts) {
  auto blocks = TAVO_TRY(make_blocks(texts));
  return insert_blocks(conn, hash, blocks);
}
// `budget` bounds the inflated bytes of all blocks read together, including texts outside the
// range. Sequence numbers with no stored text are simply absent from the result.
std::expected<std::map<uint32_t, std::string>, StoreError> load_block_texts(
    Connection& conn, std::span<const std::uint8_t> hash, uint32_t from, uint64_t to, size_t budget) {
  std::map<uint32_t, std::string> out;
  const size_t read_limit = budget;
  // The block holding `from` may begin before it, so the lower bound is a block start; `first_seq
  // >= from` would miss that block. Row order does not matter, as the map sorts.
  auto st =
      TAVO_TRY(conn.cached_bound("SELECT first_seq, data FROM chunk_block\n"
                                 "WHERE content_hash = ?1 AND first_seq >= ?2 AND first_seq < ?3",
                                 Blob{hash}, std::int64_t{block_start(from)}, static_cast<std::int64_t>(to)));
  TAVO_TRY(st.each_row([&](const Statement& row) -> std::expected<void, StoreError> {
    auto first = TAVO_TRY(column_u32(row, 0));
    const auto data = row.blob(1);
    // With a budget of 100, a first block of 60 bytes leaves at most 40 for the next.
    const size_t limit = std::min(kMaxBlockPayload, budget);
    const std::string_view frame(reinterpret_cast<const char*>(data.data()), data.size());
    try {
      auto payload = decompress_block(frame, limit);
      if (!payload) {
        // The read limit is mentioned only when the remaining budget, not the block cap, was the
        // tighter bound.
        const std::string why = limit < kMaxBlockPayload
                                    ? fmt::format("{} (one read inflates at most {} bytes of chunk text)",
                                                  payload.error(), read_limit)
                                    : payload.error();
        return std::unexpected(
            codec_error(fmt::format("chunk block {} of {}: {}", first, hex_prefix(hash), why)));
      }
      // Cannot wrap below zero: the payload is no longer than `limit`, which is at most `budget`.
      budget -= payload->size();
      decode_block_payload(*payload, first, from, to, out);
    } catch (const std::bad_alloc&) {
      return std::unexpected(
          StoreError::io(std::make_error_code(std::errc::not_enough_memory),
                         fmt::format("chunk block {} of {}: out of memory", first, hex_prefix(hash))));
    }
    return {};
  }));
  return out;
}

}  // namespace tavo_core::store::sqlite
