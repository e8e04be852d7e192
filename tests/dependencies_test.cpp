// Each test fails when a dependency is missing or wired differently from what the components
// rely on: the SQLite build options, the run-time libraries next to the executables, the hashing
// and compression libraries and ICU's full case mapping.
#include <blake3.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <sqlite3.h>
#include <unicode/ustring.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tavo_platform/shared_library.hpp"

namespace fs = std::filesystem;
using tavo_platform::SharedLibrary;

namespace {

// Makes each library do real work and compares the result with a fixed value, an external tool or
// the original data. Db wraps an in-memory SQLite connection: exec runs statements and one reads
// back a single value as text. The extension and model tests locate a shared library at run time,
// open it and look up its entry point by name, then leak the handle so the code stays loaded.
// Steps that later lines depend on use ASSERT, which ends the test, while independent checks use
// EXPECT.
struct Db {
  sqlite3* db = nullptr;
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // ASSERT needs a void function and returns only from exec, so the calling test carries on
    // after a failed statement.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
  }
  // Gives the first column of the first row. The two placeholder texts let a failed comparison
  // show whether there was no row or a NULL.
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out = "<no row>";
    if (st && sqlite3_step(st) == SQLITE_ROW) {
      // The text belongs to the statement, so it is copied into out before sqlite3_finalize frees
      // it. Numbers arrive converted to text, which is why callers compare a count with "2".
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
};

fs::path temp_dir() {
  // The process id keeps parallel runs apart, while calls within one process share the folder.
  fs::path dir = fs::temp_directory_path() / ("tavo-deps-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to exit, so files it writes are complete when run returns.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

}  // namespace

TEST(Sqlite, AmalgamationHasContentlessDeleteTrigramFts5) {
  EXPECT_GE(sqlite3_libversion_number(), 3046000) << sqlite3_libversion();
  Db d;
  // With content='' only the index is stored, and FTS5 refuses a plain DELETE on such a table
  // unless contentless_delete is on.
  d.exec("CREATE VIRTUAL TABLE t USING fts5(body, content='', contentless_delete=1, tokenize='trigram')");
  d.exec("INSERT INTO t(rowid, body) VALUES (1, 'quarterly report'), (2, 'annual report')");
  EXPECT_EQ(d.one("SELECT count(*) FROM t WHERE t MATCH 'report'"), "2");
  d.exec("DELETE FROM t WHERE rowid = 1");
  // This "2" is the surviving rowid, whereas the one before the DELETE was a count.
  EXPECT_EQ(d.one("SELECT group_concat(rowid) FROM t WHERE t MATCH 'report'"), "2");
  EXPECT_EQ(d.one("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
}

TEST(SqliteVec, RegisteredAsAutoExtensionOnFreshConnections) {
  auto path = tavo_platform::locate_runtime_library("vec0.so");
  ASSERT_TRUE(path.has_value()) << "vec0.so is neither beside the executable nor in the cache";
  auto lib = SharedLibrary::open(*path);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  auto init = lib->symbol("sqlite3_vec_init");
  ASSERT_TRUE(init.has_value()) << init.error().message();
  // SQLite calls this entry point for every connection opened from now on, so registration has to
  // precede Db. The cast only fits the API's generic pointer type.
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(*init)), SQLITE_OK);
  // SQLite keeps the raw function pointer, so the library must stay mapped after lib goes out of
  // scope.
  std::move(*lib).leak();

  Db d;  // opened after registration: the extension must be there without loading it again
  // Cosine distance is one minus the cosine: 0 for equal directions, 1 for perpendicular ones.
  EXPECT_EQ(d.one("SELECT vec_distance_cosine('[1.0, 2.0, 3.0]', '[1.0, 2.0, 3.0]')"), "0.0");
  EXPECT_EQ(d.one("SELECT vec_distance_cosine('[1.0, 0.0]', '[0.0, 1.0]')"), "1.0");
  // Registration is process-wide; clearing it keeps the extension out of connections that other
  // tests open later.
  sqlite3_reset_auto_extension();
}

TEST(OnnxRuntime, MissingLibraryIsAnErrorValue) {
  auto lib = SharedLibrary::open("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(lib.has_value());
  EXPECT_NE(lib.error().message().find("/nonexistent/libonnxruntime.so.1"), std::string::npos);
  EXPECT_FALSE(tavo_platform::locate_runtime_library("libno-such-library.so").has_value());
}

TEST(OnnxRuntime, RunsAGeneratedGatherModel) {
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path model = temp_dir() / "gather.onnx";
  run("/usr/bin/python3 " + std::string(src) + "/scripts/fixtures/gather_model.py " + model.string() +
      " 8 4");

  auto path = tavo_platform::locate_runtime_library("libonnxruntime.so.1");
  ASSERT_TRUE(path.has_value());
  auto lib = SharedLibrary::open(*path);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  auto get_base = lib->function<const OrtApiBase*()>("OrtGetApiBase");
  ASSERT_TRUE(get_base.has_value()) << get_base.error().message();
  // GetApi returns null when the loaded library is too old for the version in the header, so this
  // catches a mismatched pair.
  const OrtApi* ort = (*get_base)()->GetApi(ORT_API_VERSION);
  ASSERT_NE(ort, nullptr);

  // A null status means success. Otherwise the caller owns it, and the message must be read before
  // the status is released.
  auto ok = [&](OrtStatus* st) {
    if (st == nullptr) return true;
    ADD_FAILURE() << ort->GetErrorMessage(st);
    ort->ReleaseStatus(st);
    return false;
  };
  OrtEnv* env = nullptr;
  ASSERT_TRUE(ok(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "test", &env)));
  OrtSessionOptions* opts = nullptr;
  ASSERT_TRUE(ok(ort->CreateSessionOptions(&opts)));
  ASSERT_TRUE(ok(ort->SetIntraOpNumThreads(opts, 1)));
  OrtSession* session = nullptr;
  ASSERT_TRUE(ok(ort->CreateSession(env, model.c_str(), opts, &session)));

  OrtMemoryInfo* mem = nullptr;
  ASSERT_TRUE(ok(ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)));
  std::vector<int64_t> ids{3, 0, 7, 1, 1, 5};
  const int64_t shape[] = {2, 3};
  OrtValue* input = nullptr;
  // The tensor uses the buffer of ids without copying it, so ids must outlive input. The length is
  // in bytes: 6 ids of 8 bytes make 48, matching the 2 by 3 shape.
  ASSERT_TRUE(ok(ort->CreateTensorWithDataAsOrtValue(mem, ids.data(), ids.size() * sizeof(int64_t), shape, 2,
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &input)));
  const char* in_names[] = {"input_ids"};
  const char* out_names[] = {"embeddings"};
  OrtValue* output = nullptr;
  ASSERT_TRUE(ok(ort->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output)));
  float* data = nullptr;
  ASSERT_TRUE(ok(ort->GetTensorMutableData(output, reinterpret_cast<void**>(&data))));
  for (size_t t = 0; t < ids.size(); ++t) {
    for (int j = 0; j < 4; ++j) {
      // Values lie token after token, four floats each. Token 2 has id 7, so its dimension 3 is
      // data[11] and should be 7.3.
      EXPECT_FLOAT_EQ(data[t * 4 + j], static_cast<float>(ids[t]) + j / 10.0f)
          << "token " << t << " dim " << j;
    }
  }
  ort->ReleaseValue(output);
  ort->ReleaseValue(input);
  ort->ReleaseMemoryInfo(mem);
  ort->ReleaseSession(session);
  ort->ReleaseSessionOptions(opts);
  ort->ReleaseEnv(env);
  std::move(*lib).leak();  // the runtime keeps static state that must not be unloaded
}

TEST(Blake3, MatchesB3sum) {
  std::mt19937 rng(7);
  // BLAKE3 works in 1024-byte chunks, so this size gives 1024 full chunks and a last one of a
  // single byte.
  std::string big(1024 * 1024 + 1, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  fs::path dir = temp_dir();
  for (const std::string& input : {std::string(), std::string("a"), big}) {
    fs::path f = dir / "b3-input";
    // The temporary stream closes at the end of this statement, so b3sum reads a complete file.
    // Opening truncates, which lets the inputs share one name.
    std::ofstream(f, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    std::string expected = run("b3sum --no-names " + f.string());
    ASSERT_GE(expected.size(), 64u);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input.data(), input.size());
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    char hex[2 * BLAKE3_OUT_LEN + 1];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[64].
    for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    EXPECT_EQ(std::string(hex), expected.substr(0, 64)) << "input of " << input.size() << " bytes";
  }
}

TEST(Zstd, RoundTripsAtLevel3) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "chunk " + std::to_string(i) + " 付款合同；";
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  packed.resize(n);
  EXPECT_LT(packed.size(), text.size() / 4);
  // One-shot compression records the original size in the frame, so a reader can size its buffer
  // from the packed data alone.
  EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), text.size());
  std::string back(text.size(), '\0');
  size_t m = ZSTD_decompress(back.data(), back.size(), packed.data(), packed.size());
  ASSERT_FALSE(ZSTD_isError(m));
  EXPECT_EQ(back, text);
}

TEST(Icu, FullLowerCasingOfDottedCapitalIGivesTwoCodePoints) {
  // U+0130 becomes i followed by the combining dot U+0307. A simple one-to-one mapping could not
  // return two units.
  const UChar in[] = {0x0130};
  UChar out[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 8, in, 1, "", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0], u'i');
  EXPECT_EQ(out[1], 0x0307);
}
