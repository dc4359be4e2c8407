// The parts of the box's C library whose results differ from the host's
// because its long is 32 bits wide.
#include <cerrno>
#include <cwchar>
#include <cwctype>

#include "platform/ce.h"

DWORD CeWcstoul(const WCHAR *str, WCHAR **endptr, int base) {
  const WCHAR *p = str;
  while (std::iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (*p == L'-' || *p == L'+') {
    negative = *p == L'-';
    ++p;
  }
  // After the sign the digits (or the 0x prefix) must follow at once; the
  // host's conversion would skip white space or take a second sign there.
  if (std::iswspace(static_cast<wint_t>(*p)) || *p == L'-' || *p == L'+') {
    if (endptr) *endptr = const_cast<WCHAR *>(str);
    return 0;
  }
  WCHAR *end = nullptr;
  const int savedErrno = errno;
  errno = 0;
  const unsigned long long magnitude = std::wcstoull(p, &end, base);
  const bool overflow = errno == ERANGE || magnitude > 0xFFFFFFFFull;
  if (errno == 0) errno = savedErrno;
  if (endptr) *endptr = end == p ? const_cast<WCHAR *>(str) : end;
  if (end == p) return 0;
  if (overflow) {
    errno = ERANGE;
    return 0xFFFFFFFFu;
  }
  const DWORD value = static_cast<DWORD>(magnitude);
  return negative ? static_cast<DWORD>(0u - value) : value;
}
