// The tokenizer against Debian's SentencePiece as the oracle: a Unigram model is trained at test
// time on generated multilingual text, converted to "tokenizer.json" by the repository's script,
// and both must give the same ids.
#include "tavo_models/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tavo_test/temp_dir.hpp"

using tavo_models::tokenizer::Tokenizer;
using tavo_models_test::quote;
using tavo_models_test::run;
namespace fs = std::filesystem;

namespace {

// The suite trains one SentencePiece model and converts it three ways once, and the tests then
// read those files from a shared temporary folder. Expected ids come from the oracle helper, which
// runs the same model through a script, while the load helper opens one of the conversions by its
// variant suffix. No test writes to the model or the conversions, so the tests do not depend on
// each other's order.
class SpmOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavo_test::TempDir();
    run("/bin/sh " + quote(tavo_models_test::fixture_script("spm_train_model.sh").string()) + " " +
        quote((*dir_ / "m").string()));
    // The variant is both the script's option and part of the file name, giving "tokenizer.json",
    // "tokenizer--legacy.json" and "tokenizer--roberta.json". It is left unquoted so that the
    // empty one adds no argument.
    for (const char* variant : {"", "--legacy", "--roberta"}) {
      const std::string name = std::string("tokenizer") + variant + ".json";
      run("/usr/bin/python3 " + quote(tavo_models_test::fixture_script("spm_to_tokenizer_json.py").string()) +
          " " + quote((*dir_ / "m.model").string()) + " " + quote((*dir_ / name).string()) + " " + variant);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Encodes all texts in one script run; result i belongs to text i. JSON carries line ends and
  // control characters intact. The temporary output stream is destroyed at the end of its
  // statement, so the file is flushed before the script reads it.
  static std::vector<std::vector<std::uint32_t>> oracle(const std::vector<std::string>& texts) {
    std::ofstream(*dir_ / "texts.json") << nlohmann::json(texts).dump();
    const std::string out =
        run("/usr/bin/python3 " + quote(tavo_models_test::fixture_script("spm_encode.py").string()) + " " +
            quote((*dir_ / "m.model").string()) + " < " + quote((*dir_ / "texts.json").string()));
    return nlohmann::json::parse(out).get<std::vector<std::vector<std::uint32_t>>>();
  }

  static Tokenizer load(const std::string& variant = "") {
    auto t = Tokenizer::from_file(*dir_ / ("tokenizer" + variant + ".json"));
    EXPECT_TRUE(t.has_value()) << t.error();
    return std::move(*t);
  }

  // The running number varies each of the 60 repetitions, and the result is the same on every
  // call.
  static std::string long_text() {
    std::string s;
    for (int i = 0; i < 60; ++i)
      s += "季度报告显示收入增长 the quarterly report 분기 보고서 café " + std::to_string(i) + " ";
    return s;
  }

  // Owned by the suite: created in its set-up and deleted in its tear-down, rather than at program
  // exit.
  static tavo_test::TempDir* dir_;
};
tavo_test::TempDir* SpmOracle::dir_ = nullptr;

// Aimed at normalisation and blank handling: combining marks, half-width and full-width forms,
// ligatures, joined emoji, control characters, and texts that are empty or only blanks.
const std::vector<std::string> kSample = {
    "Hello world",
    "The quarterly report shows revenue growth.",
    "  leading and trailing blanks  ",
    "multiple    blanks\tand\ttabs\nand\r\nline ends",
    "季度报告显示各地区收入均有增长，成本略有下降。",
    "量子计算机的发展非常迅速",
    "四半期報告書によると、すべての地域で売上が伸びました。",
    "ｶﾀｶﾅ と カタカナ、ＡＢＣ１２３ と ABC123",
    "분기 보고서에 따르면 모든 지역에서 매출이 증가했습니다.",
    "café naïve Größe año élève",
    "cafe\u0301 nai\u0308ve e\u0301le\u0300ve",
    "emoji 🙂 👍🏽 👨‍👩‍👧 🇫🇷 ❤️ done",
    "control\x01chars\x7f and\u200b zero\u00a0width\u3000space",
    "ligatures ﬁ ﬂ ① ㍻ ½ ™",
    "Ελληνικά και русский текст",
    "punctuation: (Q3) 3.5% #42 v1.2.3 “quoted” — e-mail:",
    "",
    " ",
    "\t\n",
};

}  // namespace

TEST_F(SpmOracle, SameIdsAsSentencePiece) {
  std::vector<std::string> texts = kSample;
  texts.push_back(long_text());
  const auto want = oracle(texts);
  const Tokenizer t = load();
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(t.encode_plain(texts[i]), want[i]) << "text " << i << ": " << texts[i];
  }
  EXPECT_GT(want.back().size(), 600u) << "the long text must run past 512 tokens";
}

TEST_F(SpmOracle, OlderConversionsAndRobertaPostProcessing) {
  // Without the right strip, trailing blanks would become a token of their own: sample texts
  // without them.
  std::vector<std::string> texts;
  for (const auto& s : kSample) {
    // Keeps a text only if its last character is not a blank. For " " the search gives npos, which
    // differs from 0, so it is dropped. For "" size() - 1 wraps round to npos and would match,
    // hence the separate empty() test.
    if (!s.empty() && s.find_last_not_of(" \t\n") == s.size() - 1) texts.push_back(s);
  }
  const auto want = oracle(texts);
  for (const std::string variant : {"--legacy", "--roberta"}) {
    const Tokenizer t = load(variant);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // encode() must wrap the plain ids in the special tokens: ids {5, 9} would become {0, 5, 9,
      // 2}.
      std::vector<std::uint32_t> full{0};
      full.insert(full.end(), want[i].begin(), want[i].end());
      full.push_back(2);
      EXPECT_EQ(t.encode(texts[i]), full) << variant << " text " << i << ": " << texts[i];
    }
  }
}

TEST_F(SpmOracle, TruncationKeepsSpecialTokensAndPaddingUsesIdZero) {
  Tokenizer t = load();
  // The limit counts the two special tokens, leaving 510 for text; the plain encoding must be
  // longer than that or nothing would be cut.
  ASSERT_TRUE(t.set_truncation(512).has_value());
  const std::string text = long_text();
  const auto plain = t.encode_plain(text);
  ASSERT_GT(plain.size(), 510u);
  const auto ids = t.encode(text);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 2u);
  EXPECT_TRUE(std::equal(ids.begin() + 1, ids.end() - 1, plain.begin()));
  // Two texts that agree up to the cut encode alike.
  EXPECT_EQ(t.encode(text + " extra words at the end"), ids);
  // A limit of 2 is refused, since the special tokens alone fill it. The batch below still comes
  // out at 512, so the refusal must leave the earlier limit in force.
  EXPECT_FALSE(t.set_truncation(2).has_value());

  const std::vector<std::string_view> batch = {"Hello world", text, ""};
  const auto enc = t.encode_batch(batch);
  ASSERT_EQ(enc.size(), 3u);
  for (const auto& e : enc) {
    ASSERT_EQ(e.ids.size(), 512u);
    ASSERT_EQ(e.attention_mask.size(), 512u);
  }
  const auto short_ids = t.encode("Hello world");
  EXPECT_TRUE(std::equal(short_ids.begin(), short_ids.end(), enc[0].ids.begin()));
  for (std::size_t k = 0; k < 512; ++k) {
    EXPECT_EQ(enc[0].attention_mask[k], k < short_ids.size() ? 1u : 0u);
    if (k >= short_ids.size()) {
      EXPECT_EQ(enc[0].ids[k], 0u);
    }
  }
  // The empty text yields just its two special tokens. Padding shares id 0 with the leading one,
  // so only the mask tells them apart.
  EXPECT_EQ(std::count(enc[2].attention_mask.begin(), enc[2].attention_mask.end(), 1u), 2);
}

TEST_F(SpmOracle, AddedTokensAreMatchedInTheRawText) {
  const Tokenizer t = load();
  // "<mask>" strips the blanks on its left; "</s>" is taken as itself.
  const auto ids = t.encode_plain("report   <mask> end</s>");
  const auto report = t.encode_plain("report");
  const auto end = t.encode_plain(" end");
  std::vector<std::uint32_t> want = report;
  std::uint32_t mask_id = 0;
  {
    std::ifstream in(*dir_ / "tokenizer.json");
    mask_id = static_cast<std::uint32_t>(nlohmann::json::parse(in)["model"]["vocab"].size() - 1);
  }
  want.push_back(mask_id);
  want.insert(want.end(), end.begin(), end.end());
  // This 2 comes from the "</s>" in the text itself, as encode_plain() appends no special tokens.
  want.push_back(2);
  EXPECT_EQ(ids, want);
  // Ill-formed UTF-8 reads as U+FFFD rather than failing.
  EXPECT_EQ(t.encode_plain("a\xF0\x9F\x98z"), t.encode_plain("a\uFFFDz"));
}

TEST(TokenizerJson, WhatIsNotSupportedIsRefusedAtLoad) {
  const nlohmann::json base = {
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 0},
        {"vocab", nlohmann::json::array(
                      {nlohmann::json::array({"<unk>", 0.0}), nlohmann::json::array({"\u2581a", -1.0})})}}},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
      {"post_processor", nullptr},
      {"added_tokens", nlohmann::json::array()}};
  {
    // The unpatched base must load, or the refusals below would prove nothing.
    auto ok = Tokenizer::from_json(base.dump());
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->encode_plain("a a"), (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(ok->encode_plain("b"), (std::vector<std::uint32_t>{0}));
  }
  struct Case {
    const char* what;
    // A JSON merge patch: objects merge key by key, while arrays and plain values replace what was
    // there. Null marks the case that is not JSON at all.
    nlohmann::json patch;  // merged into the base
  };
  const std::vector<Case> cases = {
      {"BPE model",
       {{"model",
         {{"type", "BPE"}, {"vocab", nlohmann::json::object()}, {"merges", nlohmann::json::array()}}}}},
      {"byte fallback",
       {{"model",
         {{"type", "Unigram"},
          {"unk_id", 0},
          {"byte_fallback", true},
          {"vocab", nlohmann::json::array({nlohmann::json::array({"<unk>", 0.0})})}}}}},
      {"NFKC normalizer", {{"normalizer", {{"type", "NFKC"}}}}},
      {"lower-casing", {{"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}}}}}}},
      {"general regex",
       {{"normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}}}},
      {"ByteLevel pre-tokenizer", {{"pre_tokenizer", {{"type", "ByteLevel"}}}}},
      {"pair-only template",
       {{"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", nlohmann::json::array()},
          {"special_tokens", nlohmann::json::object()}}}}},
      {"single-word token",
       {{"added_tokens",
         nlohmann::json::array({{{"id", 1}, {"content", "a"}, {"single_word", true}, {"special", true}}})}}},
      {"not JSON", nullptr},
  };
  for (const auto& c : cases) {
    std::string text = "{ not json";
    if (!c.patch.is_null()) {
      // A fresh copy for each case, so that one patch cannot cause the refusal of the next.
      nlohmann::json j = base;
      j.merge_patch(c.patch);
      text = j.dump();
    }
    auto t = Tokenizer::from_json(text);
    EXPECT_FALSE(t.has_value()) << c.what;
    // error() may be read only when there is no value; a case that loads is already reported
    // above.
    if (!t) {
      EXPECT_FALSE(t.error().empty());
    }
  }
}
