/*
 * Pins the byte format of text blocks and the limits on reading them back. Texts pass through
 * encode_block_payload and compress_block into a zstd frame, then through decompress_block and
 * decode_block_payload into a map from index to text. Hand-written payloads and frames built
 * directly with zstd exercise each half apart from its counterpart, so an encoder and decoder that
 * changed together would still fail here.
 */
#include "src/store/sqlite/chunk_block.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace {

using namespace tavo_core::store::sqlite;

// Entries are numbered upwards from first, so first = 64 gives keys 64 and 65 for two texts. The
// range 0 to 1000 is wide enough to filter out nothing in these tests.
std::map<uint32_t, std::string> decode_all(std::string_view payload, uint32_t first = 0) {
  std::map<uint32_t, std::string> out;
  decode_block_payload(payload, first, 0, 1000, out);
  return out;
}

TEST(ChunkBlock, PayloadBytesAreTheStoredFormat) {
  auto p = encode_block_payload({"ab", ""});
  ASSERT_TRUE(p);
  // Each entry is a four-byte little-endian length and then its bytes: 4 + 2 + 4 + 0 = 10. The
  // explicit size keeps the NUL bytes, and the split literal stops the hex escape from swallowing
  // "ab" as further digits.
  EXPECT_EQ(*p, std::string("\x02\x00\x00\x00"
                            "ab"
                            "\x00\x00\x00\x00",
                            10));
  auto frame = compress_block(*p);
  ASSERT_TRUE(frame);
  // Any standard decoder reads the frame, and it declares its size.
  std::string plain(10, '\0');
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame->data(), frame->size()), 10u);
  EXPECT_EQ(plain, *p);
  auto back = decompress_block(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(decode_all(*back, 64), (std::map<uint32_t, std::string>{{64, "ab"}, {65, ""}}));
}

TEST(ChunkBlock, DecodeToleratesShortAndBrokenEntries) {
  // Last length runs past the end: the rest is the text. A 1..3 byte tail is ignored.
  EXPECT_EQ(decode_all(std::string("\x02\x00\x00\x00"
                                   "ab"
                                   "\x09\x00\x00\x00"
                                   "xyz",
                                   13)),
            (std::map<uint32_t, std::string>{{0, "ab"}, {1, "xyz"}}));
  EXPECT_EQ(decode_all(std::string("\x01\x00\x00\x00"
                                   "a"
                                   "\x01\x00",
                                   7)),
            (std::map<uint32_t, std::string>{{0, "a"}}));
  // A byte that is not valid UTF-8 comes out as U+FFFD, three bytes long, so the decoded text can
  // be longer than its stored length.
  EXPECT_EQ(decode_all(std::string("\x03\x00\x00\x00"
                                   "a\xffz",
                                   7)),
            (std::map<uint32_t, std::string>{{0, "a\xEF\xBF\xBDz"}}));
  // Only the asked range is kept.
  std::map<uint32_t, std::string> some;
  // The upper end is exclusive: from 1 to 2 keeps index 1 alone.
  decode_block_payload(*encode_block_payload({"a", "b", "c"}), 0, 1, 2, some);
  EXPECT_EQ(some, (std::map<uint32_t, std::string>{{1, "b"}}));
}

TEST(ChunkBlock, DamagedFramesAreErrors) {
  auto frame = *compress_block(*encode_block_payload({"hello world", "second text"}));
  EXPECT_FALSE(decompress_block("not zstd at all"));
  EXPECT_FALSE(decompress_block(""));
  EXPECT_FALSE(decompress_block(frame.substr(0, frame.size() - 3)));
  std::string flipped = frame;
  flipped[flipped.size() / 2] ^= 0x5A;
  flipped.back() ^= 0x33;
  // Either the frame is refused or it decodes to something; it never crashes.
  (void)decompress_block(flipped);
}

TEST(ChunkBlock, OversizedContentIsRefused) {
  // Checked against a small bound; the real one is the same code path.
  constexpr size_t kLimit = 1 << 20;
  const std::string zeros(kLimit + 1, '\0');
  // Declared in the header.
  std::string declared(ZSTD_compressBound(zeros.size()), '\0');
  declared.resize(ZSTD_compress(declared.data(), declared.size(), zeros.data(), zeros.size(), 1));
  // The bound is inclusive: 1,048,577 bytes fail against 1,048,576 and pass against 1,048,577.
  EXPECT_FALSE(decompress_block(declared, kLimit));
  EXPECT_TRUE(decompress_block(declared, kLimit + 1));
  // Not declared: the streaming decoder stops at the bound.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With ZSTD_e_end on the first call zstd knows the whole input size and would write it in the
  // header, so the flag must be off.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  std::string undeclared(ZSTD_compressBound(zeros.size()), '\0');
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ZSTD_outBuffer out{undeclared.data(), undeclared.size(), 0};
  // Zero means the frame is complete and flushed; only then is out.pos its full length.
  ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  undeclared.resize(out.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(undeclared.data(), undeclared.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_FALSE(decompress_block(undeclared, kLimit));
  EXPECT_TRUE(decompress_block(undeclared, kLimit + 1));
  // The writer refuses what the reader would.
  const std::string too_big(kMaxBlockPayload - 3, 'x');
  // The length prefix counts towards the limit: kMaxBlockPayload - 3 + 4 is one byte over, and
  // dropping one character lands exactly on it.
  EXPECT_FALSE(encode_block_payload({std::string_view(too_big)}));
  EXPECT_TRUE(encode_block_payload({std::string_view(too_big).substr(1)}));
}

TEST(ChunkBlock, UndeclaredSizeWithinBoundDecodes) {
  // The payload is 300,012 bytes, more than the 128 KiB a zstd block can hold, so the streaming
  // path must join output from several blocks.
  const std::string payload = *encode_block_payload({std::string(300000, 'x'), "tail"});
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  auto back = decompress_block(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, payload);
}

}  // namespace
