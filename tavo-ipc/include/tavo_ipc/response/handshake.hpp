// The handshake's answer "hello_ack" and the plain acknowledgement "ok".
#pragma once

#include <cstdint>
#include <string>

namespace tavo_ipc::response {

// "hello_ack": the answer to "hello". The client goes on exactly when `compatible` is true;
// it never compares protocol numbers itself.
struct HelloAck {
  std::string server;  // program and version; the service sends "zirividud 1.0.2"
  std::uint32_t protocol = 0;
  bool compatible = false;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// "ok": a request that succeeded and returns nothing.
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};

}  // namespace tavo_ipc::response
