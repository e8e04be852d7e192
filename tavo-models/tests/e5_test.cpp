/*
 * Checks ONNX embedding against vectors worked out independently from a generated model's own
 * table, then tests the pooling step alone on literal numbers. Three models are built once for the
 * whole suite; tests load them through load(), embed texts and compare with expected() or with
 * another embedding of the same text. Failures, whether at load or at embed, must come back as
 * error values of a particular kind. The shared models must stay unchanged, so a test that needs a
 * broken or odd model copies a spec or makes a new folder.
 */
#include "tavo_models/e5.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "model_fixture.hpp"
#include "tavo_models/tokenizer.hpp"

using namespace tavo_models;
using tavo_models_test::ModelFixture;

namespace {

class OnnxBackend : public ::testing::Test {
 protected:
  // Runs once for the suite, not per test, because generating the models is shared work. The specs
  // only describe folders under fx_->models(), so fx_ has to be created first and stay alive as
  // long as they are used.
  static void SetUpTestSuite() {
    fx_ = new ModelFixture();
    mean_ = new ModelSpec(fx_->make("mean", 16, "", Pooling::Mean));
    cls_ = new ModelSpec(fx_->make("cls", 16, "--token-type-ids", Pooling::Cls, 0, false));
    typed_ = new ModelSpec(fx_->make("typed", 16, "--token-type-ids", Pooling::Mean));
  }
  static void TearDownTestSuite() {
    delete mean_;
    delete cls_;
    delete typed_;
    delete fx_;
  }

  // Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. A failed load
  // therefore gives nullptr, and callers must check the pointer before using it.
  static std::unique_ptr<Batched> load(const ModelSpec& spec) {
    auto m = e5::E5Onnx::load(fx_->models() / spec.dir, spec);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
    return m ? std::move(*m) : nullptr;
  }

  // What the generated model and pooling must give, computed here from the model's table.
  static Vector expected(const ModelSpec& spec, const std::string& text) {
    // The query prefix is added unconditionally, so the result can only be compared with
    // EmbedKind::Query embeddings. The cut at 512 tokens has to match the backend's own limit.
    auto tok = tokenizer::Tokenizer::from_file(fx_->models() / spec.dir / "tokenizer.json").value();
    EXPECT_TRUE(tok.set_truncation(512).has_value());
    const auto ids = tok.encode(spec.query_prefix + text);
    const auto table = fx_->table(spec.dir);
    const std::size_t d = spec.dim;
    std::vector<Vector> states(ids.size(), Vector(d, 0.0f));
    Vector suffix(d, 0.0f);
    // Walks backwards so that states[t] is the sum of the table rows from t to the end. Token rows
    // a, b, c give the states a+b+c, b+c and c: first-token pooling then yields a+b+c, mean
    // pooling (a+2b+3c)/3. The test t-- > 0 lets the unsigned index reach 0 without wrapping
    // round.
    for (std::size_t t = ids.size(); t-- > 0;) {
      for (std::size_t k = 0; k < d; ++k) suffix[k] += table[ids[t]][k];
      states[t] = suffix;
    }
    Vector v(d, 0.0f);
    if (spec.pooling == Pooling::Cls) {
      v = states[0];
    } else {
      for (const auto& s : states) {
        for (std::size_t k = 0; k < d; ++k) v[k] += s[k] / static_cast<float>(states.size());
      }
    }
    // The squares are summed in double to keep rounding well below the tolerance used in
    // expect_near. The vector must not be all zeros, since its length is the divisor.
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
  }

  // A size mismatch ends only this helper, not the calling test, but it keeps the loop from
  // reading past the shorter vector.
  static void expect_near(const Vector& a, const Vector& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 2e-5) << what << " entry " << k;
  }

  // The tail must lie beyond the cut at 512 tokens for the truncation test to mean anything. With
  // 80 rounds, that needs more than 6.4 tokens per round on average. The running number keeps the
  // rounds from being identical.
  static std::string long_text(const std::string& tail) {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "季度报告 quarterly report 분기 " + std::to_string(i) + " ";
    return s + tail;
  }

  static ModelFixture* fx_;
  static ModelSpec *mean_, *cls_, *typed_;
};
ModelFixture* OnnxBackend::fx_ = nullptr;
ModelSpec* OnnxBackend::mean_ = nullptr;
ModelSpec* OnnxBackend::cls_ = nullptr;
ModelSpec* OnnxBackend::typed_ = nullptr;

// The views borrow the strings' bytes, so the vector passed in must outlive every use of the
// result.
std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

TEST_F(OnnxBackend, MeanAndFirstTokenPoolingGiveTheExpectedUnitVectors) {
  const std::vector<std::string> texts = {"Hello world", "付款合同已经签署", "분기 보고서 café 🙂"};
  for (const ModelSpec* spec : {mean_, cls_}) {
    auto model = load(*spec);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->id(), spec->id);
    EXPECT_EQ(model->dim(), 16u);
    auto sv = views(texts);
    auto got = model->embed(sv, EmbedKind::Query);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      expect_near((*got)[i], expected(*spec, texts[i]), spec->id + " " + texts[i]);
      double n = 0;
      for (float x : (*got)[i]) n += double(x) * x;
      // Tests the squared length directly, independently of expected(), which normalises by
      // itself.
      EXPECT_NEAR(n, 1.0, 1e-5);
    }
    // Bit-identical on a second run.
    auto again = model->embed(sv, EmbedKind::Query);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
  }
}

TEST_F(OnnxBackend, PaddingDoesNotChangeATextsVector) {
  for (const ModelSpec* spec : {mean_, cls_}) {
    auto model = load(*spec);
    ASSERT_TRUE(model);
    const std::vector<std::string> alone = {"short text"};
    const std::vector<std::string> batch = {long_text("x"), "short text", "mid length text here"};
    auto a = model->embed(views(alone), EmbedKind::Passage);
    auto b = model->embed(views(batch), EmbedKind::Passage);
    ASSERT_TRUE(a && b);
    // The short text sits between longer ones, so its row is padded to the longest. Counting
    // padding in the mean would change the vector, as would letting it into the suffix sums that
    // the first token sees.
    expect_near((*a)[0], (*b)[1], spec->id + " padded");
  }
}

TEST_F(OnnxBackend, TruncationAndPrefixes) {
  auto mean = load(*mean_);
  auto cls = load(*cls_);
  ASSERT_TRUE(mean && cls);
  // Two long texts that agree up to the cut at 512 tokens give the same vector.
  const std::vector<std::string> longs = {long_text("one ending"), long_text("quite another ending 付款")};
  auto v = mean->embed(views(longs), EmbedKind::Passage);
  ASSERT_TRUE(v.has_value());
  // Exact equality is fair here: after the cut both rows hold the same token ids and go through
  // the same call.
  EXPECT_EQ((*v)[0], (*v)[1]);
  // Query and passage differ where the model has prefixes, not where it has none.
  const std::vector<std::string> q = {"where is the contract"};
  auto mq = mean->embed(views(q), EmbedKind::Query);
  auto mp = mean->embed(views(q), EmbedKind::Passage);
  auto cq = cls->embed(views(q), EmbedKind::Query);
  auto cp = cls->embed(views(q), EmbedKind::Passage);
  ASSERT_TRUE(mq && mp && cq && cp);
  EXPECT_NE(*mq, *mp);
  EXPECT_EQ(*cq, *cp);
}

TEST_F(OnnxBackend, TokenTypeIdsAreAllZerosWhenTheModelTakesThem) {
  // The typed model adds 1000 × token type to every state: zeros leave it equal to the plain one.
  auto plain = load(*mean_);
  auto typed = load(*typed_);
  ASSERT_TRUE(plain && typed);
  const std::vector<std::string> texts = {"Hello world", "季度报告"};
  auto a = plain->embed(views(texts), EmbedKind::Query);
  auto b = typed->embed(views(texts), EmbedKind::Query);
  ASSERT_TRUE(a && b);
  // A non-zero token type would add 1000 to all 16 entries; with small table values, normalising
  // would then pull each entry towards 1/sqrt(16) = 0.25, far outside the tolerance.
  for (std::size_t i = 0; i < texts.size(); ++i) expect_near((*a)[i], (*b)[i], texts[i]);
}

TEST_F(OnnxBackend, WrongOutputWidthAndShapeFailEveryCall) {
  // The model gives 768 numbers per token while the spec declares 384. Loading still succeeds, so
  // the mismatch shows only when output arrives. Two rounds prove that the first failure does not
  // leave a state in which the second call passes.
  const ModelSpec wide = fx_->make("wide", 768, "", Pooling::Mean, 384);
  auto model = load(wide);
  ASSERT_TRUE(model);
  const std::vector<std::string> texts = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    auto r = model->embed(views(texts), EmbedKind::Query);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ModelErrorKind::Other);
    EXPECT_EQ(r.error().display(), "模型输出维度 768，期望 384");
  }
  const ModelSpec pooled = fx_->make("pooled", 16, "--pooled", Pooling::Mean);
  auto p = load(pooled);
  ASSERT_TRUE(p);
  auto r = p->embed(views(texts), EmbedKind::Query);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Other);
  EXPECT_NE(r.error().message.find("模型输出形状"), std::string::npos) << r.error().message;
}

TEST_F(OnnxBackend, LoadFailuresAreErrorValues) {
  // No runtime library: the model is unavailable.
  e5::LoadOptions no_runtime{.runtime_library = fx_->root() / "no-such" / "libonnxruntime.so.1"};
  auto r = e5::E5Onnx::load(fx_->models() / mean_->dir, *mean_, no_runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Unavailable);

  // A file the runtime refuses (its digest matches the catalogue entry made for it).
  const auto folder = fx_->models() / "garbage";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model_quantized.onnx") << "this is not an onnx model";
  std::filesystem::copy_file(fx_->models() / mean_->dir / "tokenizer.json", folder / "tokenizer.json");
  ModelSpec spec = *mean_;
  spec.dir = "garbage";
  // The digest is taken from the garbage itself, so the checksum test passes and the refusal has
  // to come from the runtime. The temporary stream above has closed by then, so the whole text is
  // on disk.
  spec.files[0].sha256 = files::sha256_file(folder / "model_quantized.onnx").value();
  r = e5::E5Onnx::load(folder, spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Unavailable);
  EXPECT_TRUE(r.error().display().starts_with("模型不可用：")) << r.error().display();

  // A tokenizer the reader refuses: Other with its message.
  std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE"}})";
  spec.files[1].sha256 = files::sha256_file(folder / "tokenizer.json").value();
  r = e5::E5Onnx::load(folder, spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::Other);

  // Files that fail the check never reach the runtime.
  spec.files[1].sha256 = std::string(64, '0');
  r = e5::E5Onnx::load(folder, spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ModelErrorKind::ChecksumMismatch);
}

TEST(Pool, MaskedMeanFirstTokenAndZeros) {
  // B=2, L=3, D=2; row 1 has one real token and junk padding.
  const std::vector<float> out = {3, 4, 1, 0, 0, 1, 0, 0, 9, 9, 9, 9};
  const std::vector<std::int64_t> mask = {1, 1, 1, 0, 0, 0};
  // Row 0 sums to (3+1+0, 4+0+1) = (4, 5). Dividing by its three tokens does not matter after
  // normalising, which leaves (4, 5)/sqrt(41). In row 1 the mask is all zeros, so the 9s must not
  // count and the zero sum must not be divided by a zero count or length.
  auto mean = e5::pool(out, mask, 2, 3, 2, Pooling::Mean);
  ASSERT_EQ(mean.size(), 2u);
  EXPECT_FLOAT_EQ(mean[0][0], 4.0f / std::sqrt(41.0f));
  EXPECT_FLOAT_EQ(mean[0][1], 5.0f / std::sqrt(41.0f));
  EXPECT_EQ(mean[1], (Vector{0.0f, 0.0f})) << "no real token: zeros";
  auto cls = e5::pool(out, mask, 2, 3, 2, Pooling::Cls);
  // The first token of row 0 is (3, 4), of length 5, hence 0.6 and 0.8. That of row 1 is (0, 0),
  // which must stay zero instead of becoming NaN.
  EXPECT_FLOAT_EQ(cls[0][0], 0.6f);
  EXPECT_FLOAT_EQ(cls[0][1], 0.8f);
  EXPECT_EQ(cls[1], (Vector{0.0f, 0.0f}));
}
