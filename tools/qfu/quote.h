// Command lines qfu prints for a person to paste into a POSIX shell (the
// sweep's "reproduce:" lines): every word quoted so that the shell hands the
// program exactly that word, whatever a name holds.
#ifndef TOOLS_QFU_QUOTE_H
#define TOOLS_QFU_QUOTE_H

#include <string>
#include <vector>

namespace qfu {

// One word for a POSIX shell: as it is when it holds only characters no
// shell treats specially (letters, digits, and - _ . / : , = + @ %), else in
// single quotes with each ' written '\''. Bytes that are not UTF-8, and
// control characters (ESC and the rest of C0 but the newline, DEL, C1), are
// written as "$(printf '\ooo')" so that the line stays text a terminal only
// shows (and JSON keeps it byte for byte). An empty word is ''.
std::string ShellQuote(const std::string &word);

// The words quoted and joined by spaces.
std::string ShellCommand(const std::vector<std::string> &words);

}  // namespace qfu

#endif  // TOOLS_QFU_QUOTE_H
