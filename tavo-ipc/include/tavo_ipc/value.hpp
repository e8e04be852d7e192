// The value form of an answer, for the tool server, which renders its tool results from it: the
// same members, names, values and null / left-out rules as the compact text, with two
// differences: object members are ordered by name in byte order, and a 32-bit float is widened
// to 64 bits first (0.1f shows as 0.10000000149011612); a non-finite float becomes null.
#pragma once

#include <nlohmann/json.hpp>

#include "tavo_ipc/response.hpp"

namespace tavo_ipc {

nlohmann::json to_value(const ResponseBody& body);

}  // namespace tavo_ipc
