/*
 * Writes and reads JSON text. JsonWriter appends pretty-printed JSON to out_, indenting two spaces
 * per open container. Its stack_ records, for each open container, whether anything has been
 * written yet, so a comma and newline come before every element except the first. Key sets
 * afterKey_ so the value that follows stays on the key's line. Begin and End calls must be
 * balanced, and Key must be called inside an open object. ParseJson resets the value and runs a
 * recursive-descent JsonParser, which fills each JsonValue's kind and the member for that kind and
 * reports the first failure with its line number.
 */
#include "tools/qfu/json.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qfu {

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t Utf8Length(const std::string &text, size_t i) {
  // The caller guarantees that `i` is inside the text. Lead bytes C0, C1 and F5 to FF are rejected
  // here because they could only start overlong or out-of-range forms.
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(text[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (t & 0x3F);
  }
  // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong. ED A0 80 decodes to 0xD800, a
  // surrogate. F4 90 80 80 decodes to 0x110000, which is out of range. Each of these gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string JsonWriter::Escape(const std::string &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (const size_t n = Utf8Length(text, i)) {
          out.append(text, i, n);  // UTF-8 passes through unchanged
          i += n;
          continue;
        } else {
          // A byte that is not UTF-8 (a Latin-1 file name): the character of
          // that value, so the output stays valid UTF-8.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// A value written right after Key goes on the key's line with no comma. Inside a container, every
// element but the first is preceded by a comma, and each element starts on a fresh indented line.
// At top level nothing is added.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().empty) out_ += ',';
    stack_.back().empty = false;
    NewLine();
  }
}

JsonWriter &JsonWriter::Key(const std::string &key) {
  // This needs an open container on the stack. It writes its own comma and newline, and afterKey_
  // makes the value that follows skip them.
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  NewLine();
  out_ += Escape(key) + ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter &JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // A new container starts with nothing written, so its first element gets no comma.
  stack_.push_back({true, true});
  return *this;
}

JsonWriter &JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter &JsonWriter::EndObject() {
  // An empty container closes on the same line as "{}". Otherwise the bracket goes on its own
  // line; popping first gives it the parent's indentation. Closing the outermost container ends
  // the text with a newline.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += '}';
  if (stack_.empty()) out_ += '\n';
  return *this;
}

JsonWriter &JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
  if (stack_.empty()) out_ += '\n';
  return *this;
}

JsonWriter &JsonWriter::String(const std::string &value) {
  BeforeValue();
  out_ += Escape(value);
  return *this;
}

JsonWriter &JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter &JsonWriter::UInt(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter &JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace qfu

namespace qfu {

// A missing key, or a value that is not an object, returns a shared empty value, so lookups such
// as v["a"]["b"][0] can be chained without checks.
const JsonValue &JsonValue::operator[](const std::string &key) const {
  static const JsonValue kAbsent;
  const auto it = o.find(key);
  return kind == kObject && it != o.end() ? it->second : kAbsent;
}

const JsonValue &JsonValue::operator[](size_t i) const {
  static const JsonValue kAbsent;
  return kind == kArray && i < a.size() ? a[i] : kAbsent;
}

namespace {

class JsonParser {
 public:
  explicit JsonParser(const std::string &text) : t_(text) {}

  bool Document(JsonValue *v, std::string *error) {
    // The document must be a single value followed only by whitespace. On failure, the line number
    // is one plus the count of newlines before the position where parsing stopped.
    const bool ok = Value(v, 0) && (Space(), p_ == t_.size() || Fail("text after the document"));
    if (!ok) {
      size_t line = 1;
      for (size_t i = 0; i < p_ && i < t_.size(); ++i) line += t_[i] == '\n';
      *error = "line " + std::to_string(line) + ": " + why_;
    }
    return ok;
  }

 private:
  bool Fail(const std::string &why) {
    // Only the first reason is kept, so a Fail on the way back out cannot replace the reason
    // nearest the error.
    if (why_.empty()) why_ = why;
    return false;
  }
  void Space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  bool Eat(char c) {
    Space();
    if (p_ < t_.size() && t_[p_] == c) return ++p_, true;
    return false;
  }
  // This matches the literal exactly at p_, without skipping spaces; Value has already skipped
  // them.
  bool Word(const char *w) {
    const std::string word = w;
    if (t_.compare(p_, word.size(), word) != 0) return false;
    p_ += word.size();
    return true;
  }
  static void AppendUtf8(uint32_t cp, std::string *out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string *out) {
    // Eat skips whitespace before the opening quote. Unescaped bytes are copied as they are.
    if (!Eat('"')) return Fail("expected a string");
    while (p_ < t_.size() && t_[p_] != '"') {
      const unsigned char c = static_cast<unsigned char>(t_[p_++]);
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      // A backslash as the last byte ends the loop, and the check after it reports the missing
      // closing quote.
      if (p_ >= t_.size()) break;
      const char e = t_[p_++];
      static const char kFrom[] = "\"\\/bfnrt", kTo[] = "\"\\/\b\f\n\r\t";
      // The test of `e` keeps a NUL byte from matching the terminator of kFrom. An escape maps by
      // position, so 'n' at index 5 gives kTo[5], a newline.
      if (const char *at = e ? std::strchr(kFrom, e) : nullptr) {
        *out += kTo[at - kFrom];
      } else if (e == 'u' && p_ + 4 <= t_.size()) {
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          const char h = t_[p_++];
          const int d = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (d < 0) return Fail("a bad \\u escape");
          cp = cp << 4 | static_cast<uint32_t>(d);
        }
        AppendUtf8(cp, out);
      } else {
        return Fail("a bad escape in a string");
      }
    }
    if (p_ >= t_.size()) return Fail("a string without its closing quote");
    ++p_;
    return true;
  }
  bool Number(JsonValue *v) {
    const size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    while (p_ < t_.size() && t_[p_] != 0 && std::strchr("0123456789.eE+-", t_[p_])) ++p_;
    const std::string text = t_.substr(start, p_ - start);
    // The scanned text must end in a digit. This rejects "1." and "1e", as well as an empty scan
    // caused by a byte that starts no value.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.back()))))
      return Fail("expected a value");
    char *end = nullptr;
    errno = 0;
    v->kind = JsonValue::kNumber;
    // Only plain digit strings set isUInt. Example: "18446744073709551616" overflows, strtoull
    // sets ERANGE, and strtod below gives about 1.8e19 instead.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
      v->u = std::strtoull(text.c_str(), &end, 10);
      v->isUInt = errno == 0;
      v->n = static_cast<double>(v->u);
      if (v->isUInt) return true;
    }
    errno = 0;
    v->n = std::strtod(text.c_str(), &end);
    // strtod must consume the whole scan. Example: "1.2.3" stops at the second '.', so it is
    // reported as malformed.
    if (end != text.c_str() + text.size()) return Fail("a malformed number");
    return true;
  }
  bool Value(JsonValue *v, int depth) {
    // A value inside more than 64 nested containers is rejected, which bounds the recursion.
    if (depth > 64) return Fail("nested too deeply");
    Space();
    if (p_ >= t_.size()) return Fail("the document ends early");
    const char c = t_[p_];
    if (c == '{') {
      ++p_;
      v->kind = JsonValue::kObject;
      if (Eat('}')) return true;
      do {
        Space();
        std::string key;
        if (!String(&key)) return false;
        if (!Eat(':')) return Fail("expected ':'");
        if (!Value(&v->o[key], depth + 1)) return false;
      } while (Eat(','));
      return Eat('}') || Fail("expected ',' or '}'");
    }
    if (c == '[') {
      ++p_;
      v->kind = JsonValue::kArray;
      if (Eat(']')) return true;
      do {
        // The element is added first so it can be parsed in place. After a failure the partial
        // element stays, but the whole parse reports failure.
        v->a.emplace_back();
        if (!Value(&v->a.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']') || Fail("expected ',' or ']'");
    }
    if (c == '"') {
      v->kind = JsonValue::kString;
      return String(&v->s);
    }
    if (Word("true")) return v->kind = JsonValue::kBool, v->b = true, true;
    if (Word("false")) return v->kind = JsonValue::kBool, true;
    // For null, the value keeps the state it was created with.
    if (Word("null")) return true;
    return Number(v);
  }

  const std::string &t_;
  size_t p_ = 0;
  std::string why_;
};

}  // namespace

bool ParseJson(const std::string &text, JsonValue *value, std::string *error) {
  *value = JsonValue();
  return JsonParser(text).Document(value, error);
}

}  // namespace qfu
