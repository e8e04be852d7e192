// A generated table of web addresses and Node's answers for them (scripts/fixtures/url_oracle.js),
// shared by the URL parser's tests and the bookmark address normaliser's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tavo_test/temp_dir.hpp"

namespace tavo_test {

// Builds a list of addresses, passes it to a Node script as a JSON file and turns the JSON reply
// into rows. url_oracle_inputs supplies the list and run_url_oracle does the exchange, pairing
// each answer with its input by position. In a row that Node rejected, href, origin and hostname
// stay empty, but normalized is still filled.
struct UrlOracleRow {
  std::string input;
  bool ok = false;  // Node's URL accepted it
  std::string href, origin, hostname, normalized;
};

// Hand-picked addresses (each a known trap) plus a deterministic mix of pieces.
inline std::vector<std::string> url_oracle_inputs() {
  // Some literals are split after a \x escape because the escape takes in every hex digit that
  // follows: \xBC directly before "cher" would absorb the c. Several entries sit on either side of
  // a limit, such as port 65535, the highest allowed, and 65536.
  std::vector<std::string> v = {
      "http://example.com",
      "HTTPS://EXAMPLE.COM:443/A/B?Q#F",
      "http://a:80/",
      "http://a:0081/",
      "http://a:65536/",
      "http://a:65535/",
      "http://a:/",
      "http://[::1]:8080/x",
      "http://[1:0:0:0:0:0:0:1]/",
      "http://[::ffff:1.2.3.4]/",
      "http://[1::2::3]/",
      "http://[::1.2.3]/",
      "http://[0:0:1:0:0:1:0:0]/",
      "http://0x7f.1/",
      "http://1.2.3.4.5/",
      "http://1.2.3.08/",
      "http://0x100000000/",
      "http://4294967295/",
      "http://a.b.0x/",
      "http://..1/",
      "http://a..b/",
      "http://ex.com./",
      "http://192.168.0.257/",
      "http://0/",
      "http://017700000001/",
      "http://b\xC3\xBC"
      "cher.de/",
      "http://xn--bcher-kva.de/",
      "http://xn--a.com/",
      "http://-a.com/",
      "http://a-.com/",
      "http://EX%41mple.com/",
      "http://a%b/",
      "http://ab%zz/",
      "http://a^b/",
      "http://a b/",
      "http://a<b/",
      "http://\xEF\xBC\xA1.com/",
      "http://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/",
      "http://ex\xC2\xAD"
      "ample.com/",
      "http://user:pa ss@h/",
      "http://user@h/",
      "http://:pw@h/",
      "http://@h/",
      "http://a@b@c/",
      "http://u:p:q@h/",
      "http:/\\\\x/y",
      "http:x/y",
      "http:///x",
      "http://",
      "http:",
      "http://?",
      "http://#",
      "http://h?",
      "http://h#",
      "http://h/a b?c d#e f",
      "http://h/%2e/b/..",
      "http://h/a/./b/../c",
      "http://h/a/%2E%2e/c",
      "http://h/\xE4\xB8\xAD?\xE4\xB8\xAD#\xE4\xB8\xAD",
      "http://h/'\"<>`{}^|?'\"<>`{}#'\"<>`{}",
      "  http://h/  ",
      "\thttp://h/\n",
      "ht\ttp://h/",
      "http://h/a\tb",
      "\x01http://h/\x7F",
      "mailto:a@b",
      "mailto:x/",
      "mailto:a b ?x",
      "foo://a b",
      "foo://%41b/",
      "foo:/.//x",
      "foo://h/a//",
      "foo:////x",
      "web+demo:/.//not-a-host/",
      "foo://x/?a'b",
      "http://x/?a'b",
      "javascript:alert(1)",
      "data:text/plain,hi",
      "file:///c:/x/../..",
      "file://localhost/x",
      "file://host/c:/x",
      "file:c:/x",
      "file:///a/b",
      "file://LOCALHOST/x",
      "file:\\\\h\\x",
      "ws://h:80/",
      "wss://h:443/",
      "ftp://h:21/",
      "ftp://u@h/",
      "1http://x",
      "http//x",
      "://x",
      "",
      "   ",
      "h\xC3\xA9llo:world",
      "HTTP://h/%7e",
      "http://h/?a=1&utm_source=x&b",
      "http://h/?utm_medium=x",
      "http://h/?UTM_Medium=x#f",
      "http://h/a/b///",
      "http://h/?q",
      "http://h/?a+b=c%20d",
      "http://h/?a=%zz&b=%E4%B8%AD",
      "http://h/?=&&=x&",
      "http://h/?%FF=1",
      "http://h/?a=*-._~!'()",
      "https://h/path/?utm_campaign=a&x=y#frag",
      "http:// h/",
      "http://h\\x",
      "http://[::1/",
      "http://[::1]x/",
  };
  // Pieces combined deterministically: every run of the test sees the same table.
  const char* schemes[] = {"http", "HTTPS", "ftp", "ws", "foo", "file", "mailto"};
  // The last separator is a colon and two backslashes once the C++ escapes are resolved.
  const char* seps[] = {"://", ":", ":/", ":///", ":\\\\"};
  const char* users[] = {"", "u@", "u:p@", "%41:b@", "a b@", "\xC3\xA9@"};
  const char* hosts[] = {
      "example.com",      "EXAMPLE.com", "10.0.0.1",     "0x0a.1", "[::1]", "[2001:db8::1]",
      "\xE4\xBE\x8B.com", "xn--fsq.com", "a_b.com",      "x%2Ey",  "",      "127.1",
      "1.2.3.4.",         "a.b.c.d.e",   "\xEF\xBC\x8E", "h^",     "%F0"};
  // 80 and 443 are default ports for some of the schemes and ordinary ports for others, so the
  // same piece may be dropped or kept. 99999 is above the 65535 limit.
  const char* ports[] = {"", ":8080", ":80", ":443", ":x", ":", ":99999"};
  const char* paths[] = {"",          "/",          "/a/b/",         "/a//", "/./x/../y",
                         "/%2e%2E/z", "/a b",       "/\xE4\xB8\xAD", "/a?",  "\\b",
                         "/c:/d",     "/a/%7Euser", "/{}`^|"};
  const char* queries[] = {
      "",     "?",       "?a=1",  "?utm_source=x&a=1", "?a=b c&UTM_x=1", "?a+b", "?\xC3\xA9=%C3%A9",
      "?'x'", "?a=1&&b", "?x=%zz"};
  const char* frags[] = {"", "#", "#f", "#a b", "#\xC3\xA9`"};
  // The fixed seed gives the same number sequence on each run, so a failing address can be
  // reproduced.
  std::mt19937 rng(20261217);
  // The array is taken by reference to keep its length; passed by value it would decay to a
  // pointer and the sizeof division would be wrong.
  auto pick = [&rng](const auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  for (int i = 0; i < 3000; ++i) {
    v.push_back(std::string(pick(schemes)) + pick(seps) + pick(users) + pick(hosts) + pick(ports) +
                pick(paths) + pick(queries) + pick(frags));
  }
  return v;
}

// Node's answers for the inputs, or none (with a message) when node cannot be run.
inline std::optional<std::vector<UrlOracleRow>> run_url_oracle(const std::vector<std::string>& inputs) {
  // ADD_FAILURE is used here because ASSERT cannot be used in a function that returns a value.
  // Callers must check for the empty result.
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  if (!src) {
    ADD_FAILURE() << "TAVO_SOURCE_DIR is not set";
    return std::nullopt;
  }
  // Holds both exchange files and removes them on every way out, so the reply has to be parsed
  // before this function returns.
  TempDir dir;
  auto in_path = dir.path() / "in.json", out_path = dir.path() / "out.json";
  // The temporary stream closes at the end of the statement, so node finds the whole file. dump
  // throws on invalid UTF-8, so new inputs must be valid UTF-8 even when they are bad addresses.
  std::ofstream(in_path) << nlohmann::json(inputs).dump();
  std::string cmd = "node '" + std::string(src) + "/scripts/fixtures/url_oracle.js' < '" + in_path.string() +
                    "' > '" + out_path.string() + "'";
  // A missing node also ends up here, since the shell then exits with a non-zero status.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "node failed: " << cmd;
    return std::nullopt;
  }
  auto out = nlohmann::json::parse(std::ifstream(out_path));
  std::vector<UrlOracleRow> rows;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // at throws when there are fewer answers than inputs, so a short reply cannot pass as a full
    // table.
    const auto& j = out.at(i);
    UrlOracleRow r;
    r.input = inputs[i];
    r.ok = j.at("ok").get<bool>();
    r.normalized = j.at("normalized").get<std::string>();
    // Only accepted addresses need these three keys in the reply; at would throw if one were
    // absent.
    if (r.ok) {
      r.href = j.at("href").get<std::string>();
      r.origin = j.at("origin").get<std::string>();
      r.hostname = j.at("hostname").get<std::string>();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tavo_test
