// Waiting on a condition in tests: poll it rather than sleep a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace tavo_test {

// Polls `done` every 20 ms until it holds or `limit` passes; the last look decides.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace tavo_test
