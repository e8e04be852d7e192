/*
 * Measures one grapheme cluster by walking code points and deciding at each boundary whether the
 * next one joins. Most decisions need only the break classes of the two neighbours; emoji
 * sequences and flag pairs also need state carried along the cluster.
 */
#include "tokenizer/graphemes.hpp"

#include <unicode/uchar.h>

#include "tavo_platform/utf8.hpp"

namespace tavo_models::tokenizer {

namespace {

struct Props {
  int gcb;  // UGraphemeClusterBreak
  bool pictographic;
};

// ASCII is answered without asking ICU, which keeps plain text fast; no ASCII character is
// Extended_Pictographic.
Props props(char32_t c) {
  if (c < 0x80) {
    if (c == '\r') return {U_GCB_CR, false};
    if (c == '\n') return {U_GCB_LF, false};
    if (c < 0x20 || c == 0x7F) return {U_GCB_CONTROL, false};
    return {U_GCB_OTHER, false};
  }
  return {u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK),
          u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0};
}

bool is_control(int g) {
  return g == U_GCB_CONTROL || g == U_GCB_CR || g == U_GCB_LF;
}

}  // namespace

std::size_t grapheme_length(std::string_view text, std::size_t at) {
  std::size_t i = at;
  Props prev = props(tavo_platform::utf8::next_code_point(text, i));
  // GB11: an Extended_Pictographic, then Extend*, then ZWJ, joins the next pictographic.
  bool pict_run = prev.pictographic;
  bool pict_zwj = false;
  int ri_count = prev.gcb == U_GCB_REGIONAL_INDICATOR ? 1 : 0;
  while (i < text.size()) {
    // The next code point is read through a copy of the position, so one that does not join is
    // left out of the length.
    std::size_t next = i;
    const Props cur = props(tavo_platform::utf8::next_code_point(text, next));
    bool join;
    // The order of these tests matters: CR LF must come before the control rule that would split
    // it, and that rule must come before GB9, or a combining mark would attach to a line break.
    if (prev.gcb == U_GCB_CR && cur.gcb == U_GCB_LF) {
      join = true;  // GB3
    } else if (is_control(prev.gcb) || is_control(cur.gcb)) {
      join = false;  // GB4, GB5
    } else if (prev.gcb == U_GCB_L &&
               (cur.gcb == U_GCB_L || cur.gcb == U_GCB_V || cur.gcb == U_GCB_LV || cur.gcb == U_GCB_LVT)) {
      join = true;  // GB6
    } else if ((prev.gcb == U_GCB_LV || prev.gcb == U_GCB_V) && (cur.gcb == U_GCB_V || cur.gcb == U_GCB_T)) {
      join = true;  // GB7
    } else if ((prev.gcb == U_GCB_LVT || prev.gcb == U_GCB_T) && cur.gcb == U_GCB_T) {
      join = true;  // GB8
    } else if (cur.gcb == U_GCB_EXTEND || cur.gcb == U_GCB_ZWJ || cur.gcb == U_GCB_SPACING_MARK ||
               prev.gcb == U_GCB_PREPEND) {
      join = true;  // GB9, GB9a, GB9b
    } else if (pict_zwj && cur.pictographic) {
      join = true;  // GB11
    } else if (prev.gcb == U_GCB_REGIONAL_INDICATOR && cur.gcb == U_GCB_REGIONAL_INDICATOR) {
      // An odd count means the last indicator still lacks a partner. Four in a row, 4 bytes each,
      // give a first cluster of 8 bytes.
      join = ri_count % 2 == 1;  // GB12, GB13
    } else {
      join = false;  // GB999
    }
    if (!join) break;
    // Track the GB11 and GB12/13 state across the cluster.
    if (cur.pictographic) {
      pict_run = true;
      pict_zwj = false;
    } else if (cur.gcb == U_GCB_EXTEND) {
      // Leaves pict_run alone, so a skin tone between a pictographic and the ZWJ does not break
      // the sequence.
      pict_zwj = false;
    } else if (cur.gcb == U_GCB_ZWJ) {
      // Man, ZWJ, woman (4 + 3 + 4 bytes) sets pict_zwj here, and the woman then joins by GB11 for
      // 11 bytes. Clearing pict_run means a second ZWJ in a row ends the chance to join.
      pict_zwj = pict_run;
      pict_run = false;
    } else {
      pict_run = pict_zwj = false;
    }
    ri_count = cur.gcb == U_GCB_REGIONAL_INDICATOR ? ri_count + 1 : 0;
    prev = cur;
    i = next;
  }
  return i - at;
}

}  // namespace tavo_models::tokenizer
