// The Office Open XML package functions shared by Word, presentations and workbooks: the ZIP
// archive over the file's bytes, members read with a bound on what they expand to, relationship
// parts and target resolution.
//
// A ZIP member's declared size is never trusted: bytes are counted as they come out of the
// decompressor, and a member or a whole document that expands past its bound is Corrupt (a zip
// bomb must not take the worker's memory).
#pragma once

#include <zip.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::office {

// Expansion bounds: one member, and all members one document reads together.
inline constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{512} << 20;

class Package {
 public:
  Package(zip_t* zip, std::uint64_t member_limit, std::uint64_t document_limit)
      : zip_(zip, &zip_discard), member_limit_(member_limit), remaining_(document_limit) {}

  zip_t* zip() const { return zip_.get(); }
  std::uint64_t member_limit() const { return member_limit_; }
  // Bytes the document may still expand to; read_entry charges every member it reads.
  std::uint64_t& remaining() { return remaining_; }

 private:
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip_;
  std::uint64_t member_limit_;
  std::uint64_t remaining_;
};

// The archive over `bytes` (which must outlive it), or Corrupt with libzip's error text.
std::expected<Package, ExtractError> open(std::string_view bytes,
                                          std::uint64_t member_limit = kMaxMemberBytes,
                                          std::uint64_t document_limit = kMaxDocumentBytes);

// The member's text; nothing when there is no member of that exact name; Corrupt for any other
// archive error, for a member past the bounds, and for a member that is not UTF-8 ("{name}: {why}").
std::expected<std::optional<std::string>, ExtractError> read_entry(Package& package, std::string_view name);

// Whether an error is read_entry's refusal of a member past the expansion bounds; callers that
// skip unreadable parts still fail the document on it.
bool is_expansion_error(const ExtractError& error);

using RelationshipMap = std::map<std::string, std::string, std::less<>>;

// Id -> Target of a relationships part; empty when the part is missing.
std::expected<RelationshipMap, ExtractError> rels(Package& package, std::string_view part_name);

// The member name of a relationship target relative to a base folder ("ppt" + "slides/slide1.xml"
// -> "ppt/slides/slide1.xml"; a target starting with "/" is absolute within the package).
std::string resolve(std::string_view base, std::string_view target);

// Heading level of a Word paragraph style id: "title" 1, "heading1" … "heading9" (ASCII case
// ignored, one leading "+" and leading zeros allowed in the number), else nothing.
std::optional<std::uint8_t> heading_style_level(std::string_view style_id);

// The trimmed, non-empty paragraph texts ("a:p" of "a:t" runs) of one slide or notes part.
std::expected<std::vector<std::string>, ExtractError> paragraphs(std::string_view xml);

// ASCII spaces, tabs, line feeds and carriage returns trimmed from both ends.
std::string_view trim(std::string_view s);

}  // namespace tavo_core::extract::office
