#include "tavo_ipc/value.hpp"

#include "json/response_describe.hpp"
#include "json/value.hpp"

namespace tavo_ipc {

// Builds the nlohmann::json form through json::to_value.
nlohmann::json to_value(const ResponseBody& body) {
  return json::to_value(body);
}

}  // namespace tavo_ipc
