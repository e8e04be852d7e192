// "bookmark_dead_links" and "bookmark_duplicates".
//
// The duplicate report reads the groups, the items' titles and the sources inside one read
// transaction: a bookmark sync that deletes items meanwhile cannot leave a place pointing at a
// deleted item or a group with fewer than two places, since all three reads see one moment.
#include <map>
#include <unordered_map>

#include "tavo_connectors/bookmark/duplicates.hpp"
#include "tavo_core/store/sqlite/item_row.hpp"
#include "tavo_daemon/handlers.hpp"

namespace tavo_daemon::server {

namespace bm = tavo_connectors::bookmark;
using tavo_core::store::StoreError;
using tavo_core::store::sqlite::Connection;

ResponseResult bookmark_dead_links(Shared& shared) {
  // The last argument caps the answer at 200 items.
  auto items = shared.store.find_extra_eq("bookmark", "$.link.status", "dead", 200);
  if (!items) return internal(items.error());
  tavo_ipc::response::DeadLinks out;
  for (const auto& item : *items) {
    auto s = summary(shared, item, "bookmark");
    // One item that cannot be summarised fails the whole request; no partial list is sent.
    if (!s) return s.error();
    out.items.push_back(std::move(*s));
  }
  return out;
}

ResponseResult bookmark_duplicates(Shared& shared) {
  auto groups = shared.store.read(
      [](Connection& c) -> std::expected<std::vector<tavo_ipc::DuplicateGroup>, StoreError> {
        // A plain BEGIN in SQLite is deferred: the view of the data is fixed by the first SELECT,
        // here the one on `source`, and holds until the rollback.
        if (auto begun = c.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
        // The work sits in an inner lambda so that each of its early returns still reaches
        // rollback_if_open(). A bare return from the outer function would leave the transaction
        // open on the connection.
        auto built = [&]() -> std::expected<std::vector<tavo_ipc::DuplicateGroup>, StoreError> {
          // Loaded once, so that naming a place's source is a map lookup and not one more query
          // per place.
          std::unordered_map<std::int64_t, std::string> roots;
          auto sources = c.cached("SELECT id, root FROM source");
          if (!sources) return std::unexpected(std::move(sources.error()));
          if (auto r = sources->each_row([&](auto& row) -> std::expected<void, StoreError> {
                roots.emplace(row.int64(0), row.text(1));
                return {};
              });
              !r)
            return std::unexpected(std::move(r.error()));
          auto found = bm::duplicate_groups_on(c);
          if (!found) return std::unexpected(std::move(found.error()));
          auto title_of = c.cached("SELECT title FROM item WHERE id = ?1");
          if (!title_of) return std::unexpected(std::move(title_of.error()));
          std::vector<tavo_ipc::DuplicateGroup> out;
          for (auto& g : *found) {
            tavo_ipc::DuplicateGroup wire{std::move(g.url), {}};
            for (auto& p : g.places) {
              tavo_ipc::DuplicatePlace place;
              place.item_id = p.item_id;
              // The same statement serves every place. SQLite refuses to bind a statement that has
              // been stepped and not reset, so the reset must come before the bind.
              title_of->reset();
              if (auto b = title_of->bind(1, p.item_id); !b) return std::unexpected(std::move(b.error()));
              auto has = title_of->step();
              if (!has) return std::unexpected(std::move(has.error()));
              // A missing item or an unknown source is no error; the field keeps its initial
              // value.
              if (*has) place.title = title_of->text(0);
              if (auto it = roots.find(p.source_id); it != roots.end()) place.source = it->second;
              // The folder path is joined from its parts: "Work" and "Reference" become "Work /
              // Reference", and no parts add nothing.
              for (std::size_t i = 0; i < p.folder.size(); ++i) {
                if (i > 0) place.folder += " / ";
                place.folder += p.folder[i];
              }
              wire.places.push_back(std::move(place));
            }
            out.push_back(std::move(wire));
          }
          return out;
        }();
        c.rollback_if_open();  // read-only: ending the transaction is all that is left
        return built;
      });
  // Covers a failed BEGIN as well as any failed read inside the transaction.
  if (!groups) return internal(groups.error());
  return tavo_ipc::response::Duplicates{std::move(*groups)};
}

}  // namespace tavo_daemon::server
