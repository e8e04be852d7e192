/*
 * Sorts network addresses into public and refused ones, working on the numeric address and not on
 * its text. Socket addresses and IP literals from URLs both end in is_public, which picks the IPv4
 * or IPv6 test by family. IPv6 forms that carry an IPv4 address are unpacked and judged by the
 * IPv4 test. No state is kept between calls, and an address of another family is refused.
 */
#include "bookmark/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace tavo_connectors::bookmark::fetch {

namespace {

bool v4_public(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xE0000000, 4) ||
           in(0xF0000000, 4) || in(0xC0000000, 24) || in(0xC6120000, 15));
}

bool v6_public(const std::uint8_t* b) {
  static const std::uint8_t zeros[16] = {};
  if (std::memcmp(b, zeros, 16) == 0) return false;                // ::
  if (std::memcmp(b, zeros, 15) == 0 && b[15] == 1) return false;  // ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                         // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;         // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;         // fec0::/10
  if (b[0] == 0xFF) return false;                                  // multicast
  auto v4 = [b] {
    return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
  };
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zeros, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
    return v4_public(v4());
  }
  return true;
}

}  // namespace

bool is_public(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return v4_public(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return v6_public(in6->sin6_addr.s6_addr);
  }
  return false;
}

std::string endpoint_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

std::optional<bool> literal_is_public(std::string_view host) {
  std::string h(host);
  // inet_pton needs a terminated string, hence the copy in h. An IPv6 literal must carry its
  // brackets: a bare ::1 goes to the IPv4 parse and gives none.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    return is_public(reinterpret_cast<const sockaddr*>(&in6));
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, h.c_str(), &in.sin_addr) != 1) return std::nullopt;
  return is_public(reinterpret_cast<const sockaddr*>(&in));
}

}  // namespace tavo_connectors::bookmark::fetch
