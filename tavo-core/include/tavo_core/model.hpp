// Everything of the model in one include: the records the store reads and writes, kinds and MIME
// types, file URIs, content hashes, sections, and the store's error and tag records.
#pragma once

#include "tavo_core/model/hash.hpp"
#include "tavo_core/model/item.hpp"
#include "tavo_core/model/item_state.hpp"
#include "tavo_core/model/kind.hpp"
#include "tavo_core/model/records.hpp"
#include "tavo_core/model/section.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/item_tag.hpp"
