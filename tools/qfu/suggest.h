// "Did you mean": the known names closest to a mistyped one.
#ifndef TOOLS_QFU_SUGGEST_H
#define TOOLS_QFU_SUGGEST_H

#include <string>
#include <vector>

namespace qfu {

// Edits (insert, delete, change a character, swap two neighbours) that turn
// a into b.
size_t EditDistance(const std::string &a, const std::string &b);

// The known names closest to `typed`: those it begins (a prefix of one
// name alone), else those within a few edits (one for a short name, two
// from five characters, three from nine), the closest ones only. Empty when
// none is close.
std::vector<std::string> Closest(const std::string &typed, const std::vector<std::string> &known);

// "; did you mean 'run'?" ("'a' or 'b'"), with each name as `quote` makes
// it; "" when none is close.
std::string DidYouMean(const std::string &typed, const std::vector<std::string> &known,
                       const std::string &prefix = "");

}  // namespace qfu

#endif  // TOOLS_QFU_SUGGEST_H
