// Mail: the bytes straight to the extractor.
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "tavo_core/extract/mail.hpp"

using namespace tavo_core::extract;

// Passes the input as a view with an explicit length, so zero bytes inside it reach the parser.
// The result is dropped because a refusal is as good as content here; a run fails only by a crash,
// an uncaught exception or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)mail::eml(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

namespace tavo_fuzz {

// The first message covers CRLF lines, an encoded subject and an address group; the second uses
// bare LF and nests an alternative part, an attachment and an inner message, so mutations start
// from deep structure.
std::vector<std::string> seeds() {
  return {
      "From: Ann <ann@example.com>\r\nTo: a@b.c, \"Bo\" <bo@b.c>, grp: x@y.z;\r\nSubject: "
      "=?GB2312?B?vL62yLGouOY=?=\r\n"
      "Date: Fri, 05 Jan 2024 10:00:00 +0800\r\n\r\nbody\r\n",
      "Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
      "Content-Type: multipart/alternative; boundary=b2\n\n--b2\nContent-Type: text/html; charset=gbk\n"
      "Content-Transfer-Encoding: "
      "quoted-printable\n\n<p>a=C4=E3&amp;&#x4E2D;<br><script>x</script></p>\n--b2--\n"
      "--b1\nContent-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: attachment; "
      "filename*=UTF-8''%E5%9B%BE.pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--b1\nContent-Type: message/rfc822\n\nSubject: "
      "inner\n\ninner body\n--b1--\n",
  };
}

// Tokens are inserted whole at random offsets. "--b1" matches the boundary of the second seed, so
// one insertion can open or close a part there.
std::vector<std::string> dictionary() {
  return {"\r\n\r\n",
          "\n\n",
          "Content-Type: multipart/mixed; boundary=b1\n",
          "--b1\n",
          "--b1--\n",
          "Content-Type: text/html; charset=",
          "utf-16",
          "Content-Transfer-Encoding: base64\n",
          "Content-Transfer-Encoding: quoted-printable\n",
          "=?UTF-8?B?",
          "=?GB2312?Q?",
          "?=",
          "Content-Disposition: attachment; filename=",
          "filename*0*=",
          "Date: ",
          "+9999",
          "<",
          ">",
          "&#",
          "&nbsp;",
          "<br>",
          "<style>",
          "</style>",
          "=\n",
          "=C4",
          "message/rfc822",
          "multipart/alternative",
          "From: \"x\" <>, ;:",
          "To: g: a@b, c@d;;"};
}

}  // namespace tavo_fuzz
