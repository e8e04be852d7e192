// Vetting what "locate" answers, and what opening may do with it.
#include "tavo_desktop/items.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace tavo_desktop;
using namespace tavo_desktop_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream is destroyed at the semicolon, so the text is flushed and the file closed
  // before its mode changes.
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

}  // namespace

TEST(OpenTarget, SchemesHostsAndMissingFiles) {
  tavo_test::TempDir dir;
  write(dir.path() / "a b.txt", "x");
  // The link exists but its target does not. It must still be accepted under its own path, while
  // "deleted.txt", which has no directory entry at all, must give not_found.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string file = tavo_core::model::file_uri((dir.path() / "a b.txt").native());
  const std::string local = "file://localhost" + file.substr(7);
  // A set target means success and leaves code and prefix unused. Without one, the code must match
  // exactly and the message only has to begin with the prefix.
  struct Case {
    std::string uri;
    std::optional<OpenTarget> target;
    std::string code, prefix;
  };
  const std::vector<Case> cases = {
      {"https://Example.com/a?b#c", WebTarget{"https://example.com/a?b#c"}, "", ""},
      {"http://example.com", WebTarget{"http://example.com/"}, "", ""},
      {file, LocalTarget{dir.path() / "a b.txt"}, "", ""},
      {local, LocalTarget{dir.path() / "a b.txt"}, "", ""},
      {tavo_core::model::file_uri((dir.path() / "dangling").native()), LocalTarget{dir.path() / "dangling"},
       "", ""},
      {"file://host/etc/passwd", std::nullopt, "access_denied", "不是本地路径："},
      {"file:///tmp/a%00b", std::nullopt, "access_denied", "不是本地路径："},
      {"javascript:alert(1)", std::nullopt, "access_denied", "不打开这种地址："},
      {"ftp://example.com/x", std::nullopt, "access_denied", "不打开这种地址："},
      {"https:///nohost", WebTarget{"https://nohost/"}, "", ""},
      {"not a url", std::nullopt, "access_denied", "不是有效的地址："},
      {tavo_core::model::file_uri((dir.path() / "deleted.txt").native()), std::nullopt, "not_found",
       "文件已不在：" + (dir.path() / "deleted.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = open_target(c.uri);
    if (c.target) {
      // The streamed message is evaluated only when the assertion fails, which is the only time r
      // holds an error to read.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.target);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    }
  }
}

TEST(MayRun, OnlyPlainDocumentsAndFoldersAreOpened) {
  tavo_test::TempDir dir;
  const fs::path d = dir.path();
  write(d / "notes.txt", "plain text\n");
  write(d / "tool", "#!/bin/sh\ntouch ran\n", fs::perms::owner_all);
  // The name looks harmless but the link leads to an executable, so the expected true requires
  // judging the target and not the link's name.
  fs::create_symlink(d / "tool", d / "innocent.txt");
  write(d / "app.desktop", "[Desktop Entry]\nType=Application\nExec=touch ran\n");
  write(d / "APP.DESKTOP", "[Desktop Entry]\n");
  // This script and the .desktop files have no execute bit and must still count as running
  // something, so the file mode alone cannot decide.
  write(d / "script.sh", "#!/bin/sh\ntouch ran\n");
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape. The length 7 covers 1 + 3 + 3 bytes, and the zeros bring the file to 71.
  std::ofstream(d / "elf", std::ios::binary) << std::string(
                                                    "\x7f"
                                                    "ELF\x02\x01\x01",
                                                    7)
                                             << std::string(64, '\0');
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "missing", d / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // check that simply read the file's first bytes would hang.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool runs;
  };
  // Just the plain text file and the folder may be opened. A path that cannot be resolved or is no
  // regular file falls on the refusing side.
  for (const Case& c :
       {Case{"notes.txt", false}, Case{"folder", false}, Case{"tool", true}, Case{"innocent.txt", true},
        Case{"app.desktop", true}, Case{"APP.DESKTOP", true}, Case{"script.sh", true}, Case{"elf", true},
        Case{"dangling", true}, Case{"fifo", true}}) {
    EXPECT_EQ(may_run(d / c.name), c.runs) << c.name;
  }
}

TEST(OpenItem, OpensRevealsAndPreviewsThroughTheOpener) {
  tavo_test::TempDir dir;
  write(dir.path() / "doc.txt", "x");
  write(dir.path() / "run.sh", "#!/bin/sh\n", fs::perms::owner_all);
  tavo_daemon::config::Config c;
  c.socket = dir.path() / "tavo.sock";
  App app(std::move(c));
  RecordingHost host;
  RecordingOpener opener;
  Dispatcher d(app, host, opener, 2, 8);
  FakeService service(dir.path() / "tavo.sock");
  std::map<std::int64_t, std::string> uris = {
      {1, tavo_core::model::file_uri((dir.path() / "doc.txt").native())},
      {2, tavo_core::model::file_uri((dir.path() / "run.sh").native())},
      {3, "https://example.com/page"},
      {4, "ftp://example.com/x"},
  };
  // Both std::get and at throw on anything unexpected, and an exception on the service's thread
  // ends the process. The calls below must therefore lead only to Locate requests for ids 1 to 4.
  service.answer = [&](const tavo_ipc::RequestBody& b) -> tavo_ipc::ResponseResult {
    const auto id = std::get<tavo_ipc::request::Locate>(b).item_id;
    return tavo_ipc::response::Located{id, uris.at(id), "t", "file"};
  };
  const std::string doc_uri = uris[1];
  // Each call waits for its answer, so the opener's records come in call order. Item 2 is
  // executable and is revealed although opening was asked for; item 3 is a web page and is opened
  // although revealing was asked for.
  EXPECT_TRUE(call(d, "open_item", json{{"itemId", 1}, {"reveal", false}}).ok);
  EXPECT_TRUE(call(d, "open_item", json{{"itemId", 1}, {"reveal", true}}).ok);
  EXPECT_TRUE(call(d, "open_item", json{{"itemId", 2}, {"reveal", false}}).ok);
  EXPECT_TRUE(call(d, "open_item", json{{"itemId", 3}, {"reveal", true}}).ok);
  Answer ftp = call(d, "open_item", json{{"itemId", 4}, {"reveal", false}});
  EXPECT_EQ(json::parse(ftp.value)["code"], "access_denied");
  // Five calls leave four records, because the ftp address is refused before the opener is
  // reached.
  EXPECT_EQ(opener.snapshot(),
            (std::vector<std::string>{"open " + doc_uri, "reveal " + (dir.path() / "doc.txt").string(),
                                      "reveal " + (dir.path() / "run.sh").string(),
                                      "open https://example.com/page"}));
  // Both previews answer null, so the answer cannot tell them apart. The host's record does: only
  // the local file reaches it.
  EXPECT_EQ(call(d, "quick_look", json{{"itemId", 1}}).value, "null");
  EXPECT_EQ(call(d, "quick_look", json{{"itemId", 3}}).value, "null");
  EXPECT_EQ(host.snapshot(), (std::vector<std::string>{"preview:1"}));
}
