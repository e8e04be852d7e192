// Mail messages: body text, headers as extra facts, attachments.
#include "tavo_core/extract/mail.hpp"

#include <gtest/gtest.h>

using namespace tavo_core::extract;

namespace {

// Unwraps a result that should hold content. EXPECT is used because ASSERT cannot return from a
// function with a value; after a failure the test goes on with an empty Content. The streamed
// r.error() is evaluated only when the check fails, so it is not called on a success.
Content ok(const ExtractResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(Content{});
}

}  // namespace

TEST(Eml, PlainMessageWithHeaders) {
  const auto c =
      ok(mail::eml("From: Ann Lee <ann@example.com>\r\n"
                   "To: bob@example.com, \"Carol\" <carol@example.com>\r\n"
                   "Subject: Quarterly numbers\r\n"
                   "Date: Fri, 05 Jan 2024 10:00:00 +0800\r\n"
                   "\r\n"
                   "Hello Bob,\r\nthe numbers are in.\r\n"));
  // The body keeps its CRLF line ends; they are not turned into plain line feeds.
  EXPECT_EQ(c.text, "Hello Bob,\r\nthe numbers are in.\r\n");
  EXPECT_EQ(c.mime, "message/rfc822");
  EXPECT_TRUE(c.sections.empty());
  EXPECT_FALSE(c.needs_ocr);
  // Comparing the whole object also catches a key too many or too few. The quotes around Carol are
  // dropped, and the date becomes ISO 8601 with the sender's offset kept, not converted to UTC.
  EXPECT_EQ(c.extra, (nlohmann::json{{"subject", "Quarterly numbers"},
                                     {"from", "Ann Lee <ann@example.com>"},
                                     {"to", "bob@example.com, Carol <carol@example.com>"},
                                     {"date", "2024-01-05T10:00:00+08:00"},
                                     {"attachments", nlohmann::json::array()}}));
}

TEST(Eml, MissingHeadersGiveEmptyValues) {
  const auto c = ok(mail::eml("X-Note: nothing useful\n\nbody\n"));
  EXPECT_EQ(c.text, "body\n");
  // Absent headers still have their keys, with empty values, and are no error.
  EXPECT_EQ(c.extra, (nlohmann::json{{"subject", ""},
                                     {"from", ""},
                                     {"to", ""},
                                     {"date", ""},
                                     {"attachments", nlohmann::json::array()}}));
  // A zero offset is written as Z; a name without an address is the name alone.
  const auto z = ok(mail::eml("Date: Mon, 1 Jul 2024 08:30:05 +0000\nTo: undisclosed-recipients:;\n\nx\n"));
  // The one-digit day "1 Jul" is padded to 07-01.
  EXPECT_EQ(z.extra["date"], "2024-07-01T08:30:05Z");
}

TEST(Eml, EncodedHeadersInChineseCharsets) {
  // 「季度报告」 in GB2312 (base64) and 「张三」 in UTF-8 (quoted-printable); a raw GBK subject line.
  const auto c =
      ok(mail::eml("Subject: =?GB2312?B?vL62yLGouOY=?=\n"
                   "From: =?UTF-8?Q?=E5=BC=A0=E4=B8=89?= <zhang@example.cn>\n"
                   "Content-Type: text/plain; charset=GB2312\n"
                   "Content-Transfer-Encoding: base64\n"
                   "\n"
                   "xOO6w6Os1eLKx9X9zsShow==\n"));
  EXPECT_EQ(c.extra["subject"], "季度报告");
  EXPECT_EQ(c.extra["from"], "张三 <zhang@example.cn>");
  // The text has no line end, because the line break after the base64 block belongs to the
  // encoding and not to the content.
  EXPECT_EQ(c.text, "你好，这是正文。");
  // These subject bytes are neither an encoded word nor labelled with a charset, so the charset
  // has to be worked out from the bytes themselves.
  const auto raw = ok(mail::eml("Subject: \xC4\xE3\xBA\xC3\n\nx\n"));
  EXPECT_EQ(raw.extra["subject"], "你好");
}

TEST(Eml, HtmlOnlyBodyIsConvertedAndAttachmentsListed) {
  const auto c = ok(mail::eml(
      "Subject: Report\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\n"
      "\n"
      "--b1\n"
      "Content-Type: text/html; charset=utf-8\n"
      "\n"
      "<html><head><title>t</title><style>p{color:red}</style></head><body>"
      "<p>Hello &amp; welcome</p><p>Line&nbsp;two<br>three &#20013;</p><script>x()</script></body></html>\n"
      "--b1\n"
      "Content-Type: application/pdf; name=\"by-type.pdf\"\n"
      "Content-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "JVBERi0=\n"
      "--b1\n"
      "Content-Type: image/png\n"
      "Content-Disposition: attachment; filename=\"=?UTF-8?B?5Zu+54mHLnBuZw==?=\"\n"
      "\n"
      "png\n"
      "--b1\n"
      "Content-Type: application/octet-stream\n"
      "\n"
      "nameless\n"
      "--b1\n"
      "Content-Type: text/plain; name=\"notes.txt\"\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\n"
      "\n"
      "attached text is not the body\n"
      "--b1--\n"));
  // Title, style and script contents are left out. A new paragraph gives a blank line, while <br>
  // gives a single line break.
  EXPECT_EQ(c.text, "Hello & welcome\n\nLine two\nthree 中\n");
  // The first name comes from the Content-Type, since its disposition has no filename; the second
  // is decoded from an encoded word. The part without a name is not listed, and notes.txt counts
  // as an attachment although it is plain text and the body is only HTML.
  EXPECT_EQ(c.extra["attachments"], (nlohmann::json{"by-type.pdf", "图片.png", "notes.txt"}));
}

TEST(Eml, AlternativePrefersPlainText) {
  const auto c =
      ok(mail::eml("Content-Type: multipart/alternative; boundary=x\n\n"
                   "--x\nContent-Type: text/html\n\n<p>html version</p>\n"
                   "--x\nContent-Type: text/plain\n\nplain version\n"
                   "--x--\n"));
  // The HTML part comes first, so taking the first text part would give the wrong version. The
  // line break before a boundary belongs to the boundary, hence no "\n" at the end.
  EXPECT_EQ(c.text, "plain version");
}

TEST(Eml, WhatTheParserCannotMakeAMessageOfIsCorrupt) {
  // Empty input is an error, unlike a message that merely lacks the usual headers.
  const auto r = mail::eml("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件损坏：无法解析邮件");
}
