// The framing between the service and an extraction worker. Both ends are the same build, so the
// encoding is plain little-endian binary with length-prefixed strings; the reader still checks
// every length, because a worker's answer is untrusted once its parser has misbehaved.
//
// Request:  u32 body length, body = route (str) · max_bytes u64 · max_pdf_pages u32; the file's
//           descriptor travels with the first byte as SCM_RIGHTS.
// Response: u64 body length, body = 0 · Content, or 1 · ExtractError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::wire {

struct Request {
  std::string route;
  std::uint64_t max_bytes = 0;
  std::uint32_t max_pdf_pages = 0;
};

std::string encode_request(const Request& r);
std::optional<Request> decode_request(std::string_view body);

std::string encode_result(const ExtractResult& r);
// Nothing when the body is malformed.
std::optional<ExtractResult> decode_result(std::string_view body);

// Upper bound of a response body; a larger length is a broken worker. Office packages can expand
// well beyond the 50 MiB input limit, so this is generous.
inline constexpr std::uint64_t kMaxResponse = std::uint64_t{1} << 30;
inline constexpr std::uint32_t kMaxRequest = 1 << 16;

}  // namespace tavo_core::extract::wire
