// What the box shows, as it happens, for qfu to follow while the program
// runs (qfu_box.exe --live FILE): one event a line, each with the box's
// time in milliseconds, written and flushed as it happens.
//   T <ms> <text>          debug output, as emitted (escaped)
//   S <ms> <id> <text>     a control's text set (escaped)
//   P <ms> <id> <pos> <min> <max>   a progress bar's position and range
//   A <ms> <art>           the four-digit display's picture (escaped), then
//   D <ms> <text>          the four-digit display shows <text> (escaped)
//   L <ms> <on> <text>     the LCD shows <text> (escaped), switched on (1) or off (0)
// Escaped: backslash, CR and LF as \\, \r and \n.
#ifndef WINBOX_LIVE_H
#define WINBOX_LIVE_H

#include <cstdint>
#include <string>

namespace winbox {

// Opens the file (nothing is written without it).
void OpenLive(const std::wstring &path);
void LiveText(char kind, uint64_t ms, const std::string &head, const std::string &text);
void LiveLine(const std::string &line);

}  // namespace winbox

#endif  // WINBOX_LIVE_H
