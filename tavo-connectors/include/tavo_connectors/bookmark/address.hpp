// What the connector derives from a bookmark's address and item: the host shown and stored, the
// normalised address that groups duplicates, and the folder paths kept in an item's extra.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/model/item.hpp"

namespace tavo_connectors::bookmark {

// The host as the URL parser gives it (ASCII form, IPv6 in brackets); empty when the address
// does not parse or has no host.
std::string host_of(std::string_view address);

// The address trimmed of Unicode white space and, when it parses as a URL, without its fragment,
// without query pairs whose decoded name starts with "utm_" (ASCII case ignored; the rest
// re-encoded as a form, the '?' dropped when none is left) and without trailing '/' of a path
// longer than "/". Text that does not parse comes back trimmed. Never fails.
std::string normalize_url(std::string_view address);

// The item's extra member "folders" as a list of folder paths; empty when it is missing or has
// any other shape than an array of arrays of strings.
std::vector<std::vector<std::string>> folders_of(const tavo_core::model::Item& item);

// The address with user name, password, query and fragment removed, for log lines.
std::string address_for_log(std::string_view address);

}  // namespace tavo_connectors::bookmark
