// The service's answers as the tool results show them ("structuredContent", and as compact
// text the one "content" item). The answers an assistant sees most are reshaped into flat
// objects with local time texts ("YYYY-MM-DDTHH:MM:SS+HH:MM", the machine's offset now), and
// read content is marked "untrusted-document"; every other answer keeps its wire form.
#pragma once

#include <nlohmann/json.hpp>

#include "tavo_ipc/response.hpp"

namespace tavo_mcp {

// The rendered answer; never fails.
nlohmann::json render(tavo_ipc::ResponseBody reply);

// One search or similar hit: without score, matched and section; "uri" is the first URI (empty
// text without any), "other_uris" the rest (only when there are), "cloud_only" only when true.
nlohmann::json hit_json(tavo_ipc::Hit hit);

}  // namespace tavo_mcp
