/*
 * Suggests known names close to a mistyped one. Closest first takes the single name that the typed
 * text begins, else ranks every name by EditDistance, and DidYouMean joins the result into a
 * sentence tail.
 */
#include "tools/qfu/suggest.h"

#include <algorithm>

namespace qfu {

size_t EditDistance(const std::string &a, const std::string &b) {
  // Optimal string alignment: Levenshtein with the swap of two neighbours.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Turning a prefix into the empty string takes one deletion per character.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // A swap of neighbours counts as one edit: "ab" to "ba" costs 1, not two changes.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> Closest(const std::string &typed, const std::vector<std::string> &known) {
  std::vector<std::string> out;
  if (typed.empty()) return out;
  for (const std::string &k : known) {
    if (k.size() > typed.size() && k.compare(0, typed.size(), typed) == 0) out.push_back(k);
  }
  // Several names beginning with it are ambiguous, and none is no help: both fall back to edit
  // distance.
  if (out.size() == 1) return out;
  out.clear();
  // For "rnu" (three characters) one edit is allowed, so "run", one swap away, is kept.
  const size_t allowed = typed.size() >= 9 ? 3 : typed.size() >= 5 ? 2 : 1;
  size_t best = allowed + 1;
  for (const std::string &k : known) {
    const size_t d = EditDistance(typed, k);
    // An exact match is skipped; a closer name drops the ties collected before it.
    if (d == 0 || d > allowed || d > best) continue;
    if (d < best) out.clear();
    best = d;
    // A name listed twice in known appears once.
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::string DidYouMean(const std::string &typed, const std::vector<std::string> &known, const std::string &prefix) {
  const std::vector<std::string> close = Closest(typed, known);
  if (close.empty()) return "";
  std::string out = "; did you mean ";
  for (size_t i = 0; i < close.size(); ++i) {
    // Three names read 'a', 'b' or 'c'.
    out += i == 0 ? "" : i + 1 == close.size() ? " or " : ", ";
    out += "'" + prefix + close[i] + "'";
  }
  return out + "?";
}

}  // namespace qfu
