/*
 * Tests the model catalogue, the choice of models folder, file hashing, and the check that a
 * folder holds the files its spec lists. That check keeps a .verified record of name, size, time
 * and digest so that unchanged files need no second hashing. The tests prove what was hashed by
 * changing content while keeping size and time, which is visible only to a check that reads the
 * bytes. Expected digests come from the sha256sum program, so the hashing code is not tested
 * against itself.
 */
#include "tavo_models/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_models;
namespace fs = std::filesystem;

namespace {

// Closes the file before returning, so a later hash or time stamp sees the finished content.
// Writing also renews the modification time, which is why callers that want the old one put it
// back afterwards.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that can't be opened gives an empty string instead of an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program prints 64 hex digits followed by the file name; only the digits are kept.
std::string sha_of(const fs::path& p) {
  return tavo_models_test::run("sha256sum " + tavo_models_test::quote(p.string())).substr(0, 64);
}

// A catalogue entry over two files the test made, with their real digests.
ModelSpec spec_over(const fs::path& folder) {
  // The order matters: files[0] is the model and files[1] the tokenizer, and tests rely on both
  // indexes and on the record having its lines in that order. The size of 300000 is looked for in
  // the record.
  write(folder / "model_quantized.onnx", std::string(300000, 'm'));
  write(folder / "tokenizer.json", "{\"model\":{}}");
  ModelSpec spec;
  spec.id = "tiny@v1";
  spec.dir = folder.filename().string();
  spec.dim = 4;
  for (const char* name : {"model_quantized.onnx", "tokenizer.json"}) {
    spec.files.push_back({name, sha_of(folder / name), "https://example.invalid/" + std::string(name)});
  }
  return spec;
}

}  // namespace

TEST(Catalogue, LookupByIdAndTheFixedEntries) {
  // The version suffix is part of the id, so a bare name finds nothing.
  EXPECT_FALSE(files::model_by_id("bge-m3").has_value());
  auto bge = files::model_by_id("bge-m3@v1");
  ASSERT_TRUE(bge.has_value());
  EXPECT_EQ(bge->dim, 1024u);
  EXPECT_EQ(bge->pooling, Pooling::Cls);
  EXPECT_EQ(bge->total_bytes, 586'777'351u);
  auto e5 = files::model_by_id("multilingual-e5-small@v1");
  ASSERT_TRUE(e5.has_value());
  EXPECT_EQ(e5->dim, 384u);
  EXPECT_EQ(e5->query_prefix, "query: ");
  EXPECT_EQ(e5->passage_prefix, "passage: ");
  ASSERT_EQ(e5->files.size(), 2u);
  EXPECT_EQ(e5->files[0].name, "model_quantized.onnx");
  EXPECT_TRUE(e5->files[0].url.ends_with("/multilingual-e5-small/resolve/main/onnx/model_quantized.onnx"));
  for (const auto& spec : catalogue()) {
    for (const auto& f : spec.files) EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
  }
}

TEST(Catalogue, DefaultModelsDirFollowsTheEnvironment) {
  const char* old_models = std::getenv("TAVO_MODELS_DIR");
  // Copied into strings because later setenv and unsetenv calls may invalidate what getenv
  // returned. After this, old_models serves only to tell unset from empty.
  const std::string saved_models = old_models ? old_models : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("TAVO_MODELS_DIR", "relative/models//", 1);
  // The variable is taken as it stands: not made absolute, and its trailing slashes are kept.
  EXPECT_EQ(files::default_models_dir(), fs::path("relative/models//"));
  ::unsetenv("TAVO_MODELS_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(files::default_models_dir(), fs::path("/home/someone/.local/share/Sorvanta/models"));
  ::unsetenv("HOME");
  // With neither an override nor a data or home folder there is no default, and the function says
  // so instead of inventing a relative path.
  EXPECT_FALSE(files::default_models_dir().has_value());
  // Puts the environment back for tests that follow in the same process. For HOME and
  // XDG_DATA_HOME, empty and unset are treated alike.
  if (old_models) ::setenv("TAVO_MODELS_DIR", saved_models.c_str(), 1);
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  if (!saved_xdg.empty()) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

TEST(Sha256File, EmptyFileAndAMultiBufferFile) {
  tavo_test::TempDir dir;
  write(dir / "empty", "");
  EXPECT_EQ(files::sha256_file(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The odd length, 3 MiB plus 17 bytes, leaves a partly filled last read for any even buffer
  // size, so hashing stale bytes at the end of the buffer would give a wrong digest.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  write(dir / "big", big);
  EXPECT_EQ(files::sha256_file(dir / "big").value(), sha_of(dir / "big"));
  EXPECT_FALSE(files::sha256_file(dir / "missing").has_value());
}

// Replaces a file's bytes by others of the same size and gives it back its old modification
// time: only a check that hashes the file can notice.
void swap_content_keep_stat(const fs::path& p) {
  // The time must be read before write() renews it. Flipping the lowest bit of each byte is its
  // own inverse, so a second call restores the original content.
  const auto when = fs::last_write_time(p);
  std::string bytes = slurp(p);
  for (char& c : bytes) c = static_cast<char>(c ^ 1);
  write(p, bytes);
  fs::last_write_time(p, when);
}

TEST(VerifyFiles, SecondCheckHashesNothingAndTouchedFileIsHashedAgain) {
  tavo_test::TempDir dir;
  const fs::path folder = dir / "tiny";
  ModelSpec spec = spec_over(folder);
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  const std::string record = slurp(folder / ".verified");
  // A record line starts with the file's name and size and ends with its digest. The pieces
  // checked here are the ones later assertions depend on.
  ASSERT_NE(record.find("model_quantized.onnx 300000 "), std::string::npos) << record;
  EXPECT_TRUE(record.ends_with(" " + spec.files[1].sha256 + "\n")) << record;
  const auto record_time = fs::last_write_time(folder / ".verified");

  // Both files changed behind the record's back: the second check still passes, so it hashed
  // neither, and it did not rewrite the record.
  swap_content_keep_stat(folder / "model_quantized.onnx");
  swap_content_keep_stat(folder / "tokenizer.json");
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  EXPECT_EQ(slurp(folder / ".verified"), record);
  EXPECT_EQ(fs::last_write_time(folder / ".verified"), record_time);
  swap_content_keep_stat(folder / "model_quantized.onnx");
  swap_content_keep_stat(folder / "tokenizer.json");

  // A new modification time (same content): that file is hashed again and the record renewed.
  fs::last_write_time(folder / "tokenizer.json",
                      fs::last_write_time(folder / "tokenizer.json") + std::chrono::seconds(5));
  // The tokenizer now has both a new time and wrong content. The time makes the check hash it, and
  // the failure that follows is the proof that it did.
  swap_content_keep_stat(folder / "tokenizer.json");
  auto r = files::verify_files(folder, spec);
  ASSERT_FALSE(r.has_value()) << "the touched file was not hashed";
  EXPECT_EQ(r.error().kind, ModelErrorKind::ChecksumMismatch);
  EXPECT_EQ(slurp(folder / ".verified"), record) << "a failed check leaves the record";
  // Content is right again but the time is still five seconds ahead of the record, so this pass
  // has to hash the file and write a new record.
  swap_content_keep_stat(folder / "tokenizer.json");
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  const std::string renewed = slurp(folder / ".verified");
  EXPECT_NE(renewed, record);
  // Only the tokenizer's line may change; the model's first line is carried over as it was.
  EXPECT_EQ(renewed.substr(0, renewed.find('\n')), record.substr(0, record.find('\n')));
}

TEST(VerifyFiles, MismatchesAndMissingFiles) {
  tavo_test::TempDir dir;
  const fs::path folder = dir / "tiny";
  ModelSpec spec = spec_over(folder);
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  const std::string record = slurp(folder / ".verified");

  // Same size and time, other content: unnoticed while the record stands.
  const auto when = fs::last_write_time(folder / "model_quantized.onnx");
  write(folder / "model_quantized.onnx", std::string(300000, 'x'));
  fs::last_write_time(folder / "model_quantized.onnx", when);
  EXPECT_TRUE(files::verify_files(folder, spec).has_value());
  // Without the record there is nothing to trust, so the bytes are hashed and the change comes to
  // light. The failed check must not leave a new record behind.
  fs::remove(folder / ".verified");
  auto swapped = files::verify_files(folder, spec);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind, ModelErrorKind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(folder / ".verified"));

  // Truncated: the message names both digests.
  write(folder / "model_quantized.onnx", std::string(300000, 'm'));
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  const std::string good = slurp(folder / ".verified");
  // The size drops from 300000 to 1000, which no longer agrees with the record and forces a hash.
  // The expected message below uses the digest of the shortened file.
  fs::resize_file(folder / "model_quantized.onnx", 1000);
  auto cut = files::verify_files(folder, spec);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ModelErrorKind::ChecksumMismatch);
  EXPECT_EQ(cut.error().display(), "模型文件校验和不匹配：model_quantized.onnx：期望 " +
                                       spec.files[0].sha256 + "，实际 " +
                                       sha_of(folder / "model_quantized.onnx"));
  EXPECT_EQ(slurp(folder / ".verified"), good);

  // Missing tokenizer: Unavailable naming the full path; the record keeps its content.
  write(folder / "model_quantized.onnx", std::string(300000, 'm'));
  fs::remove(folder / "tokenizer.json");
  auto missing = files::verify_files(folder, spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ModelErrorKind::Unavailable);
  EXPECT_EQ(missing.error().display(),
            "模型不可用：" + (folder / "tokenizer.json").string() + "：No such file or directory");
  EXPECT_EQ(slurp(folder / ".verified"), good);

  // A damaged (non-UTF-8) record counts as empty: everything is hashed and it is rewritten.
  write(folder / "tokenizer.json", "{\"model\":{}}");
  write(folder / ".verified", "\xff\xfe garbage");
  ASSERT_TRUE(files::verify_files(folder, spec).has_value());
  EXPECT_TRUE(slurp(folder / ".verified").starts_with("model_quantized.onnx 300000 "));
}

TEST(VerifyFiles, CatalogueEntriesWithoutAConfirmedDigestNeverPass) {
  tavo_test::TempDir dir;
  ModelSpec spec = *files::model_by_id("multilingual-e5-small@v1");
  const fs::path folder = dir / spec.dir;
  // These few bytes only get the check past the missing-file error, so that it reaches the
  // comparison of digests.
  write(folder / "model_quantized.onnx", "onnx");
  write(folder / "tokenizer.json", "{}");
  auto r = files::verify_files(folder, spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::ChecksumMismatch);
}

TEST(ModelFolders, AreOwnerOnly) {
  tavo_test::TempDir dir;
  const fs::path folder = dir / "models" / "tiny";
  ASSERT_TRUE(files::make_private_folder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opens the folder to everyone so that the second call has to tighten one that already exists,
  // not just create it with the right mode.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(files::make_private_folder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}
