/*
 * Records the tokens unicode61 finds in a text and later feeds them to FTS5 in place of a second
 * tokenizing. chunk_fts_tokens makes the recording with a tokenizer private to the calling thread.
 * register_token_replay puts a wrapper under the unicode61 name on a connection, and ReplayTokens
 * arms one text with its tokens for the current thread. While that is armed, the wrapper replays
 * the tokens when FTS5 indexes exactly that text; other calls go to the real tokenizer it wraps.
 */
#include "store/sqlite/fts_tokens.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "store/sqlite/functions.hpp"

namespace tavo_core::store::sqlite::detail {
namespace {

// chunk_fts's tokenize='unicode61 remove_diacritics 2' (migrations_sql.cpp), as FTS5 hands the
// arguments to the tokenizer: the module's name apart, unquoted.
constexpr const char* kModule = "unicode61";
constexpr const char* kArgs[] = {"remove_diacritics", "2"};
constexpr int kArgCount = 2;

// Compares count, order and spelling exactly, so a table with other unicode61 options is never
// given tokens recorded under these.
bool has_chunk_fts_args(const char** args, int n) {
  if (n != kArgCount) return false;
  for (int i = 0; i < n; ++i) {
    if (args[i] == nullptr || std::strcmp(args[i], kArgs[i]) != 0) return false;
  }
  return true;
}

// What a ReplayTokens arms on its thread; no tokens when nothing is armed.
struct Armed {
  // Both members are borrowed: the text and the tokens must outlive the ReplayTokens that armed
  // them.
  std::string_view text;
  const FtsTokens* tokens = nullptr;
};
// Per thread, so the arming needs no lock and reaches only tokenizing done on the same thread.
thread_local Armed t_armed;

// SQLite's tokenizer as the connection had it before the replaying one was registered, and one
// instance of the replaying tokenizer.
struct Module {
  fts5_tokenizer real{};
  void* real_data = nullptr;
};
struct Instance {
  const Module* module = nullptr;
  Fts5Tokenizer* real = nullptr;
  bool chunk_fts_args = false;
};

int replay_create(void* data, const char** args, int n, Fts5Tokenizer** out) {
  *out = nullptr;
  const auto* module = static_cast<const Module*>(data);
  auto* instance = new (std::nothrow) Instance{module, nullptr, has_chunk_fts_args(args, n)};
  if (instance == nullptr) return SQLITE_NOMEM;
  // The arguments are forwarded unchanged, since tables with other options come through here too.
  // On failure *out stays null.
  if (const int rc = module->real.xCreate(module->real_data, args, n, &instance->real); rc != SQLITE_OK) {
    delete instance;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(instance);
  return SQLITE_OK;
}

void replay_delete(Fts5Tokenizer* tokenizer) {
  auto* instance = reinterpret_cast<Instance*>(tokenizer);
  if (instance == nullptr) return;
  instance->module->real.xDelete(instance->real);
  delete instance;
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

int replay_tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int n,
                    TokenCallback callback) {
  const auto* instance = reinterpret_cast<const Instance*>(tokenizer);
  const Armed& armed = t_armed;
  // Length is compared before bytes, and an empty text skips memcmp, whose pointers might then be
  // null.
  const bool same_text = armed.tokens != nullptr && n >= 0 &&
                         static_cast<std::size_t>(n) == armed.text.size() &&
                         (n == 0 || std::memcmp(text, armed.text.data(), armed.text.size()) == 0);
  // Only indexing is replayed: queries and auxiliary functions pass other flags and need the real
  // tokenizer.
  if (!instance->chunk_fts_args || flags != FTS5_TOKENIZE_DOCUMENT || !same_text) {
    return instance->module->real.xTokenize(instance->real, ctx, flags, text, n, callback);
  }
  // As unicode61 does: the first answer other than SQLITE_OK ends the tokens, SQLITE_DONE as
  // success.
  const FtsTokens& recorded = *armed.tokens;
  for (const FtsTokens::Token& t : recorded.tokens) {
    const int rc =
        callback(ctx, t.flags, recorded.bytes.data() + t.at, static_cast<int>(t.size), t.start, t.end);
    if (rc != SQLITE_OK) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  return SQLITE_OK;
}

void destroy_module(void* data) {
  delete static_cast<Module*>(data);
}

int record_token(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* out = static_cast<FtsTokens*>(ctx);
  // Offsets into bytes are 32-bit, so the total is checked before the append; n is at most
  // INT_MAX, so the subtraction cannot wrap.
  if (n < 0 || out->bytes.size() > UINT32_MAX - static_cast<std::size_t>(n)) return SQLITE_ERROR;
  // An exception must not unwind through SQLite's C frames, so it becomes a result code.
  try {
    // The offset is the size of bytes before the append below: "ab" then "cde" gives at 0, size 2
    // and at 2, size 3.
    out->tokens.push_back(
        {static_cast<std::uint32_t>(out->bytes.size()), static_cast<std::uint32_t>(n), start, end, flags});
    out->bytes.append(token, static_cast<std::size_t>(n));
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// A thread's own tokenizer with chunk_fts's arguments, from a private in-memory connection (an
// instance keeps state between calls, so threads cannot share one).
class Recorder {
 public:
  Recorder() {
    // If any step here fails, instance_ stays null and tokens() answers nullopt.
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return;
    }
    fts5_api* api = nullptr;
    (void)fts5_api_of(db_, &api);
    void* data = nullptr;
    if (api == nullptr || api->xFindTokenizer(api, kModule, &data, &module_) != SQLITE_OK) return;
    const char* args[kArgCount] = {kArgs[0], kArgs[1]};
    if (module_.xCreate(data, args, kArgCount, &instance_) != SQLITE_OK) instance_ = nullptr;
  }
  ~Recorder() {
    // The tokenizer is deleted before the connection whose module created it is closed.
    if (instance_ != nullptr) module_.xDelete(instance_);
    sqlite3_close(db_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::optional<FtsTokens> tokens(std::string_view text) {
    if (instance_ == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    FtsTokens out;
    // A guess of one token per six bytes: 60 bytes reserve room for 11 tokens, and more still fit
    // by growing.
    out.tokens.reserve(text.size() / 6 + 1);
    out.bytes.reserve(text.size());
    // A failure part way drops the tokens recorded so far, so a caller never gets a partial list.
    if (module_.xTokenize(instance_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                          record_token) != SQLITE_OK) {
      return std::nullopt;
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

}  // namespace

std::optional<FtsTokens> chunk_fts_tokens(std::string_view text) {
  // Built on a thread's first call and kept until the thread ends, including one whose setup
  // failed.
  thread_local Recorder recorder;
  return recorder.tokens(text);
}

std::expected<void, StoreError> register_token_replay(sqlite3* db) {
  fts5_api* api = nullptr;
  (void)fts5_api_of(db, &api);
  if (api == nullptr) return std::unexpected(StoreError::sqlite(SQLITE_ERROR, "FTS5 is not available"));
  auto* module = new (std::nothrow) Module;
  if (module == nullptr) return std::unexpected(StoreError::sqlite(SQLITE_NOMEM, "out of memory"));
  // The real tokenizer is looked up before the replay takes its name; afterwards the same lookup
  // would find the replay.
  if (const int rc = api->xFindTokenizer(api, kModule, &module->real_data, &module->real); rc != SQLITE_OK) {
    delete module;
    return std::unexpected(StoreError::sqlite(rc, "FTS5 has no unicode61 tokenizer"));
  }
  fts5_tokenizer replay{replay_create, replay_delete, replay_tokenize};
  // SQLite owns the module once registered; a failed registration leaves it to the caller.
  if (const int rc = api->xCreateTokenizer(api, kModule, module, &replay, destroy_module); rc != SQLITE_OK) {
    delete module;
    return std::unexpected(StoreError::sqlite(rc, "registering the unicode61 replay failed"));
  }
  return {};
}

ReplayTokens::ReplayTokens(std::string_view text, const FtsTokens& tokens) {
  t_armed = {text, &tokens};
}

ReplayTokens::~ReplayTokens() {
  // Disarms entirely instead of restoring an earlier arming, so ending a nested ReplayTokens also
  // disarms the outer one.
  t_armed = {};
}

}  // namespace tavo_core::store::sqlite::detail
