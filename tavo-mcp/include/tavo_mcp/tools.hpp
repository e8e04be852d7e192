// The tool catalogue ("tools/list") and the reading of a tool call's arguments into one request
// of the socket protocol. The readers are lenient: what does not fit falls back to a default,
// and only the faults named below refuse the call (tool error "invalid_request"), before any
// connection is made.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_ipc/request.hpp"

namespace tavo_mcp {

// The eight tools, in list order: search, read, status, timeline, similar, largest,
// duplicates, tag. Built anew on every call.
nlohmann::json tools();

// A tool error result: {"content": [{"type": "text", "text": "{kind}: {message}"}],
// "isError": true}.
nlohmann::json tool_error(std::string_view kind, std::string_view message);

// A time value as Unix seconds: an integer is taken as it is; a text "YYYY-MM-DD" (only its
// first ten bytes are read when longer) is local midnight of that day, or its last second with
// `end_of_day`. Faults: "时间应为日期字符串或 unix 秒", "无法解析日期 \"…\"，请用 YYYY-MM-DD" (also
// for a date whose seconds do not fit 64 bits).
std::expected<std::int64_t, std::string> time_value(const nlohmann::json& value, bool end_of_day);

// The string elements of `value` (when it is an array), in order, lower-cased (full Unicode
// mapping); other elements are skipped.
std::vector<std::string> str_list(const nlohmann::json& value);
// The same without lower-casing.
std::vector<std::string> tag_names(const nlohmann::json& value);

// The search request from the tool's arguments, or the fault's message.
std::expected<tavo_ipc::request::Search, std::string> search_request(const nlohmann::json& args);
// The timeline's filters: lists and path prefix, never a time range.
tavo_ipc::Filters simple_filters(const nlohmann::json& filters);
// The "tags" array as tags to attach, or the message of the first faulty element.
std::expected<std::vector<tavo_ipc::TagInput>, std::string> tag_request(const nlohmann::json& tags);

// The request for tool `name` with `args` (any JSON value; a non-object reads as an empty
// object), or the message of the argument fault ("未知工具 {}" for an unknown name).
std::expected<tavo_ipc::RequestBody, std::string> build_request(std::string_view name,
                                                                const nlohmann::json& args);

}  // namespace tavo_mcp
