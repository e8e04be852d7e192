// Which network addresses the page fetcher may connect to.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_connectors::bookmark::fetch {

// Whether the address is a public unicast address. Refused: loopback, unspecified, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), shared 100.64/10,
// multicast, 0/8, 240/4 and broadcast, site-local fec0::/10, and IPv6 forms that embed an IPv4
// address (mapped ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96) whose IPv4 address is
// refused.
bool is_public(const sockaddr* addr);

// "address:port" of a socket address ("127.0.0.1:80", "[::1]:443"), for the allowed-endpoint list.
std::string endpoint_text(const sockaddr* addr);

// For a URL host that is an IP literal ("10.0.0.1", "[::1]"): whether it is public. None for names.
std::optional<bool> literal_is_public(std::string_view host);

}  // namespace tavo_connectors::bookmark::fetch
