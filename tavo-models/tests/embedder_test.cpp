/*
 * Tests the batching wrapper around a backend and the deterministic fake vectors that stand in for
 * a real model. A scripted backend records the size of each slice it receives and can return a
 * wrong answer on purpose, so the tests see both how a request was cut and how a bad slice affects
 * the whole. The fake vectors are checked for their text normalisation, their length, and bit for
 * bit against a Python script.
 */
#include "tavo_models/embedder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_models;

namespace {

// Records the slice sizes it is asked for; optionally answers with a wrong count or width.
class ScriptedBackend : public Backend {
 public:
  // OneTooFew drops the last vector of a slice, OneTooShort drops the last entry of its last
  // vector, and ErrorOnSecond fails the second slice after a good first one.
  enum class Fault { None, OneTooFew, OneTooShort, ErrorOnSecond };
  ScriptedBackend(std::vector<std::size_t>& calls, unsigned dim, Fault fault)
      : calls_(calls), dim_(dim), fault_(fault) {}
  std::expected<std::vector<Vector>, ModelError> infer(std::span<const std::string_view> texts,
                                                       EmbedKind) override {
    // Recorded before any fault is applied, so a failing call is counted too.
    calls_.push_back(texts.size());
    if (fault_ == Fault::ErrorOnSecond && calls_.size() == 2)
      return std::unexpected(ModelError::network("boom"));
    std::vector<Vector> out;
    for (auto t : texts) out.push_back(fake_vector(t, dim_));
    // Both count and width faults need a slice of at least one text, since pop_back on an empty
    // vector is undefined.
    if (fault_ == Fault::OneTooFew) out.pop_back();
    if (fault_ == Fault::OneTooShort) out.back().pop_back();
    return out;
  }

 private:
  // Refers to a vector owned by the test, because the backend itself is handed over to Batched and
  // can't be asked afterwards. That vector must outlive the Batched object.
  std::vector<std::size_t>& calls_;
  unsigned dim_;
  Fault fault_;
};

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The texts are all different, so a vector returned in the wrong position shows up in a
// comparison.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("text " + std::to_string(i));
  return out;
}

}  // namespace

TEST(Batched, CutsRequestsIntoSlicesOfTheLargestBatch) {
  struct Case {
    std::size_t batch, texts;
    std::vector<std::size_t> slices;
  };
  // 33 texts at 32 per batch leave a slice of one. A batch of 0 acts as 1, giving three single
  // calls, and no texts means that the backend is not called at all.
  for (const Case& c :
       {Case{32, 33, {32, 1}}, Case{16, 17, {16, 1}}, Case{0, 3, {1, 1, 1}}, Case{32, 0, {}}}) {
    std::vector<std::size_t> calls;
    Batched b(std::make_unique<ScriptedBackend>(calls, 8, ScriptedBackend::Fault::None), "m@v1", 8, c.batch);
    auto texts = numbered(c.texts);
    auto sv = views(texts);
    auto got = b.embed(sv, EmbedKind::Passage);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(calls, c.slices) << "batch " << c.batch << ", " << c.texts << " texts";
    ASSERT_EQ(got->size(), c.texts);
    for (std::size_t i = 0; i < c.texts; ++i) EXPECT_EQ((*got)[i], fake_vector(texts[i], 8)) << i;
  }
}

TEST(Batched, WrongCountOrWidthOrBackendErrorFailsTheWholeCall) {
  using F = ScriptedBackend::Fault;
  // Six texts in batches of four make slices of 4 and 2. One missing or short vector must fail the
  // request, with no partial result.
  for (F fault : {F::OneTooFew, F::OneTooShort}) {
    std::vector<std::size_t> calls;
    Batched b(std::make_unique<ScriptedBackend>(calls, 8, fault), "m@v1", 8, 4);
    auto texts = numbered(6);
    auto sv = views(texts);
    auto got = b.embed(sv, EmbedKind::Query);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ModelErrorKind::Other);
    EXPECT_EQ(got.error().display(), "后端返回的向量数量或维度不对");
  }
  std::vector<std::size_t> calls;
  // Ten texts would make slices of 4, 4 and 2. The second fails, so the third must not be asked
  // for, and the backend's own error comes through unchanged in kind and text.
  Batched b(std::make_unique<ScriptedBackend>(calls, 8, F::ErrorOnSecond), "m@v1", 8, 4);
  auto texts = numbered(10);
  auto sv = views(texts);
  auto got = b.embed(sv, EmbedKind::Query);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ModelErrorKind::Network);
  EXPECT_EQ(got.error().display(), "boom");
  EXPECT_EQ(calls.size(), 2u);
}

TEST(Batched, TestEmbedderIdsAndDimension) {
  auto a = Batched::fake(256);
  EXPECT_EQ(a->id(), "fake@v1");
  EXPECT_EQ(a->dim(), 256u);
  auto b = Batched::fake_with_id("bge-m3@v1", 256);
  EXPECT_EQ(b->id(), "bge-m3@v1");
  EXPECT_EQ(b->dim(), 256u);
  std::vector<std::string> texts = numbered(17);
  auto sv = views(texts);
  auto got = b->embed(sv, EmbedKind::Query);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 17u);
}

TEST(FakeVector, CaseAndWhiteSpaceDoNotMatterAndVectorsAreUnitOrZero) {
  EXPECT_EQ(fake_vector("Hello World", 64), fake_vector("hello\tworld", 64));
  // Lower-casing depends on position: a capital sigma ending a word becomes ς, elsewhere σ. The
  // next line confirms that the two small forms are not folded together, so a plain per-character
  // mapping would fail here.
  EXPECT_EQ(fake_vector("ΟΔΟΣ", 64), fake_vector("οδος", 64)) << "a final capital sigma lower-cases to ς";
  EXPECT_NE(fake_vector("ΟΔΟΣ", 64), fake_vector("οδοσ", 64));
  // Besides ASCII blanks this covers the ideographic space U+3000 and the no-break space U+00A0.
  // With nothing left to hash the result must be all zeros, not NaN from dividing by a zero
  // length.
  for (const char* blank : {"", " \t\n\u3000\u00a0"}) {
    auto v = fake_vector(blank, 32);
    EXPECT_EQ(v, Vector(32, 0.0f));
  }
  // A single letter fills one slot, so after normalising that slot is +1 or -1; the sign is left
  // open.
  auto one = fake_vector("x", 32);
  int nonzero = 0;
  for (float x : one) {
    if (x != 0.0f) {
      ++nonzero;
      EXPECT_EQ(std::fabs(x), 1.0f);
    }
  }
  EXPECT_EQ(nonzero, 1);
  for (const char* t : {"付款合同", "a, b; c!", "İstanbul 🙂"}) {
    auto v = fake_vector(t, 256);
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-6) << t;
  }
}

TEST(FakeVector, MatchesAnIndependentScriptBitForBit) {
  std::vector<std::string> texts = {"Hello World",
                                    "付款合同；2024 年度报告",
                                    "ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ",
                                    "İstanbul'da Ǆemal",
                                    "emoji 🙂👍🏽 and ﬁ",
                                    "   ",
                                    "tabs\tand\nlines",
                                    "x"};
  tavo_test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir / "texts.json") << nlohmann::json(texts).dump();
  using tavo_models_test::quote;
  const std::string out = tavo_models_test::run(
      "/usr/bin/python3 " + quote(tavo_models_test::fixture_script("fake_vectors.py").string()) + " 96 < " +
      quote((dir / "texts.json").string()));
  auto expected = nlohmann::json::parse(out);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = fake_vector(texts[i], 96);
    ASSERT_EQ(expected[i].size(), 96u);
    for (std::size_t j = 0; j < 96; ++j) {
      // The script passes its numbers as strings, which keeps the JSON parser from touching them.
      // They are narrowed to float before the comparison, which is exact: any difference in
      // normalising, hashing or rounding order fails.
      const double want = std::strtod(expected[i][j].get<std::string>().c_str(), nullptr);
      ASSERT_EQ(v[j], static_cast<float>(want)) << texts[i] << " slot " << j;
    }
  }
}
