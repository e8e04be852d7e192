// One HTTP GET with libcurl, redirects followed by hand: the part of the fetcher that talks to
// the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "tavo_connectors/bookmark/fetch.hpp"

namespace tavo_connectors::bookmark::fetch {

struct TransferOptions {
  std::chrono::milliseconds timeout;
  std::uint64_t cap = 0;
  const Network* network = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // Called whenever a server answered with an HTTP status (any status).
  std::function<void()> on_answer;
};

std::expected<Resp, HttpError> transfer(const std::string& url, const TransferOptions& options);

}  // namespace tavo_connectors::bookmark::fetch
