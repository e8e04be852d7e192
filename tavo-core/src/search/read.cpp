/*
 * Serves two reads over the item index: the listing of a folder on disk, and one item's content at
 * a requested level. An item read looks up the id, then, if its URI maps to a path, tests that
 * path against the policy and the disk. Only after that does it load stored chunks and sections,
 * so a denied or vanished file yields no text. A plain folder is handed to the folder listing,
 * which applies the policy to each entry. Outlines, sections and pages are built from the stored
 * chunks, not by reopening the file.
 */
#include "tavo_core/search/read.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "search/text.hpp"
#include "tavo_core/model/kind.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/rules/package.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::search::read {

namespace {

constexpr std::size_t kListingMax = 200;
constexpr std::size_t kOutlineBytes = 2000;

template <typename T>
std::unexpected<ReadError> fail(T e) {
  return std::unexpected(ReadError(std::move(e)));
}

// One to six '#' must be followed by a space: "## Setup" is a heading, while "#tag", a bare "##"
// and seven '#' are not.
bool is_heading(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n >= 1 && n <= 6 && n < line.size() && line[n] == ' ';
}

// The returned views point into `text`, which must outlive them.
std::vector<std::string_view> nonempty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white(line);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Pages of whole chunks: a page ends after the chunk that brings it to `page_bytes`.
std::vector<std::pair<std::size_t, std::size_t>> pages_of(const std::vector<model::Chunk>& chunks,
                                                          std::size_t bytes) {
  // With `bytes` 1000 and chunks of 400, 700 and 300 bytes, the total reaches 1100 at the second
  // chunk, giving the half-open index ranges [0, 2) and [2, 3). If `bytes` is 0, each chunk is a
  // page of its own.
  std::vector<std::pair<std::size_t, std::size_t>> pages;
  std::size_t from = 0, total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    total += chunks[i].text.size();
    if (total >= bytes) {
      pages.emplace_back(from, i + 1);
      from = i + 1;
      total = 0;
    }
  }
  if (from < chunks.size()) pages.emplace_back(from, chunks.size());
  return pages;
}

// Selects by `seq`, not by position in the vector, and `to` is exclusive.
std::string concat(const std::vector<model::Chunk>& chunks, std::uint32_t from, std::uint32_t to) {
  std::string out;
  for (const auto& c : chunks)
    if (c.seq >= from && c.seq < to) out += c.text;
  return out;
}

}  // namespace

// Picks one line, then copies it up to and including its first sentence mark, or 120 code points.
// Returns an empty string when the text holds nothing but blank lines and headings.
std::string first_sentence(std::string_view text, std::string_view title) {
  const auto lines = nonempty_lines(text);
  if (lines.empty()) return {};
  const std::string_view t = text::trim_white(title);
  std::string_view first = lines.front();
  std::string_view r = first;
  while (!r.empty() && r.front() == '#') r.remove_prefix(1);
  r = text::trim_white(r);
  std::optional<std::string_view> chosen;
  // A first line that is a heading or repeats the title would tell the reader nothing new, so the
  // next line that is not a heading is taken instead.
  if (r == t || first.ends_with(t) || is_heading(first)) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (!is_heading(lines[i])) {
        chosen = lines[i];
        break;
      }
  } else {
    chosen = first;
  }
  if (!chosen) return {};
  std::string out;
  std::size_t i = 0, count = 0;
  const std::string_view s = *chosen;
  while (i < s.size() && count < 120) {
    const std::size_t start = i;
    const char32_t c = tavo_platform::utf8::next_code_point(s, i);
    out.append(s.substr(start, i - start));
    ++count;
    if (c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？') break;
    // A full stop counts only once more than 20 bytes are copied, so an early abbreviation does
    // not end the sentence: "No. 5 covers the budget." passes "No." at 3 bytes and stops at 24.
    if (c == U'.' && out.size() > 20) break;
  }
  return out;
}

// Walks one level of the directory, filters and sorts what it finds, then looks up index ids for
// the entries it returns. Disk trouble shortens the listing; store errors fail the call.
std::expected<Listing, StoreError> list_folder(const Store& store, std::int64_t source_id,
                                               const std::filesystem::path& path, const ReadPolicy& policy) {
  struct Entry {
    std::string name;
    std::filesystem::path path;
    bool folder;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  // A folder that cannot be opened gives an empty listing, not an error.
  if (ec) return Listing{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    std::string name = tavo_platform::utf8::to_lossy(p.filename().native());
    if (name.starts_with('.')) continue;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither a directory nor a regular file
    // here and is dropped by the type test below.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) continue;
    if (policy.exclude && (dir ? policy.exclude->is_excluded_dir(p) : policy.exclude->is_excluded_file(p)))
      continue;
    if (policy.sensitive.denies(p)) continue;
    std::uint64_t size = 0;
    bool folder = dir;
    if (!dir) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (tavo_platform::rules::is_package_path(p)) {
      // A package is a directory on disk but is listed as a single file: its size is measured on
      // disk and its kind comes from its path.
      size = tavo_platform::dir_size(p);
      folder = false;
    } else {
      // An ordinary folder takes its size from the index, which spares a walk of the whole tree
      // below it.
      auto under = store.size_under(model::file_uri(p.native()));
      if (!under) return std::unexpected(std::move(under.error()));
      size = under->first;
    }
    entries.push_back({std::move(name), p, folder, size});
  }
  std::vector<std::string> keys;
  // Indices are sorted rather than entries, with each name lower-cased once. Folders come first,
  // so folder "zeta" precedes file "Alpha.txt", and names differing only in case keep their
  // directory order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order[i] = i;
    keys.push_back(text::lower(entries[i].name));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].folder != entries[b].folder) return entries[a].folder;
    return keys[a] < keys[b];
  });
  Listing out;
  // `total` counts the entries that passed the filters, before the cut: 450 entries give total
  // 450, truncated true and 200 rows, while exactly 200 are not truncated.
  out.total = static_cast<std::uint32_t>(entries.size());
  out.truncated = entries.size() > kListingMax;
  for (std::size_t k = 0; k < order.size() && k < kListingMax; ++k) {
    const Entry& e = entries[order[k]];
    ListingEntry le;
    le.name = e.name;
    le.kind = e.folder ? std::string(model::kind::kFolder)
                       : std::string(model::kind::kind_for_path(e.path.native()));
    // An entry the index does not know is still listed, just without an item id.
    auto found = store.find_by_uri(source_id, model::file_uri(e.path.native()));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) le.item_id = (*found)->id;
    le.size = e.size;
    out.entries.push_back(std::move(le));
  }
  return out;
}

// Content starts as metadata only, and the early successful returns below leave it so unless they
// set something else. `section` is used at section level and `page` at full level.
std::expected<ReadResult, ReadError> read(const Store& store, std::int64_t id, ReadLevel level,
                                          std::optional<std::uint32_t> section,
                                          std::optional<std::uint32_t> page, const ReadPolicy& policy) {
  auto got = store.get(id);
  if (!got) return fail(std::move(got.error()));
  // An offline item is reported exactly like an unknown id.
  if (!*got || (*got)->state == model::ItemState::Offline) return fail(NotFound{});
  ReadResult result{std::move(**got), MetadataOnly{}, false};
  const model::Item& item = result.item;

  if (const auto path = model::uri_to_path(item.uri)) {
    const Shield shield = policy.sensitive.of(*path);
    if (shield == Shield::Deny) return fail(Denied{});
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      // Only a file the system reports missing is removed, and only while its root is there.
      if (errno == ENOENT || errno == ENOTDIR) {
        auto source = store.get_source(item.source_id);
        if (!source) return fail(std::move(source.error()));
        // If the source's root is missing too, for instance on an unmounted disk, the file's
        // absence proves nothing, and deleting would drop items that may come back.
        struct stat root {};
        if (*source && ::lstat((*source)->root.c_str(), &root) == 0) {
          const std::int64_t ids[] = {item.id};
          if (auto d = store.delete_items(ids); !d) return fail(std::move(d.error()));
        }
      }
      return fail(NotFound{});
    }
    const bool folder = S_ISDIR(st.st_mode);
    // The caller still gets the item's metadata, but a reason takes the place of the content. This
    // precedes any use of the chunks, so text already indexed is withheld as well.
    if (policy.exclude && !folder && policy.exclude->is_excluded_file(*path)) {
      result.content = Restricted{std::string(kSecretReason)};
      result.restricted = true;
      return result;
    }
    // The requested level is overridden, so asking for the full text or a section still yields an
    // outline; `restricted` also keeps first lines out of it.
    if (shield == Shield::Outline) {
      result.restricted = true;
      level = ReadLevel::Outline;
    }
    if (folder) {
      if (tavo_platform::rules::is_package_path(*path)) return result;
      auto listing = list_folder(store, item.source_id, *path, policy);
      if (!listing) return fail(std::move(listing.error()));
      result.content = std::move(*listing);
      return result;
    }
  }

  // Without a content hash there is no key to find chunks by, so the metadata alone is the answer.
  if (!item.content_hash || item.index_level == 0) return result;
  auto chunks = store.chunks_for(*item.content_hash);
  if (!chunks) return fail(std::move(chunks.error()));
  if (chunks->empty()) return result;
  auto sections = store.sections_for(*item.content_hash);
  // Having no section record is normal and is turned into an empty list; other store errors still
  // fail the read.
  if (!sections && sections.error().is<StoreError::NotFound>()) sections.emplace();
  if (!sections) return fail(std::move(sections.error()));
  // One section spanning the text lets the levels below work unchanged. With 7 chunks it covers
  // seq 0 up to, but not including, 7.
  if (sections->empty()) sections->push_back({"正文", 1, 0, static_cast<std::uint32_t>(chunks->size())});

  switch (level) {
    case ReadLevel::Outline: {
      Outline o;
      for (std::size_t i = 0; i < sections->size(); ++i) {
        const auto& s = (*sections)[i];
        SectionSummary sum{static_cast<std::uint32_t>(i), s.title, s.level, {}};
        if (!result.restricted) {
          std::string gathered;
          for (const auto& c : *chunks) {
            if (c.seq < s.chunk_from || c.seq >= s.chunk_to) continue;
            // Tested before a chunk is added, so whole chunks are kept and the limit can be
            // overshot: three chunks of 900 bytes gather 2700, and a fourth is not read.
            if (gathered.size() >= kOutlineBytes) break;
            gathered += c.text;
          }
          sum.first_line = first_sentence(gathered, s.title);
        }
        o.sections.push_back(std::move(sum));
      }
      result.content = std::move(o);
      return result;
    }
    case ReadLevel::Section: {
      // Section numbers are zero-based and match the indices handed out by the outline.
      if (!section) return fail(Invalid{"level=section 需要 section 参数"});
      if (*section >= sections->size())
        return fail(Invalid{fmt::format("section {} 不存在（共 {} 节）", *section, sections->size())});
      const auto& s = (*sections)[*section];
      result.content = SectionText{s.title, concat(*chunks, s.chunk_from, s.chunk_to)};
      return result;
    }
    case ReadLevel::Full: {
      // The chunks are not empty at this point, so there is at least one page and the default page
      // 0 exists. `next_page` stays unset on the last one.
      const auto pages = pages_of(*chunks, policy.page_bytes);
      const std::uint32_t p = page.value_or(0);
      if (p >= pages.size()) return fail(Invalid{fmt::format("page {} 不存在（共 {} 页）", p, pages.size())});
      Full f;
      for (std::size_t i = pages[p].first; i < pages[p].second; ++i) f.text += (*chunks)[i].text;
      f.page = p;
      if (p + 1 < pages.size()) f.next_page = p + 1;
      result.content = std::move(f);
      return result;
    }
  }
  return result;
}

}  // namespace tavo_core::search::read
