// A stream over a channel of record batches: batches in order of arrival, records within a batch
// in their order. Dropping the stream drops the receiver, which is what tells the producers to
// stop.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "tavo_platform/stream.hpp"

namespace tavo_platform::detail {

template <typename T>
Stream<T> flatten(Receiver<std::vector<T>> rx) {
  return Stream<T>::from_fn(
      [rx = std::move(rx), batch = std::vector<T>(), pos = std::size_t{0}]() mutable -> std::optional<T> {
        while (pos == batch.size()) {
          auto next = rx.recv();
          if (!next) return std::nullopt;
          batch = std::move(*next);
          pos = 0;
        }
        return std::move(batch[pos++]);
      });
}

}  // namespace tavo_platform::detail
