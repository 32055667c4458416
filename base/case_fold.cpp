/*
 * Folds letter case through a table of runs. simpleFold looks up one code point by binary search.
 * equalFold and foldCase decode UTF-8, send characters through it and step over undecodable bytes
 * one at a time.
 */
#include "base/case_fold.h"

#include <algorithm>
#include <iterator>

#include "base/utf.h"

namespace base {

namespace {

// Covers first, first + step and so on up to last; delta is added to get the fold. With first
// 0x100 and step 2, 0x102 is covered and 0x101 is not. The search needs runs sorted by first.
struct CaseFoldRun {
  uint32_t first, last, step;
  int32_t delta;
};

#include "base/case_fold_table.inc"

}  // namespace

uint32_t simpleFold(uint32_t c) {
  // The last run that starts at or before c.
  auto after = std::upper_bound(std::begin(kCaseFoldRuns), std::end(kCaseFoldRuns), c,
                                [](uint32_t v, const CaseFoldRun& run) { return v < run.first; });
  if (after == std::begin(kCaseFoldRuns)) return c;
  const CaseFoldRun& run = *std::prev(after);
  if (c > run.last || (c - run.first) % run.step != 0) return c;
  return static_cast<uint32_t>(static_cast<int64_t>(c) + run.delta);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ca, cb;
    size_t la, lb;
    bool va = decodeUtf8(a, i, &ca, &la);
    bool vb = decodeUtf8(b, j, &cb, &lb);
    if (!va || !vb) {
      if (va != vb || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
    // The lengths can differ: the Kelvin sign takes three bytes, the k it matches one.
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    size_t length;
    if (!decodeUtf8(text, i, &c, &length)) {
      out += text[i++];
      continue;
    }
    appendUtf8(out, simpleFold(c));
    i += length;
  }
  return out;
}

}  // namespace base
