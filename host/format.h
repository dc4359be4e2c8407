// The box's printf dialect, for the host's formatting calls (_snprintf,
// _vsnprintf, _snwprintf, NKDbgPrintfW) and for tools that want to render a
// trace format the way the box would.
//
// Rules of the box's runtime, which differ from glibc's:
// - In the wide functions %s takes a wide string and %S a narrow one; in the
//   narrow functions %s takes a narrow string and %S a wide one. %c and %C
//   follow the same pattern for single characters.
// - long is 32 bits: %ld, %lu, %lx read a 32-bit argument, like %d. The
//   64-bit forms are %lld and %I64d.
// - A narrow string shown through a wide conversion is widened byte by byte
//   (Latin-1); a wide character above 0xFF shown through a narrow conversion
//   becomes '?'.
// - A null string pointer prints "(null)".
//
// Supported: flags - + space 0 #, width and precision (also *), the
// conversions c C d i o u x X p s S %, the length modifiers h, l, ll, I64.
// An unknown conversion letter is printed as it stands.
#ifndef HOST_FORMAT_H
#define HOST_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace host {

// Format completely (no limit).
std::string FormatNarrow(const char *format, va_list args);
std::wstring FormatWide(const wchar_t *format, va_list args);

// Copies a formatted text into a caller's buffer by the runtime's rules:
// shorter than count: the text and a terminator, result its length; exactly
// count: the text without a terminator, result count; longer: the first count
// characters without a terminator, result -1.
int StoreBounded(const std::string &text, char *buffer, size_t count);
int StoreBounded(const std::wstring &text, wchar_t *buffer, size_t count);

}  // namespace host

#endif  // HOST_FORMAT_H
