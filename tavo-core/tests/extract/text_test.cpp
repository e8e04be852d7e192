// Text test, decoding, plain text and Markdown.
#include "tavo_core/extract/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

using namespace tavo_core::extract;

namespace {

// `utf8` in the legacy encoding `charset`, converted by ICU.
std::string encode_as(const std::string& utf8, const char* charset) {
  // ICU calls return at once when the status they are given already holds a failure, so it has to
  // start as success.
  UErrorCode status = U_ZERO_ERROR;
  // Four bytes for each input byte plus some spare room hold the result in the charsets used here;
  // the string is cut to the converted length afterwards.
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Works for ASCII only, where the high byte of each UTF-16 unit is zero. Twenty letters give 40
// bytes.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

TEST(LooksLikeText, ControlByteShareAndZeroBytePatterns) {
  std::string sample(8192, 'a');
  // The control bytes land on offsets 0, 100 and so on up to 8,000, leaving offset 8,100 free for
  // the one that tips the balance. The rule is that a hundred times their count must stay below
  // the sample's size.
  for (int i = 0; i < 81; ++i) sample[static_cast<std::size_t>(i) * 100] = '\x01';
  EXPECT_TRUE(text::looks_like_text(sample)) << "81 control bytes: 8,100 < 8,192";
  sample[8100] = '\x02';
  EXPECT_FALSE(text::looks_like_text(sample)) << "82 control bytes: 8,200 is not below 8,192";

  EXPECT_TRUE(text::looks_like_text(""));
  EXPECT_TRUE(text::looks_like_text("\xFF\xFE"));
  EXPECT_TRUE(text::looks_like_text("\xFE\xFF\x00\x01"));
  // A lone zero byte fits neither UTF-16 pattern, so it marks the sample as binary.
  EXPECT_FALSE(text::looks_like_text(std::string("abc\0def", 7)));
  EXPECT_TRUE(text::looks_like_text(utf16le("abcdefghijklmnopqrst"))) << "40 bytes of UTF-16LE";
  EXPECT_FALSE(text::looks_like_text(utf16le("abcdefghijklmnopqrs"))) << "38 bytes: t is 0";
  // The big-endian pattern puts the zero byte before each letter; 26 letters give 52 bytes, above
  // the 40 that sufficed for little-endian.
  std::string be;
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz")) be += std::string(1, '\0') + c;
  EXPECT_TRUE(text::looks_like_text(be));

  std::string vt(50, 'x');
  // One control byte in 50 is already too many, since 100 is not below 50. If a vertical tab
  // counted as white space, the sample would pass.
  vt[10] = '\x0B';
  EXPECT_FALSE(text::looks_like_text(vt)) << "a vertical tab is a control byte";
  EXPECT_TRUE(text::looks_like_text("tabs\tand\r\nform\ffeeds are text"));
}

TEST(Decode, ByteOrderMarksAndUtf16WithoutMark) {
  EXPECT_EQ(text::decode("\xEF\xBB\xBFhello"), "hello");
  EXPECT_EQ(text::decode("\xEF\xBB\xBF\xFFx"), "\xEF\xBF\xBDx") << "invalid UTF-8 after the mark is replaced";
  // The length is given because the text contains zero bytes, which would otherwise end it early.
  EXPECT_EQ(text::decode(std::string("\xFF\xFE\x41\x00", 4)), "A");
  EXPECT_EQ(text::decode(std::string("\xFE\xFF\x00\x41", 4)), "A");
  // Surrogate pair (U+1F600), then an unpaired high surrogate and a dangling byte.
  EXPECT_EQ(text::decode(std::string("\xFF\xFE\x3D\xD8\x00\xDE\x3D\xD8\x41\x00\x42", 11)),
            "\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "A\xEF\xBF\xBD");
  // A second mark inside the text stays as a character.
  EXPECT_EQ(text::decode(std::string("\xFF\xFE\xFF\xFE\x41\x00", 6)),
            "\xEF\xBB\xBF"
            "A");

  // Without a mark, the byte order has to be told from where the zero bytes fall: second in each
  // pair here, first in the big-endian copy below.
  const std::string ascii = "Plain words in UTF-16 without any byte-order mark at all.";
  EXPECT_EQ(text::decode(utf16le(ascii)), ascii);
  std::string be;
  for (char c : ascii) be += std::string(1, '\0') + c;
  EXPECT_EQ(text::decode(be), ascii);

  // Text that is already valid UTF-8 must come back unchanged and not be guessed as a legacy
  // encoding.
  const std::string utf8 = "已经是 UTF-8 的文本保持原样";
  EXPECT_EQ(text::decode(utf8), utf8);
}

TEST(Decode, LegacyEncodingsGoThroughTheDetector) {
  const std::string chinese =
      "第一章 总则\n为了规范公司的日常管理工作，提高工作效率，根据国家有关法律法规，结合本公司的实际情况，"
      "特制定本制度。本制度适用于公司全体员工，各部门应当认真贯彻执行。\n第二章 "
      "考勤管理\n员工应当按时上下班，"
      "不得迟到早退。因事请假的，应当提前向部门负责人提出书面申请，经批准后方可离开工作岗位。\n";
  const std::string gbk = encode_as(chinese, "GBK");
  // The conversion must really have changed the bytes; otherwise the test would pass without any
  // legacy decoding. The same guard is used for the other charsets.
  ASSERT_NE(gbk, chinese);
  EXPECT_EQ(text::decode(gbk), chinese);

  const std::string japanese =
      "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所で"
      "ニャーニャー泣いていた事だけは記憶している。吾輩はここで始めて人間というものを見た。しかもあとで"
      "聞くとそれは書生という人間中で一番獰悪な種族であったそうだ。\n";
  const std::string sjis = encode_as(japanese, "Shift_JIS");
  ASSERT_NE(sjis, japanese);
  EXPECT_EQ(text::decode(sjis), japanese);

  // A long input is guessed from a sample that starts where the ASCII head ends, and converted whole.
  std::string head;
  while (head.size() < 20000) head += "an ascii line of a build log, long before any other script\n";
  // ASCII has the same bytes in GBK and UTF-8, so both strings can share the head.
  std::string long_gbk = head, long_chinese = head;
  // Both strings grow by the same passage in step, so the expected text matches the encoded one
  // throughout.
  for (int i = 0; i < 40; ++i) long_gbk += gbk, long_chinese += chinese;
  EXPECT_EQ(text::decode(long_gbk), long_chinese);
}

TEST(Decode, LongLegacyTextsOfEachScriptComeBackWhole) {
  // Longer than either sample the detector reads, so the short sample's guess stands only where
  // it is sure; each text comes back exactly.
  struct Case {
    // An ICU converter name, used for encoding only; decode is not told the charset and has to
    // detect it.
    const char* charset;
    std::string text;
  };
  const std::vector<Case> cases{
      {"Big5",
       "為了規範公司的日常管理工作，提高工作效率，根據國家有關法律法規，結合本公司的實際情況，特制定本制度。"
       "本制度適用於公司全體員工，各部門應當認真貫徹執行。員工應當按時上下班，不得遲到早退。\n"},
      {"EUC-KR",
       "대한민국은 민주공화국이다. 대한민국의 주권은 국민에게 있고, 모든 권력은 국민으로부터 나온다. "
       "대한민국의 국민이 되는 요건은 법률로 정한다.\n"},
      {"EUC-JP",
       "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所で"
       "ニャーニャー泣いていた事だけは記憶している。\n"},
      {"windows-1251",
       "Все люди рождаются свободными и равными в своем достоинстве и правах. Они наделены "
       "разумом и совестью и должны поступать в отношении друг друга в духе братства.\n"},
      {"KOI8-R",
       "Каждый человек должен обладать всеми правами и всеми свободами, провозглашенными настоящей "
       "Декларацией, без какого бы то ни было различия.\n"},
      {"ISO-8859-1",
       "Tous les êtres humains naissent libres et égaux en dignité et en droits. Ils sont doués "
       "de raison et de conscience et doivent agir dans un esprit de fraternité.\n"},
      {"ISO-8859-7",
       "Όλοι οι άνθρωποι γεννιούνται ελεύθεροι και ίσοι στην αξιοπρέπεια και τα δικαιώματα. "
       "Είναι προικισμένοι με λογική και συνείδηση.\n"},
  };
  for (const Case& c : cases) {
    // The loop below measures UTF-8 bytes, so the encoded text can be much shorter: a Cyrillic
    // letter takes two bytes in UTF-8 but one in KOI8-R.
    std::string text = "an ascii head line\n";
    while (text.size() < 9000) text += c.text;
    const std::string encoded = encode_as(text, c.charset);
    ASSERT_NE(encoded, text) << c.charset;
    EXPECT_EQ(text::decode(encoded), text) << c.charset;
  }
}

TEST(Decode, AnyBytesGiveWellFormedText) {
  std::string junk;
  // Setting the high bit keeps ASCII out of the input: i = 0 gives 13, stored as 0x8D, and i = 1
  // gives 110, stored as 0xEE.
  for (int i = 0; i < 300; ++i) junk += static_cast<char>((i * 97 + 13) % 256 | 0x80);
  const std::string out = text::decode(junk);
  EXPECT_FALSE(out.empty());
  std::size_t i = 0;
  while (i < out.size()) {
    const auto c = static_cast<unsigned char>(out[i]);
    // The lead byte gives the length of the character: 0xEF, which starts the replacement
    // character, gives 3. Stepping by these lengths must land exactly on the end, so a character
    // cut off at the end fails.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ASSERT_LE(i + n, out.size());
    i += n;
  }
}

TEST(PlainText, HeadingsOnlyForTextPlain) {
  const Content c = text::plain("text/plain", "第一章 总则\n正文。\n第二节 范围\n");
  EXPECT_EQ(c.mime, "text/plain");
  EXPECT_EQ(c.extra, nlohmann::json::object());
  EXPECT_FALSE(c.needs_ocr);
  ASSERT_EQ(c.sections.size(), 2u);
  // The chapter is level 1 and the section after it is level 2, so the chapter's span is not cut
  // there and both run to the end of the text.
  EXPECT_EQ(c.sections[0], (SectionSpan{0, c.text.size(), 1, "第一章 总则"}));
  const auto second = c.text.find("第二节");
  EXPECT_EQ(c.sections[1], (SectionSpan{second, c.text.size(), 2, "第二节 范围"}));

  // The same kind of line that is a heading in text/plain gives no section here: in code or tables
  // it is likely to be data.
  EXPECT_TRUE(text::plain("text/x-python", "1. Introduction\n").sections.empty());
  EXPECT_TRUE(text::plain("text/csv", "第一章 总则\n").sections.empty());
}

TEST(Markdown, HeadingsOutsideFences) {
  const std::string md =
      "# Title #\n#Title\n####### seven\n#\n  # indented\n```\n## Note\n```\n## B ##  \n~~~\n# "
      "hidden\n```\n# still "
      "hidden\n~~~\n# C\r\n";
  const Content c = text::markdown(md);
  // The text is returned unchanged, marks, fences and carriage return included, so section offsets
  // can be looked up in the source.
  EXPECT_EQ(c.text, md);
  EXPECT_EQ(c.mime, "text/markdown");
  // Left out are a hash without a space, seven hashes, a bare hash, an indented one and those
  // inside fences. A backtick line does not close the tilde fence, so "# still hidden" stays
  // hidden. Closing hashes and the carriage return are not part of a title.
  ASSERT_EQ(c.sections.size(), 3u);
  EXPECT_EQ(c.sections[0].title, "Title");
  EXPECT_EQ(c.sections[1].title, "B");
  EXPECT_EQ(c.sections[1].level, 2);
  EXPECT_EQ(c.sections[1].start, md.find("## B"));
  EXPECT_EQ(c.sections[2].title, "C");

  const Content unclosed = text::markdown("# A\n```\n# B\n");
  // A fence that is not closed runs to the end of the text and hides B.
  ASSERT_EQ(unclosed.sections.size(), 1u);
}

TEST(Markdown, SpansEndAtTheNextHeadingOfSameOrHigherLevel) {
  const std::string md = "# A\ntext\n## B\nmore\n# C\nend\n";
  const Content c = text::markdown(md);
  const auto c_start = md.find("# C");
  ASSERT_EQ(c.sections.size(), 3u);
  // A starts at 0, B at 9 and C at 19. B is deeper than A and does not end it; C, being level 1,
  // ends both at 19.
  EXPECT_EQ(c.sections[0], (SectionSpan{0, c_start, 1, "A"}));
  EXPECT_EQ(c.sections[1], (SectionSpan{md.find("## B"), c_start, 2, "B"}));
  EXPECT_EQ(c.sections[2], (SectionSpan{c_start, md.size(), 1, "C"}));
}
