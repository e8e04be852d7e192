// The content digest: BLAKE3 of a file's bytes. Extracted content, chunks and vectors hang off it,
// so every item with the same bytes shares them. Stored as a 32-byte blob, shown as hex.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_core::model {

struct Hash {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // A stored blob of any other length is not a hash (the row reads as having none).
  static std::optional<Hash> from_blob(const void* data, std::size_t size);
  // 64 hexadecimal digits, either case.
  static std::optional<Hash> from_hex(std::string_view hex);

  // 64 lower-case hexadecimal digits, two per byte in byte order.
  std::string to_hex() const;
  // "Hash(" + the first 12 hex digits + "…)"; what logs and NotFound texts show.
  std::string debug() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

}  // namespace tavo_core::model

template <>
struct std::hash<tavo_core::model::Hash> {
  std::size_t operator()(const tavo_core::model::Hash& h) const noexcept {
    // The digest is already uniformly distributed: its first word is as good as any mix.
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<tavo_core::model::Hash> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavo_core::model::Hash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.debug(), ctx);
  }
};
