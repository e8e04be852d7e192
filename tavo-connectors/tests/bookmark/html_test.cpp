/*
 * Checks the HTML-to-text converter and the character-reference decoder against fixed tables,
 * section offsets, very large pages and Python's own decoder. The first three tests go through
 * html_to_text, which returns the plain text together with the headings found in it; section
 * offsets index into that text, not into the page. The reference test calls decode_references
 * directly and needs a Python 3 interpreter, because its expected values are computed while the
 * test runs.
 */
#include "tavo_connectors/bookmark/html.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tavo_test/temp_dir.hpp"

namespace html = tavo_connectors::bookmark::html;

namespace {

std::string text_of(std::string_view page) {
  return html::html_to_text(page).first;
}

TEST(HtmlToText, TextTable) {
  // Rows that look alike differ in one rule. Nested nav elements are counted, so the inner closing
  // nav does not end the skipped part, while an unclosed style, comment or tag swallows the rest
  // of the page. A '<' before a space, a dot or the end of input stays as text. Numeric references
  // to zero, a surrogate or a value too large become U+FFFD, and code 0x80 gives the euro sign, as
  // in Windows-1252.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
      {"a<b>b</b>c", "abc"},
      {"x <b>y</b> z", "x y z"},
      {"&nbsp;a&amp;b&lt;i&gt;c", "a&b<i>c"},  // a decoded '<' never starts a tag
      {"a<script>if (a < b) {}</script>b", "ab"},
      {"a<style>x{}", "a"},
      {"a<nav>x<nav>y</nav>z</nav>b", "ab"},
      {"a<script/>b<style />c<nav/>d", "abcd"},
      {"a</nav>b</span>c", "abc"},
      {"a<!-- <p>x</p> -->b", "ab"},
      {"a<!-->b", "ab"},
      {"a<!--b", "a"},
      {"a < b", "a < b"},
      {"a<b c", "a"},
      {"a<b title='x>y'>c", "ac"},
      {"a<DIV CLASS=X>B</DIV>", "a\nB"},
      {"<!DOCTYPE html><title>T</title>Body", "Body"},
      {"<?xml version='1.0'?>x", "x"},
      {"a<", "a<"},
      {"a</", "a</"},
      {"a<.", "a<."},
      {"a<-x>b", "ab"},
      {"a</>b", "a</>b"},
      {"  lead\t\n<br>  \u00a0x\u3000y  ", "lead\nx y"},
      {"a<br><br><br>b", "a\nb"},
      {"<head><title>x</title></head>t<footer>f</footer><form><p>f</p></form>", "t"},
      {"&#0;&#x110000;&#99999999999999999999;&#xD800;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#1;&#x80;&#x9F;", "\u20AC\u0178"},
      {"&notit; &amp &ampx &unknown; &#x41", "\u00ACit; & &x &unknown; A"},
      {"a<textarea>b</textarea >c", "ac"},
      {"a<template>b</template", "a"},
      {"<svg><svg/><g>x</g></svg>y", "y"},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(text_of(page), want) << page;
}

TEST(HtmlToText, Sections) {
  auto [text, sections] = html::html_to_text("<h1>Title</h1><p>Body</p><h2>Sub</h2><p>More</p><h1>Next</h1>");
  EXPECT_EQ(text, "Title\nBody\nSub\nMore\nNext");
  // A section runs from its heading to the next heading of the same or a higher rank, or to the
  // end of the text. Sub starts at 11, after "Title\nBody\n"; the second h1 at 20 ends both Title
  // and Sub, and Next ends at 24, the length of the text.
  std::vector<html::Section> want = {{"Title", 0, 20, 1}, {"Sub", 11, 20, 2}, {"Next", 20, 24, 1}};
  EXPECT_EQ(sections, want);

  // An empty h1 gives nothing; a closing h2 leaves an h1 open; a line break stays in a title.
  auto [t2, s2] = html::html_to_text("<h1> </h1>x<h1>A<br>B</h2>c<h3>D</h3>");
  EXPECT_EQ(t2, "x\nA\nB\nc\nD");
  ASSERT_EQ(s2.size(), 2u);
  // The h1 is still open when c arrives, so c joins its title until the h3 starts. The h3 ranks
  // lower, so the h1 section reaches past it to 9.
  EXPECT_EQ(s2[0], (html::Section{"A\nB\nc", 2, 9, 1}));
  EXPECT_EQ(s2[1], (html::Section{"D", 8, 9, 3}));
}

TEST(HtmlToText, PathologicalInputStaysLinear) {
  // Each of these would take minutes if any step rescanned from the start.
  std::string lts(2 << 20, '<');
  EXPECT_EQ(text_of(lts).size(), lts.size());
  std::string comments;
  for (int i = 0; i < 100000; ++i) comments += "<!--";
  EXPECT_EQ(text_of("x" + comments), "x");
  std::string headings;
  // The h2 and h3 starts get a closing h1, which does not match them, yet each start must still
  // yield a section.
  for (int i = 0; i < 100000; ++i) headings += "<h" + std::to_string(i % 3 + 1) + ">t</h1>";
  auto [text, sections] = html::html_to_text(headings);
  EXPECT_EQ(sections.size(), 100000u);
  // The count is odd, so after pairing one quote is left open, the '>' falls inside it and the tag
  // swallows the x.
  std::string quotes((1 << 20) + 1, '"');
  EXPECT_EQ(text_of("<a " + quotes + ">x"), "");
  std::string scripts;
  // Script content is raw text: the later openings do not nest, and a single closing tag ends them
  // all.
  for (int i = 0; i < 100000; ++i) scripts += "<script>";
  EXPECT_EQ(text_of(scripts + "</script>z"), "z");
}

// Python's html.unescape is the oracle for character references.
TEST(HtmlReferences, AgreeWithPythonUnescape) {
  // The literal with the Chinese character is split because a hex escape would take the 'a' of
  // "amp" as another digit.
  std::vector<std::string> inputs = {"&amp;",
                                     "&AMP",
                                     "&ampamp;",
                                     "&notin;",
                                     "&notin",
                                     "&noti;",
                                     "&#38;",
                                     "&#x26",
                                     "&#X26;",
                                     "&#;",
                                     "&#x;",
                                     "&;",
                                     "&",
                                     "&&amp;",
                                     "&#128;",
                                     "&#x8d;",
                                     "&#13;",
                                     "&#11;",
                                     "&#xFFFF;",
                                     "&#x10FFFE;",
                                     "&#xFDD0;",
                                     "&#0000065;",
                                     "&CounterClockwiseContourIntegral;x",
                                     "&CounterClockwiseContourIntegralx;",
                                     "&\xE4\xB8\xAD"
                                     "amp;",
                                     "&amp\xE4\xB8\xAD;",
                                     "&lt\tx",
                                     "&Aacute&Aacutex"};
  // The two-byte é is a single piece, so no mix can cut it in half; dump() throws on invalid
  // UTF-8.
  const char* pieces[] = {"&", "#", "x", "X",     ";",        "amp", "lt", "not", "in",  "nbsp", "1", "9",
                          "0", "f", "A", "acute", "\xC3\xA9", " ",   "\t", "&#",  "&#x", "128",  "65"};
  // A fixed seed gives the same 3000 strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int k = 0; k < 6; ++k) s += pieces[rng() % std::size(pieces)];
    inputs.push_back(s);
  }
  tavo_test::TempDir dir;
  // Passing the strings through a file spares them shell quoting. The temporary stream closes at
  // the end of this statement, so the data is written before Python starts.
  std::ofstream(dir.path() / "in.json") << nlohmann::json(inputs).dump();
  std::string cmd =
      "/usr/bin/python3 -c 'import html,json,sys; print(json.dumps([html.unescape(s) for s in "
      "json.load(open(sys.argv[1]))]))' '" +
      (dir.path() / "in.json").string() + "' > '" + (dir.path() / "out.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto want = nlohmann::json::parse(std::ifstream(dir.path() / "out.json"));
  ASSERT_EQ(want.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(html::decode_references(inputs[i]), want[i].get<std::string>()) << inputs[i];
  }
}

}  // namespace
