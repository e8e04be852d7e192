// Routing by bytes and extension, and extract_file on real files.
#include "tavo_core/extract/route.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tavo_core/extract/extractor.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_core::extract;
using namespace std::string_literals;

namespace {

// Binary mode keeps the bytes exactly as given. The stream is a temporary, destroyed at the end of
// the statement, so the file is flushed and closed before a test reads it.
void put(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A ZIP local-file header naming one member.
std::string zip_with_member(std::string_view name) {
  // The length is passed because the header holds zero bytes; without it the string would end at
  // the first one. These 26 bytes are the part of the header before the name length.
  std::string z(
      "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
      26);
  // The name length is two bytes, low byte first, with the high byte fixed at zero, so names must
  // stay under 256 bytes. For "xl/workbook.xml" the pair is 15, 0.
  z += static_cast<char>(name.size());
  z += '\0';
  // The extra-field length is zero, so the name follows directly. The s suffix keeps both zero
  // bytes; a plain literal would append nothing.
  z += "\x00\x00"s;
  z += name;
  z += "payload";
  return z;
}

// The explicit length of 33 covers the 8-byte signature and the 25-byte IHDR chunk, whose zero
// bytes would otherwise cut the string short.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00\x90\x91h6", 33);

// Each outcome becomes a string, so a failed comparison prints what happened: content, the refused
// type, or the message of a different error.
std::string unsupported_mime(const ExtractResult& r) {
  if (r) return "(content)";
  if (auto* u = r.error().as<ExtractError::UnsupportedType>()) return u->mime;
  return r.error().message();
}

}  // namespace

using namespace std::string_literals;

TEST(Route, ExtensionOfFileNames) {
  EXPECT_EQ(file_extension("README.MD"), "md");
  EXPECT_EQ(file_extension("a.tar.GZ"), "gz");
  EXPECT_EQ(file_extension("Makefile"), std::nullopt);
  // A name whose only dot comes first has no extension, the same answer as for a name without a
  // dot.
  EXPECT_EQ(file_extension(".bashrc"), std::nullopt);
  // An extension that is not valid UTF-8 counts as none.
  EXPECT_EQ(file_extension("x.\xFF"), std::nullopt);
  EXPECT_EQ(file_extension("x.Ä"), "Ä") << "only ASCII letters are lower-cased";
}

TEST(Route, BytesBeforeNames) {
  const auto route = [](std::string_view head, std::optional<std::string> ext) {
    return detect(head, ext).value().route;
  };
  EXPECT_EQ(route("%PDF-1.7\n", "txt"), Route::Pdf);
  // Among office archives the extension outranks the member name, so the workbook inside does not
  // change the route.
  EXPECT_EQ(route(zip_with_member("xl/workbook.xml"), "docx"), Route::Word) << "a.docx holding a workbook";
  // This member does not tell the kind of document, so the extension has to decide.
  EXPECT_EQ(route(zip_with_member("[Content_Types].xml"), "xlsx"), Route::Spreadsheet);
  // An archive extension that is not an office one, or no extension at all, leaves the choice to
  // the member's leading folder: ppt, word or xl.
  EXPECT_EQ(route(zip_with_member("ppt/presentation.xml"), "zip"), Route::Presentation);
  EXPECT_EQ(route(zip_with_member("word/document.xml"), std::nullopt), Route::Word);
  EXPECT_EQ(route(zip_with_member("xl/styles.xml"), "bin"), Route::Spreadsheet);
  EXPECT_EQ(route("Subject: hi\n\nbody", "eml"), Route::Mail);
  EXPECT_EQ(route("# x", "markdown"), Route::Markdown);
  EXPECT_EQ(route("no pdf marker", "pdf"), Route::PlainText) << "PDF is known by its bytes only";

  // Source code and JSON share the plain text route; the extension shows only in the MIME type.
  const auto c = detect("fn main() {}", "rs").value();
  EXPECT_EQ(c, (Detected{Route::PlainText, "text/x-rust"}));
  EXPECT_EQ(detect("{}", "json").value().mime, "application/json");
}

TEST(Route, RefusedTypes) {
  const auto refused = [](std::string_view head, std::optional<std::string> ext) {
    const auto d = detect(head, ext);
    // This stands for a detection that was not refused and matches no expected type, so an
    // unexpected route shows up in the comparison.
    if (d) return "(routed)"s;
    EXPECT_TRUE(d.error().is<ExtractError::UnsupportedType>());
    return d.error().as<ExtractError::UnsupportedType>()->mime;
  };
  // An archive without an office member is refused under the archive's own type.
  EXPECT_EQ(refused(zip_with_member("data/file.txt"), "zip"), "application/zip");
  // The 8-byte signature is padded with 504 zero bytes to 512, the size of an OLE header. Both
  // legacy extensions below get the container's type, not a Word or Excel one.
  const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(504, '\0'));
  EXPECT_EQ(refused(ole, "doc"), "application/x-ole-storage");
  EXPECT_EQ(refused(ole, "xls"), "application/x-ole-storage");
  EXPECT_EQ(refused(kPng, "txt"), "image/png");
  // The bytes are ordinary text, so here the extension alone causes the refusal and also supplies
  // the type name: "exe" gives application/x-exe.
  EXPECT_EQ(refused("hello", "exe"), "application/x-exe");
  EXPECT_EQ(refused("hello", "sqlite"), "application/x-sqlite");
  // Control bytes rule out text, and with no extension to name a type the generic binary type is
  // the answer.
  EXPECT_EQ(refused(std::string("\x01\x02\x03\x00\x00\x05\x06\x07\x08", 9), std::nullopt),
            "application/octet-stream");
  EXPECT_EQ(refused("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s + std::string(20, 'x'), "txt"),
            "application/gzip");

  // This test binary's own first bytes: an ELF executable, refused with the sniffer's type.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string elf(8192, '\0');
  self.read(elf.data(), static_cast<std::streamsize>(elf.size()));
  const std::string mime = refused(elf, std::nullopt);
  // Only the prefix is compared because libmagic names ELF files differently depending on how they
  // were linked, for example as a position-independent executable.
  EXPECT_TRUE(mime.starts_with("application/x-")) << mime;
  // This must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(sniff(elf));
  EXPECT_EQ(sniff(elf)->category, SniffCategory::Application);
}

TEST(Route, SnifferAnswersOnlyForWhitelistedCategories) {
  EXPECT_FALSE(sniff("just some words\n")) << "libmagic's text guess does not count";
  EXPECT_FALSE(sniff("#!/bin/sh\necho hi\n"));
  EXPECT_FALSE(sniff("<?xml version=\"1.0\"?><a/>"));
  EXPECT_FALSE(sniff("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")) << "clean text never reaches libmagic";
  ASSERT_TRUE(sniff(kPng));
  EXPECT_EQ(sniff(kPng)->category, SniffCategory::Image);
}

TEST(ExtractFile, TextFilesAndEdgeCases) {
  tavo_test::TempDir dir;
  put(dir / "notes.txt", "");
  put(dir / "noext", "");
  put(dir / "README.MD", "# Hello\nworld\n");
  put(dir / "Makefile", "all:\n\tcc main.c\n");
  // This file and main.py start with the same heading line. The first is routed as plain text,
  // because its bytes lack the PDF marker, and gets a section; the second is source code and gets
  // none.
  put(dir / "scan.pdf", "1. Introduction\nnot a pdf\n");
  put(dir / "main.py", "1. Introduction\n");

  const ExtractLimits limits;
  const auto notes = extract_file(dir / "notes.txt", limits);
  ASSERT_TRUE(notes) << notes.error().message();
  // An empty file is a success with empty text, no sections and an empty JSON object, not an
  // error. The file without an extension gets the same MIME type.
  EXPECT_EQ(*notes, (Content{"", {}, "text/plain", nlohmann::json::object(), false}));
  EXPECT_EQ(extract_file(dir / "noext", limits).value().mime, "text/plain");

  const auto readme = extract_file(dir / "README.MD", limits).value();
  EXPECT_EQ(readme.mime, "text/markdown");
  ASSERT_EQ(readme.sections.size(), 1u);
  EXPECT_EQ(readme.sections[0].title, "Hello");

  EXPECT_EQ(extract_file(dir / "Makefile", limits).value().text, "all:\n\tcc main.c\n");
  const auto scan = extract_file(dir / "scan.pdf", limits).value();
  EXPECT_EQ(scan.mime, "text/plain");
  EXPECT_EQ(scan.sections.size(), 1u);
  EXPECT_TRUE(extract_file(dir / "main.py", limits).value().sections.empty())
      << "no headings for source code";
}

TEST(ExtractFile, RefusalsComeBeforeTheSizeTest) {
  tavo_test::TempDir dir;
  // At 100,033 bytes the file is also far over the limit of 1,000. Getting image/png instead of a
  // size error shows that the type is judged first.
  put(dir / "photo.txt", kPng + std::string(100'000, '\0'));
  ExtractLimits limits;
  limits.max_bytes = 1000;
  EXPECT_EQ(unsupported_mime(extract_file(dir / "photo.txt", limits)), "image/png");
}

TEST(ExtractFile, SizeLimitIsInclusive) {
  tavo_test::TempDir dir;
  ExtractLimits limits;
  limits.max_bytes = 65'536;
  put(dir / "exact.txt", std::string(65'536, 'a'));
  put(dir / "over.txt", std::string(65'537, 'a'));
  const auto exact = extract_file(dir / "exact.txt", limits);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text.size(), 65'536u);
  const auto over = extract_file(dir / "over.txt", limits);
  ASSERT_FALSE(over);
  // The error carries the actual size first and the limit second, and the message prints them in
  // that order.
  EXPECT_EQ(over.error(), ExtractError(ExtractError::TooLarge{65'537, 65'536}));
  EXPECT_EQ(over.error().message(), "文件过大：65537 字节，上限 65536");
}

TEST(ExtractFile, SymbolicLinksAreNotFollowed) {
  tavo_test::TempDir dir;
  put(dir / "real.txt", "secret");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  const auto r = extract_file(dir / "link.txt", ExtractLimits{});
  ASSERT_FALSE(r);
  // The error kind is asserted first because as() gives a pointer that the next line dereferences.
  ASSERT_TRUE(r.error().is<ExtractError::Io>());
  // The link's target is readable text, so the refusal comes from the link itself, reported as the
  // system's symbolic link error rather than as a type or size problem.
  EXPECT_EQ(r.error().as<ExtractError::Io>()->code, std::errc::too_many_symbolic_link_levels);

  const auto missing = extract_file(dir / "missing.txt", ExtractLimits{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as<ExtractError::Io>()->code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");
}

TEST(ExtractError, DisplayTexts) {
  EXPECT_EQ(ExtractError(ExtractError::Encrypted{}).message(), "文档已加密");
  EXPECT_EQ(ExtractError::corrupt("坏了").message(), "文件损坏：坏了");
  EXPECT_EQ(ExtractError::unsupported("image/png").message(), "不支持的类型：image/png");
  EXPECT_EQ(ExtractError(ExtractError::TimedOut{}).message(), "抽取超时");
  EXPECT_EQ(ExtractError::crashed("SIGSEGV").message(), "抽取器崩溃：SIGSEGV");
  // Formatting an error through fmt gives the same kind of text as message(): the "io: " prefix
  // and then the system's description.
  EXPECT_EQ(fmt::format("{}", ExtractError::io(std::make_error_code(std::errc::permission_denied))),
            "io: Permission denied");
}
