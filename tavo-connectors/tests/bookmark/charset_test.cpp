#include "src/bookmark/charset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tavo_test/temp_dir.hpp"

namespace fetch = tavo_connectors::bookmark::fetch;

namespace {

TEST(Charset, LabelFromHeader) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"TEXT/HTML; Charset=\"GBK\"", "GBK"},
      {"text/html;foo;x=1; charset = \"\"latin1\"\" ;y", "latin1"},
      {"text/html", std::nullopt},
      {"text/html; charsetx=1", std::nullopt},
      {"charset=utf-8", std::nullopt},  // the first piece is the media type
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(fetch::charset_label(header), want) << header;
}

TEST(Charset, BomsAndCutCharacters) {
  EXPECT_EQ(fetch::decode_body(std::string("\xFF\xFE\x41\x00", 4), std::string("windows-1252")), "A");
  EXPECT_EQ(fetch::decode_body(std::string("\xFE\xFF\x00\x41", 4), std::string("gbk")), "A");
  EXPECT_EQ(fetch::decode_body("\xEF\xBB\xBF\xC3\xA9", std::string("latin1")), "\xC3\xA9");
  EXPECT_EQ(fetch::decode_body("\xEF\xBB\xBFx", std::nullopt), "\xEF\xBB\xBFx");  // kept on the UTF-8 path
  EXPECT_EQ(fetch::decode_body("ab\xE4\xB8", std::nullopt), "ab");
  EXPECT_EQ(fetch::decode_body("a\xFF"
                               "b\xE4\xB8",
                               std::string("utf-8")),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(fetch::decode_body("ab\xFF", std::nullopt), "ab\xEF\xBF\xBD");
  EXPECT_EQ(fetch::decode_body("x", std::string("no-such-label")), "x");
  // The Encoding Standard's meaning where Node differs.
  EXPECT_EQ(fetch::decode_body("\x80\x81\x9F\xE9", std::string("ascii")), "\u20AC\u0081\u0178\u00E9");
  EXPECT_EQ(fetch::decode_body("\x81\x41", std::string("euc-kr")), "\uAC02");
  EXPECT_EQ(fetch::decode_body("\x87\x40", std::string("big5")), "\u43F0");
}

// Node's TextDecoder is the oracle for labels and the bytes they decode, except where Node 20
// departs from the Encoding Standard: it reads windows-1252 (latin1, ascii, ...) as ISO-8859-1,
// EUC-KR without the windows-949 extension and Big5 without HKSCS. Those are checked by hand.
TEST(Charset, AgreesWithNodeTextDecoder) {
  const char* labels[] = {"gbk",        "gb2312",      "gb18030",      "shift_jis",    "euc-jp",
                          "koi8-r",     "koi8-u",      "windows-1251", "iso-8859-2",   "iso-8859-5",
                          "iso-8859-7", "iso-8859-15", "windows-1250", "windows-1256", "windows-874",
                          "ibm866",     "macintosh",   "utf-16le",     "utf-16be",     "x-mac-cyrillic",
                          "iso-2022-jp"};
  std::vector<std::pair<std::string, std::string>> cases;
  std::mt19937 rng(3);
  auto hex = [](const std::string& bytes) {
    std::string h;
    for (unsigned char b : bytes) h += fmt::format("{:02x}", b);
    return h;
  };
  std::vector<std::string> samples = {
      "hello",        "\xD6\xD0\xCE\xC4",     "\x82\xA0\x82\xA2", "\xB0\xA1\xB0\xA2", "\xA4\x40\xA4\x41",
      "\xC1\xC2\xC3", "\x80\x81\x9F\xA0\xFF", "\x1B$B0!\x1B(B"};
  for (int i = 0; i < 40; ++i) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += static_cast<char>(0x80 + rng() % 0x80);
    samples.push_back(s);
  }
  for (const char* label : labels) {
    for (const auto& s : samples) cases.emplace_back(label, s);
  }
  tavo_test::TempDir dir;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& [l, s] : cases) in.push_back({l, hex(s)});
  std::ofstream(dir.path() / "in.json") << in.dump();
  std::string cmd = "node '" + std::string(std::getenv("TAVO_SOURCE_DIR")) +
                    "/scripts/fixtures/charset_oracle.js' < '" + (dir.path() / "in.json").string() + "' > '" +
                    (dir.path() / "out.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = nlohmann::json::parse(std::ifstream(dir.path() / "out.json"));
  int compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (out[i].is_null()) continue;
    // Node's ICU still decodes some GB18030 codes to private-use characters (the mappings before
    // GB18030-2022, which the standard and this decoder follow).
    std::string node = out[i].get<std::string>();
    if (node.find("\xEE") != std::string::npos || node.find("\xEF\xA3") != std::string::npos) continue;
    ++compared;
    EXPECT_EQ(fetch::decode_body(cases[i].second, cases[i].first), node)
        << cases[i].first << " " << hex(cases[i].second);
  }
  EXPECT_GT(compared, 500);
}

}  // namespace
