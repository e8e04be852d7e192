/*
 * Builds Office documents and PDFs in memory and returns their bytes as strings. The Office
 * builders collect pairs of member name and XML, tie the parts together through relationship ids,
 * and pass the list to zip(). The PDF builder writes numbered objects itself, notes their byte
 * offsets for the cross-reference table and can encrypt page contents with the MD5 and RC4
 * helpers. Caller text goes into the XML and PDF syntax unescaped, so it must already be valid
 * there, and may carry markup.
 */
#include "doc_fixtures.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <stdexcept>

namespace tavo_test::docs {

std::string zip(const Members& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open_from_source");
  // zip_close and zip_discard release the archive's reference to the source. This extra one keeps
  // `src` alive so the finished bytes can be read back, and it is why each later exit frees `src`.
  zip_source_keep(src);
  for (const auto& [name, data] : members) {
    // libzip copies nothing until zip_close, so the buffers of `members` stay in use till then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t index = s == nullptr ? -1 : zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Copied first, because the message belongs to `z` and is gone after zip_discard.
      const std::string why = zip_strerror(z);
      // Only a successful zip_file_add takes over the source; after a failure it is still ours to
      // free.
      if (s != nullptr) zip_source_free(s);
      zip_discard(z);
      zip_source_free(src);
      throw std::runtime_error(why);
    }
    // The fastest level: some fixtures are hundreds of megabytes of zeros.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    zip_source_free(src);
    throw std::runtime_error("zip_close");
  }
  std::string out;
  // The archive is written into `src` by zip_close, so reading can only start here.
  zip_source_open(src);
  char buf[8192];
  for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

namespace {
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr const char* kS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Type is the same dummy value for each entry, so a reader has to go by the id or the target.
// Targets are relative to the folder of the part that owns the relationships.
std::string rels(const std::vector<std::pair<std::string, std::string>>& id_targets) {
  std::string out = fmt::format(R"({}<Relationships xmlns="{}">)", kDecl, kRel);
  for (const auto& [id, target] : id_targets) {
    out += fmt::format(R"(<Relationship Id="{}" Type="x" Target="{}"/>)", id, target);
  }
  return out + "</Relationships>";
}
}  // namespace

// An empty style leaves out the paragraph properties altogether. xml:space="preserve" keeps
// leading and trailing spaces of `text` significant.
std::string w_para(const std::string& text, const std::string& style) {
  std::string ppr = style.empty() ? "" : fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", style);
  return fmt::format(R"(<w:p>{}<w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", ppr, text);
}

std::string docx(const std::string& body) {
  return zip({{"[Content_Types].xml", "<Types/>"},
              {"word/document.xml",
               fmt::format(R"({}<w:document xmlns:w="{}" xmlns:r="{}"><w:body>{}</w:body></w:document>)",
                           kDecl, kW, kR, body)}});
}

std::string pptx(const std::vector<Slide>& slides) {
  Members m{{"[Content_Types].xml", "<Types/>"}};
  std::string ids;
  std::vector<std::pair<std::string, std::string>> pres_rels;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto n = i + 1;
    // Slide ids start at 256, the lowest value PresentationML allows: slide 1 gets 256, slide 2
    // gets 257.
    ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n);
    // The slide stays in the id list but gets neither a relationship nor a part, leaving a
    // dangling rId. Numbers come from the position, so the slides after it keep theirs: with the
    // second one skipped, the third is still rId3 and slide3.xml.
    if (slides[i].listed_without_relationship) continue;
    pres_rels.emplace_back(fmt::format("rId{}", n), fmt::format("slides/slide{}.xml", n));
    std::string paras;
    for (const auto& p : slides[i].paragraphs) paras += fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", p);
    m.emplace_back(
        fmt::format("ppt/slides/slide{}.xml", n),
        fmt::format(
            R"({}<p:sld xmlns:a="{}" xmlns:p="{}"><p:cSld><p:spTree><p:sp><p:txBody>{}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>)",
            kDecl, kA, kP, paras));
    // The notes are reached through the slide's own relationships, as rId2. The layout under rId1
    // comes first and names a part that is not in the archive, so a reader cannot just take the
    // first target.
    if (!slides[i].notes.empty()) {
      m.emplace_back(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n),
                     rels({{"rId1", "../slideLayouts/slideLayout1.xml"},
                           {"rId2", fmt::format("../notesSlides/notesSlide{}.xml", n)}}));
      m.emplace_back(
          fmt::format("ppt/notesSlides/notesSlide{}.xml", n),
          fmt::format(
              R"({}<p:notes xmlns:a="{}" xmlns:p="{}"><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:notes>)",
              kDecl, kA, kP, slides[i].notes));
    }
  }
  m.emplace_back(
      "ppt/presentation.xml",
      fmt::format(
          R"({}<p:presentation xmlns:p="{}" xmlns:r="{}"><p:sldIdLst>{}</p:sldIdLst></p:presentation>)",
          kDecl, kP, kR, ids));
  m.emplace_back("ppt/_rels/presentation.xml.rels", rels(pres_rels));
  return zip(m);
}

// `sheet_data` is the raw XML of the rows. A cell refers to a shared string by its zero-based
// position in `shared`; with an empty list the part is left out.
std::string xlsx(const std::vector<Sheet>& sheets, const std::vector<std::string>& shared) {
  Members m{{"[Content_Types].xml", "<Types/>"}};
  std::string list;
  std::vector<std::pair<std::string, std::string>> wb_rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto n = i + 1;
    list += fmt::format(R"(<sheet name="{}" sheetId="{}"{} r:id="rId{}"/>)", sheets[i].name, n,
                        sheets[i].hidden ? R"( state="hidden")" : "", n);
    wb_rels.emplace_back(fmt::format("rId{}", n), fmt::format("worksheets/sheet{}.xml", n));
    m.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n),
                   fmt::format(R"({}<worksheet xmlns="{}"><sheetData>{}</sheetData></worksheet>)", kDecl, kS,
                               sheets[i].sheet_data));
  }
  m.emplace_back("xl/workbook.xml",
                 fmt::format(R"({}<workbook xmlns="{}" xmlns:r="{}"><sheets>{}</sheets></workbook>)", kDecl,
                             kS, kR, list));
  m.emplace_back("xl/_rels/workbook.xml.rels", rels(wb_rels));
  if (!shared.empty()) {
    std::string si;
    for (const auto& s : shared) si += fmt::format("<si><t>{}</t></si>", s);
    m.emplace_back("xl/sharedStrings.xml", fmt::format(R"({}<sst xmlns="{}">{}</sst>)", kDecl, kS, si));
  }
  return zip(m);
}

// --- PDF -------------------------------------------------------------------------------------

namespace {

std::array<unsigned char, 16> md5(const std::string& data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// RC4 is its own inverse, so the same call encrypts and decrypts, and the output is as long as the
// input. The key must not be empty, because its size is the divisor in the key schedule.
std::string rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(out[k] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// The length is given because the bytes include zeros: built from the bare literal, the string
// would end after 9 bytes.
const std::string kPad(
    "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C"
    "\xA9\xFE"
    "\x64\x53\x69\x7A",
    32);

// Gives exactly 32 bytes: "owner" is followed by the first 27 bytes of kPad, an empty password
// yields kPad itself, and a longer one is cut.
std::string padded(const std::string& pw) {
  return (pw + kPad).substr(0, 32);
}

std::string hex(const std::string& s) {
  std::string out;
  // Reading the bytes as unsigned keeps those above 0x7F at two digits instead of a negative
  // number.
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

}  // namespace

std::string pdf(const std::vector<PdfPage>& pages, const PdfOptions& options) {
  // Objects: 1 catalog, 2 page tree, 3 font, then per page: page, contents.
  const std::string id(16, '\x42');
  const int permissions = -4;
  std::string key;  // file key (RC4 40-bit, revision 2)
  std::string o_entry, u_entry;
  // Order matters here: the owner entry goes into the hash for the file key, and the key then
  // encrypts kPad to form the user entry. The permissions enter the hash as four bytes, lowest
  // first, so -4 is FC FF FF FF. A reader repeats these steps from the /O, /P and /ID written
  // below, so the values must match.
  if (options.encrypt) {
    const auto owner = md5(padded("owner"));
    o_entry = rc4(std::string(reinterpret_cast<const char*>(owner.data()), 5), padded(options.user_password));
    std::string p(4, '\0');
    for (int i = 0; i < 4; ++i)
      p[i] = static_cast<char>((static_cast<unsigned>(permissions) >> (8 * i)) & 0xFF);
    const auto k = md5(padded(options.user_password) + o_entry + p + id);
    key.assign(reinterpret_cast<const char*>(k.data()), 5);
    u_entry = rc4(key, kPad);
  }
  // Each object has its own key: the 5-byte file key, three bytes of object number, lowest first,
  // and two zero bytes for generation 0. Object 5 adds 05 00 00 00 00. The first 10 bytes of the
  // MD5 of these 10 bytes are the RC4 key.
  auto encrypt_for = [&](int obj, const std::string& data) {
    if (!options.encrypt) return data;
    std::string k = key;
    k += static_cast<char>(obj & 0xFF);
    k += static_cast<char>((obj >> 8) & 0xFF);
    k += static_cast<char>((obj >> 16) & 0xFF);
    k += std::string(2, '\0');
    const auto h = md5(k);
    return rc4(std::string(reinterpret_cast<const char*>(h.data()), 10), data);
  };

  std::vector<std::string> objects;  // body of object i+1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 4 + 2i and its contents the next one: page 0 uses 4 and 5, page 1 uses 6 and
  // 7. The loop below must push them in that order, since an object's number is its index plus
  // one.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int page_obj = static_cast<int>(4 + 2 * i);
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                    ">> >> /Contents {} 0 R >>",
                    page_obj + 1));
    std::string content;
    // An inline 4 by 4 image with 8-bit grey samples, hence exactly 16 bytes of data, scaled to
    // 200 by 200 points. q and Q keep that scaling from affecting the text after it.
    if (pages[i].image) {
      content += "q 200 0 0 200 100 400 cm BI /W 4 /H 4 /BPC 8 /CS /G ID ";
      content += std::string(16, '\x80');
      content += " EI Q\n";
    }
    // Baselines start at 720 on a page 792 points high and go down by 16, so the 46th line sits at
    // 0 and further ones fall below the page.
    int y = 720;
    for (const auto& line : pages[i].lines) {
      content += fmt::format("BT /F1 12 Tf 72 {} Td ({}) Tj ET\n", y, line);
      y -= 16;
    }
    // Encrypted under the number of the contents object, not of the page. /Length counts the
    // encrypted bytes and leaves out the line break before "endstream".
    const std::string stream = encrypt_for(page_obj + 1, content);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n", stream.size()) + stream + "\nendstream");
  }
  if (options.encrypt) {
    objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P {} >>", hex(o_entry),
                                  hex(u_entry), permissions));
  }

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken just before "N 0 obj" is written, because the table must point at that number. The
    // header is 15 bytes, so object 1 is at offset 15.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, which is why a space stands before the line break. The
  // count above is one more than the objects, for the free entry of object 0.
  for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out +=
      fmt::format("trailer\n<< /Size {} /Root 1 0 R /ID [<{}> <{}>]", objects.size() + 1, hex(id), hex(id));
  // The encryption dictionary was pushed last, so its number equals the object count: 8 for a file
  // of two pages.
  if (options.encrypt) out += fmt::format(" /Encrypt {} 0 R", objects.size());
  out += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

}  // namespace tavo_test::docs
