// "tag", "confirm_tag" and "remove_tag": each answers the item's whole tag list afterwards.
#include "tavo_daemon/handlers.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::server {

namespace {

// The full-width space (0x3000) and no-break space (0xA0) are in the set, so names padded with
// them are trimmed too; the zero-width 0x200B falls just past the range and counts as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at either end.
std::string trim(std::string_view text) {
  // These start values are crossed, so text with nothing but white space leaves begin >= end and
  // gives an empty string. For "  ab " begin becomes 2 and end 4; end is taken after decoding, so
  // it covers a whole multi-byte character.
  std::size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = tavo_platform::utf8::next_code_point(text, i);
    if (is_white_space(c)) continue;
    begin = std::min(begin, at);
    end = i;
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

// The pointer looks into `e` and is valid only while that error lives; it is null for other kinds
// of error.
const tavo_core::store::StoreError::NotFound* not_found(const tavo_core::store::StoreError& e) {
  return std::get_if<tavo_core::store::StoreError::NotFound>(&e.variant());
}

// Reads the list back from the store, so call it only after the change has succeeded.
ResponseResult tag_answer(Shared& shared, std::int64_t item_id) {
  auto tags = shared.store.tags_for(item_id);
  if (!tags) return internal(tags.error());
  return tavo_ipc::response::Tag{item_id, tag_infos(std::move(*tags))};
}

}  // namespace

ResponseResult tag(Shared& shared, std::int64_t item_id, std::vector<tavo_ipc::TagInput> tags) {
  if (auto refused = not_ready(shared)) return *refused;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& t : tags) {
    std::string name = trim(t.name);
    // A blank name is dropped without failing the request; only a list with nothing left is
    // refused.
    if (name.empty()) continue;
    pairs.emplace_back(std::move(name), t.facet ? std::move(*t.facet) : std::string("custom"));
  }
  if (pairs.empty()) return IpcError::make("invalid_request", "tags 不能为空", false);
  if (auto added = shared.store.add_tags(item_id, pairs, "ai"); !added) {
    if (not_found(added.error())) return item_missing(item_id);
    return internal(added.error());
  }
  return tag_answer(shared, item_id);
}

ResponseResult change_tag(Shared& shared, std::int64_t item_id, const std::string& name, bool confirm) {
  auto changed = confirm ? shared.store.confirm_tag(item_id, name) : shared.store.remove_tag(item_id, name);
  if (!changed) {
    if (const auto* missing = not_found(changed.error()))
      return IpcError::make("not_found", missing->what, false);
    return internal(changed.error());
  }
  return tag_answer(shared, item_id);
}

}  // namespace tavo_daemon::server
