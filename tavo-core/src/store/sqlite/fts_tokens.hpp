// Tokens of chunk_fts made before the writer is taken, and their replay on the writer.
//
// Tokenizing a chunk's full-text text is a large part of what the single writer spends on a new
// chunk. The thread that prepares a level-1 result tokenizes each text beforehand with its own
// instance of the tokenizer chunk_fts uses (unicode61 remove_diacritics 2), and the writer's
// connection carries a tokenizer registered under the same name "unicode61" that wraps SQLite's:
// while a ReplayTokens is alive on a thread, a document tokenization on that thread of exactly the
// armed text, by an instance created with the same arguments, hands FTS5 the recorded tokens
// instead of tokenizing again. Anything else (queries, other texts, other arguments, other tables'
// rows) goes to SQLite's tokenizer unchanged, so the stored index is the same byte for byte.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/store/error.hpp"

namespace tavo_core::store::sqlite::detail {

// The tokens one tokenization gave, in order: each token's bytes (a span of `bytes`), its byte
// offsets in the text and its FTS5_TOKEN_* flags.
struct FtsTokens {
  struct Token {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    int start = 0;
    int end = 0;
    int flags = 0;
  };
  std::string bytes;
  std::vector<Token> tokens;
};

// The tokens chunk_fts's tokenizer gives `text` as a document, made on this thread with a
// tokenizer of its own; nullopt when they could not be made (the writer then tokenizes the text).
std::optional<FtsTokens> chunk_fts_tokens(std::string_view text);

// Registers the replaying "unicode61" on `db`. Must come before the connection first reads a
// full-text table: a table looks its tokenizer up once, when the connection first opens it.
std::expected<void, StoreError> register_token_replay(sqlite3* db);

// While alive, a document tokenization on this thread of exactly `text` by a replaying tokenizer
// with chunk_fts's arguments gives `tokens`. Both must outlive the guard; guards do not nest.
class ReplayTokens {
 public:
  ReplayTokens(std::string_view text, const FtsTokens& tokens);
  ~ReplayTokens();
  ReplayTokens(const ReplayTokens&) = delete;
  ReplayTokens& operator=(const ReplayTokens&) = delete;
};

}  // namespace tavo_core::store::sqlite::detail
