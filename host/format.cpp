// The box's printf dialect (see host/format.h) and the formatting calls of
// its C runtime and kernel.
#include "host/format.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "host/box.h"
#include "platform/ce.h"

namespace host {
namespace {

// va_list cannot be passed on by reference portably; a copy wrapped in a
// struct can.
struct ArgList {
  va_list ap;
};

// One conversion's parsed flags, width, precision and length modifier; Format builds a fresh one
// for each '%' and hands it to the emitters.
struct FieldFormat {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;
  int width = 0;
  int precision = -1;  // -1: none given
  // EmitInteger reads kLong exactly like kDefault, because long is 32 bits on the box; for c, C, s
  // and S, kLong forces a wide argument and kShort a narrow one.
  enum Length { kDefault, kShort, kLong, kLongLong } length = kDefault;
};

template <class CharT>
void Pad(std::basic_string<CharT> &out, int count, CharT c) {
  // A zero or negative count appends nothing, so a body wider than its field is never cut.
  if (count > 0) out.append(static_cast<size_t>(count), c);
}

// Lays out a body (already converted) with sign/prefix, zero padding and
// justification.
template <class CharT>
void EmitField(std::basic_string<CharT> &out, const FieldFormat &field, const std::basic_string<CharT> &prefix,
               const std::basic_string<CharT> &body, bool zeroPadAllowed) {
  int len = static_cast<int>(prefix.size() + body.size());
  // fill is the room left in the field: width 6 with prefix "-" and body "42" gives fill 3, so "
  // -42" when right-justified, "-00042" when zero-padded and "-42   " when left-justified.
  int fill = field.width - len;
  // Left justification is tested first, so "-" overrides "0".
  if (field.left) {
    out += prefix;
    out += body;
    Pad(out, fill, static_cast<CharT>(' '));
  } else if (field.zero && zeroPadAllowed) {
    out += prefix;
    Pad(out, fill, static_cast<CharT>('0'));
    out += body;
  } else {
    Pad(out, fill, static_cast<CharT>(' '));
    out += prefix;
    out += body;
  }
}

template <class CharT>
std::basic_string<CharT> Digits(uint64_t value, unsigned base, bool upper) {
  // Each remainder is inserted at the front, so digits come out most significant first; the
  // do-while makes a value of 0 give "0".
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::basic_string<CharT> s;
  do {
    s.insert(s.begin(), static_cast<CharT>(set[value % base]));
    value /= base;
  } while (value != 0);
  return s;
}

template <class CharT>
void EmitInteger(std::basic_string<CharT> &out, const FieldFormat &field, CharT conv, ArgList &args) {
  // Only d and i read a signed argument; u, o, x and X read an unsigned one of the same size.
  bool isSigned = conv == 'd' || conv == 'i';
  uint64_t magnitude = 0;
  bool negative = false;
  if (isSigned) {
    int64_t v;
    switch (field.length) {
      case FieldFormat::kLongLong:
        v = va_arg(args.ap, long long);
        break;
      case FieldFormat::kShort:
        // The argument arrives promoted to int; the cast keeps its low 16 bits with their sign, so
        // %hd of 65535 prints -1.
        v = static_cast<short>(va_arg(args.ap, int));
        break;
      default:  // int and the box's 32-bit long
        v = va_arg(args.ap, int);
        break;
    }
    negative = v < 0;
    // Negating in unsigned arithmetic gives the magnitude even for the most negative 64-bit value,
    // where -v would overflow.
    magnitude = negative ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    switch (field.length) {
      case FieldFormat::kLongLong:
        magnitude = va_arg(args.ap, unsigned long long);
        break;
      case FieldFormat::kShort:
        magnitude = static_cast<unsigned short>(va_arg(args.ap, unsigned int));
        break;
      default:
        magnitude = va_arg(args.ap, unsigned int);
        break;
    }
  }
  unsigned base = (conv == 'x' || conv == 'X') ? 16u : conv == 'o' ? 8u : 10u;
  std::basic_string<CharT> body;
  // Precision 0 with value 0 prints no digits at all: "%.0d" of 0 gives an empty body, which is
  // still padded to the width.
  if (!(field.precision == 0 && magnitude == 0)) body = Digits<CharT>(magnitude, base, conv == 'X');
  // Precision is a minimum digit count: "%.5x" of 0x2a gives "0002a".
  if (field.precision > static_cast<int>(body.size()))
    body.insert(body.begin(), static_cast<size_t>(field.precision) - body.size(), static_cast<CharT>('0'));
  std::basic_string<CharT> prefix;
  if (isSigned) {
    if (negative)
      prefix += static_cast<CharT>('-');
    else if (field.plus)
      prefix += static_cast<CharT>('+');
    else if (field.space)
      prefix += static_cast<CharT>(' ');
  } else if (field.alt && magnitude != 0) {
    // The 0x or 0X prefix is added only for nonzero values, and its letter follows the
    // conversion's case.
    if (base == 16) {
      prefix += static_cast<CharT>('0');
      prefix += static_cast<CharT>(conv);
    } else if (base == 8 && (body.empty() || body[0] != '0')) {
      body.insert(body.begin(), static_cast<CharT>('0'));
    }
  }
  // Once a precision is given, zero padding is ignored: "%08.3d" of 5 prints "     005".
  EmitField(out, field, prefix, body, field.precision < 0);
}

// A character or string argument in the other width than CharT.
inline wchar_t Widen(char c) {
  // The byte is read as unsigned first, so bytes 0x80 to 0xFF become U+0080 to U+00FF instead of
  // negative values.
  return static_cast<wchar_t>(static_cast<unsigned char>(c));
}
inline char Narrow(wchar_t c) {
  return static_cast<uint32_t>(c) <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
}

template <class CharT, class SrcT>
std::basic_string<CharT> ConvertString(const SrcT *s, int precision) {
  std::basic_string<CharT> body;
  if (s == nullptr) {
    const char *null = "(null)";
    // The "(null)" text is cut by precision like any other string: "%.3s" of a null pointer prints
    // "(nu".
    for (; *null && (precision < 0 || static_cast<int>(body.size()) < precision); ++null)
      body += static_cast<CharT>(*null);
    return body;
  }
  // Precision counts characters, and every source character becomes exactly one output character
  // in either direction.
  for (; *s && (precision < 0 || static_cast<int>(body.size()) < precision); ++s) {
    if constexpr (sizeof(CharT) == sizeof(SrcT))
      body += static_cast<CharT>(*s);
    else if constexpr (sizeof(CharT) > sizeof(SrcT))
      body += static_cast<CharT>(Widen(*s));
    else
      body += static_cast<CharT>(Narrow(*s));
  }
  return body;
}

template <class CharT>
std::basic_string<CharT> Format(const CharT *fmt, ArgList &args) {
  constexpr bool kWide = sizeof(CharT) == sizeof(wchar_t);
  std::basic_string<CharT> out;
  // A null format yields an empty result rather than being read.
  if (fmt == nullptr) return out;
  const CharT *p = fmt;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // start remembers the '%' so that a directive the text ends inside can be copied back
    // unchanged.
    const CharT *start = p++;
    FieldFormat field;
    // Flags may come in any order and may repeat.
    for (;; ++p) {
      if (*p == '-')
        field.left = true;
      else if (*p == '+')
        field.plus = true;
      else if (*p == ' ')
        field.space = true;
      else if (*p == '0')
        field.zero = true;
      else if (*p == '#')
        field.alt = true;
      else
        break;
    }
    if (*p == '*') {
      field.width = va_arg(args.ap, int);
      // A negative width taken from the arguments means left justification with its absolute
      // value, so "%*d" with -4 and 7 prints "7   ".
      if (field.width < 0) {
        field.left = true;
        field.width = -field.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') field.width = field.width * 10 + static_cast<int>(*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      // A dot with no digits means precision 0, so "%.d" of 0 prints nothing.
      field.precision = 0;
      if (*p == '*') {
        field.precision = va_arg(args.ap, int);
        // A negative precision taken from the arguments counts as none given.
        if (field.precision < 0) field.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') field.precision = field.precision * 10 + static_cast<int>(*p++ - '0');
      }
    }
    if (*p == 'h') {
      field.length = FieldFormat::kShort;
      ++p;
    } else if (*p == 'l') {
      ++p;
      field.length = FieldFormat::kLong;
      if (*p == 'l') {
        field.length = FieldFormat::kLongLong;
        ++p;
      }
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      // The comparison stops at the first mismatch, so it never reads past a terminator that ends
      // the format early.
      field.length = FieldFormat::kLongLong;
      p += 3;
    }
    CharT conv = *p;
    if (conv == 0) {  // a lone % at the end: printed as it stands
      // This also keeps flags, width and a length modifier, so a format ending in "%-5l" appears
      // as it stands.
      out.append(start, p);
      break;
    }
    ++p;
    switch (conv) {
      case '%':
        out += static_cast<CharT>('%');
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        EmitInteger(out, field, conv, args);
        break;
      case 'p': {
        // A pointer prints as uppercase hex, zero-filled to two digits per byte of a host pointer
        // and without a prefix; the 0 flag and precision have no effect.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args.ap, void *));
        std::basic_string<CharT> body = Digits<CharT>(v, 16, true);
        body.insert(body.begin(), sizeof(void *) * 2 - body.size(), static_cast<CharT>('0'));
        EmitField(out, field, std::basic_string<CharT>(), body, false);
        break;
      }
      case 'c':
      case 'C': {
        // %c is a character of the function's own width, %C of the other one;
        // h and l force narrow and wide.
        bool argWide = (conv == 'c') == kWide;
        if (field.length == FieldFormat::kShort) argWide = false;
        if (field.length == FieldFormat::kLong) argWide = true;
        std::basic_string<CharT> body;
        if (argWide) {
          // A wide character travels through the arguments promoted to wint_t, so it is read as
          // wint_t.
          wchar_t wc = static_cast<wchar_t>(va_arg(args.ap, wint_t));
          body += kWide ? static_cast<CharT>(wc) : static_cast<CharT>(Narrow(wc));
        } else {
          char c = static_cast<char>(va_arg(args.ap, int));
          body += kWide ? static_cast<CharT>(Widen(c)) : static_cast<CharT>(c);
        }
        EmitField(out, field, std::basic_string<CharT>(), body, false);
        break;
      }
      case 's':
      case 'S': {
        bool argWide = (conv == 's') == kWide;
        if (field.length == FieldFormat::kShort) argWide = false;
        if (field.length == FieldFormat::kLong) argWide = true;
        // argWide decides which pointer type is taken from the arguments and which conversion
        // applies to it.
        std::basic_string<CharT> body =
            argWide ? ConvertString<CharT>(va_arg(args.ap, const wchar_t *), field.precision)
                    : ConvertString<CharT>(va_arg(args.ap, const char *), field.precision);
        EmitField(out, field, std::basic_string<CharT>(), body, false);
        break;
      }
      default:
        // Flags, width and precision are dropped here, so "%5q" prints just "q".
        out += conv;
        break;
    }
  }
  return out;
}

template <class CharT>
int Store(const std::basic_string<CharT> &text, CharT *buffer, size_t count) {
  // Without a buffer, only an empty text counts as success.
  if (buffer == nullptr || count == 0) return text.empty() ? 0 : -1;
  // For count 4: "abc" is stored with a terminator and returns 3; "abcd" is stored without one and
  // returns 4; "abcde" stores "abcd" and returns -1.
  if (text.size() < count) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(CharT));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::memcpy(buffer, text.data(), count * sizeof(CharT));
  return text.size() == count ? static_cast<int>(count) : -1;
}

}  // namespace

std::string FormatNarrow(const char *format, va_list args) {
  ArgList a;
  // Formatting consumes a copy, so the caller's list stays valid for its own va_end.
  va_copy(a.ap, args);
  std::string s = Format(format, a);
  va_end(a.ap);
  return s;
}

std::wstring FormatWide(const wchar_t *format, va_list args) {
  ArgList a;
  va_copy(a.ap, args);
  std::wstring s = Format(format, a);
  va_end(a.ap);
  return s;
}

int StoreBounded(const std::string &text, char *buffer, size_t count) {
  return Store(text, buffer, count);
}
int StoreBounded(const std::wstring &text, wchar_t *buffer, size_t count) {
  return Store(text, buffer, count);
}

}  // namespace host

// ---- the calls of the box's C runtime and kernel ----------------------------

int _vsnprintf(char *buffer, size_t count, const char *format, va_list args) {
  return host::StoreBounded(host::FormatNarrow(format, args), buffer, count);
}

int _snprintf(char *buffer, size_t count, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The variadic forms only gather their arguments and share one path through _vsnprintf.
  int n = _vsnprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

int _snwprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = host::FormatWide(format, args);
  va_end(args);
  // The list is ended before storing, because the text is already complete.
  return host::StoreBounded(text, buffer, count);
}

// The kernel formats into a bounded buffer; longer messages are cut.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  constexpr size_t kMaxChars = 4096;
  va_list args;
  va_start(args, lpszFmt);
  std::wstring text = host::FormatWide(lpszFmt, args);
  va_end(args);
  // The cut counts wchar_t units and is applied before Write, so an over-long message also loses
  // any line end at its tail.
  if (text.size() > kMaxChars) text.resize(kMaxChars);
  host::Debug().Write(text);
}
