/*
 * Converts a fixed-size hash between raw bytes and hexadecimal text, with the parsing side
 * rejecting input of the wrong length or form by returning nullopt.
 */
#include "tavo_core/model/hash.hpp"

namespace tavo_core::model {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Hash> Hash::from_blob(const void* data, std::size_t size) {
  if (size != kSize || data == nullptr) return std::nullopt;
  Hash h;
  std::memcpy(h.bytes.data(), data, kSize);
  return h;
}

// Accepts both letter cases, while to_hex writes lower case, so upper-case text does not come back
// unchanged.
std::optional<Hash> Hash::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  Hash h;
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "af" gives 10 * 16 + 15 = 175.
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string Hash::to_hex() const {
  std::string out(2 * kSize, '0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string Hash::debug() const {
  // Twelve digits show the first six bytes.
  return "Hash(" + to_hex().substr(0, 12) + "\u2026)";
}

}  // namespace tavo_core::model
