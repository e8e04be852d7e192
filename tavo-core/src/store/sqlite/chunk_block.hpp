// Chunk blocks: the stored form of up to 64 consecutive chunk texts of one content.
//
// Payload (before compression): per entry a 4-byte little-endian length L and L bytes of UTF-8,
// back to back. The payload is compressed as one zstd frame at level 3. The format is persisted in
// table chunk_block, so every byte of it is binding.
//
// Decompression is bounded twice: a block is read whenever a chunk is shown, and a damaged or
// crafted database file must give an error, never exhaust memory. One block inflates to at most
// kMaxBlockPayload, the most the writer ever puts in one (it refuses larger payloads, so nothing it
// writes becomes unreadable); one read inflates at most kMaxBlockReadPayload over all its blocks, so
// many small blocks that each claim the most cannot add up either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite {

inline constexpr uint32_t kChunksPerBlock = 64;
inline constexpr int kZstdLevel = 3;
// Largest payload a block may hold: 64 chunks of 256 KiB on average. A chunk is about 256
// estimated tokens, a kilobyte or so of text, so real blocks stay far below; the bound only stops
// a damaged frame from claiming more.
inline constexpr size_t kMaxBlockPayload = size_t{16} << 20;
// Most bytes one read (load_block_texts) inflates over all its blocks: the text of the largest file the
// indexer extracts (50 MiB) several times over.
inline constexpr size_t kMaxBlockReadPayload = size_t{256} << 20;

// The first seq of the block that holds `seq`.
constexpr uint32_t block_start(uint32_t seq) {
  return seq & ~(kChunksPerBlock - 1);
}

// The three codec steps below answer a bare message instead of a StoreError: they know nothing of
// the block they work on, and put_blocks / load_block_texts wrap the message, with the block's seq
// and content hash (and the read budget when that was the limit), into the StoreError (Io) the
// store returns. The message never leaves this file pair on its own.
//
// Builds the payload of one block's texts.
std::expected<std::string, std::string> encode_block_payload(const std::vector<std::string_view>& texts);

// Compresses a payload into one zstd frame.
std::expected<std::string, std::string> compress_block(std::string_view payload);

// Decompresses a frame, refusing any whose content would exceed `limit` bytes.
std::expected<std::string, std::string> decompress_block(std::string_view frame,
                                                         size_t limit = kMaxBlockPayload);

// Walks a payload whose first entry has seq first_seq and stores every entry with from <= seq < to
// into out (invalid UTF-8 replaced by U+FFFD). A last length that runs past the end takes what is
// left; a tail of fewer than 4 bytes is ignored.
void decode_block_payload(std::string_view payload, uint32_t first_seq, uint32_t from, uint64_t to,
                          std::map<uint32_t, std::string>& out);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// One block as stored: its first seq, its number of chunks and its zstd frame.
struct BlockFrame {
  std::int64_t first_seq = 0;
  std::int64_t n = 0;
  std::string frame;
};

// The blocks of a content's texts (seq 0 first), made without the database, so that the
// compression can run before the writer is taken. Oversized payloads and codec failures are `Io`
// errors.
std::expected<std::vector<BlockFrame>, StoreError> make_blocks(const std::vector<std::string_view>& texts);

// Inserts blocks made by make_blocks on the caller's connection, inside the caller's transaction.
std::expected<void, StoreError> insert_blocks(Connection& conn, std::span<const std::uint8_t> hash,
                                              std::span<const BlockFrame> blocks);

// Inserts the blocks of a content's texts (seq 0 first) on the caller's connection, inside the
// caller's transaction: make_blocks, then insert_blocks.
std::expected<void, StoreError> put_blocks(Connection& conn, std::span<const std::uint8_t> hash,
                                           const std::vector<std::string_view>& texts);

// Decodes the blocks that can hold seqs in [from, to) and returns the texts of those seqs that
// they hold. A damaged block, one that inflates beyond kMaxBlockPayload, or blocks that together
// inflate beyond `budget` bytes are an `Io` error; a seq no block holds is simply absent.
std::expected<std::map<uint32_t, std::string>, StoreError> load_block_texts(
    Connection& conn, std::span<const std::uint8_t> hash, uint32_t from, uint64_t to,
    size_t budget = kMaxBlockReadPayload);

}  // namespace tavo_core::store::sqlite
