/*
 * Parses one subcommand's argv against a table of OptionDef into per-name value lists plus
 * positional arguments, and turns option text into numbers. A short option is first mapped to its
 * long name, then goes through the same lookup. Every mistake throws a UsageError, which carries
 * kExitUsage. ParseNumber checks for overflow against the caller's maximum before each multiply.
 * ParseSize and ParseRam reuse it and only rephrase its errors.
 */
#include "tools/qfu/cli.h"

#include <cstdio>

#include "tools/qfu/suggest.h"

namespace qfu {

Args::Args(const std::vector<std::string> &argv, const std::vector<OptionDef> &options) {
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string &arg = argv[i];
    // A lone "-", an empty argument and anything after "--" are positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Help is recognised even when the table lacks it. Parsing goes on, so a later bad option
    // still throws.
    if (arg == "-h" || arg == "--help") {
      help_ = true;
      continue;
    }
    std::string name;
    if (arg.compare(0, 2, "--") == 0) {
      name = arg.substr(2);
    } else {
      // Only an exact two-character "-x" matches, so "-ofile" and "-o=x" are unknown options.
      for (const OptionDef &s : options) {
        if (arg.size() == 2 && s.shortName != 0 && arg[1] == s.shortName) name = s.name;
      }
      if (name.empty()) throw UsageError("unknown option '" + arg + "'");
    }
    std::string value;
    bool inlineValue = false;
    // Only a long form can carry "=value"; the value may be empty ("--tag=").
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const OptionDef *option = nullptr;
    for (const OptionDef &s : options) {
      if (name == s.name) option = &s;
    }
    if (option == nullptr) {
      std::vector<std::string> names;
      for (const OptionDef &s : options) names.push_back(s.name);
      throw UsageError("unknown option '--" + name + "'" + DidYouMean(name, names, "--"));
    }
    if (option->takesValue) {
      if (!inlineValue) {
        if (i + 1 >= argv.size()) throw UsageError("option '--" + name + "' needs a value");
        // The next argument is taken even when it starts with '-': "--output --json" stores
        // "--json" as the value.
        value = argv[++i];
      }
    } else if (inlineValue) {
      throw UsageError("option '--" + name + "' takes no value");
    }
    // operator[] creates the slot on first use. Flags store "", so has() reports them and a
    // repeated flag is caught too.
    std::vector<std::string> &slot = values_[name];
    if (!slot.empty() && !option->repeatable) throw UsageError("option '--" + name + "' given twice");
    slot.push_back(value);
  }
}

std::string Args::get(const std::string &name, const std::string &fallback) const {
  auto it = values_.find(name);
  // With a repeatable option, get returns the last occurrence.
  return it == values_.end() ? fallback : it->second.back();
}

const std::vector<std::string> &Args::all(const std::string &name) const {
  // A static empty vector lets an absent name still be returned by reference.
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t max) {
  size_t pos = 0;
  unsigned base = 10;
  // "0x" alone (length 2) stays decimal and then fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos >= text.size()) throw UsageError("bad " + what + " '" + text + "': not a number");
  uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw UsageError("bad " + what + " '" + text + "': not a number");
    }
    // Checked before the multiply, so value never wraps. With max 255, "256" stops at 25 > (255 -
    // 6) / 10 = 24. The digit > max test keeps max - digit from underflowing.
    if (digit > max || value > (max - digit) / base)
      throw UsageError("bad " + what + " '" + text + "': too large");
    value = value * base + digit;
  }
  return value;
}

std::vector<uint64_t> ParseNumberList(const std::string &text, const std::string &what, uint64_t max) {
  std::vector<uint64_t> out;
  // An empty text gives an empty list, but an empty item ("3,,4" or a trailing comma) fails as not
  // a number.
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    out.push_back(ParseNumber(item, what, max));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

uint64_t ParseSize(const std::string &text, const std::string &what) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
    unit = 1024;
    digits.pop_back();
  } else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M')) {
    unit = 1024 * 1024;
    digits.pop_back();
  }
  // The limit is in units: 0xFFFFFFFF / 1024 = 4194303, so "4194303k" fits and "4194304k" is too
  // large.
  const uint64_t max = 0xFFFFFFFFu / unit;  // an image's length word is 32 bits
  try {
    return ParseNumber(digits, what, max) * unit;
  } catch (const Failure &f) {
    // The same reason, but naming the text with its unit.
    const std::string m = f.what();
    // Keeps ParseNumber's reason, the text after its last ": ", but quotes the original text: "bad
    // size '5000000k': too large" instead of quoting "5000000".
    const size_t colon = m.rfind(": ");
    throw UsageError("bad " + what + " '" + text + "'" + (colon == std::string::npos ? "" : m.substr(colon)));
  }
}

uint32_t ParseRam(const std::string &text) {
  uint64_t mb = 0;
  try {
    // Every parse failure folds into the single "128 or 256" message; "0x80" is accepted as 128.
    mb = ParseNumber(text, "--ram", 0xFFFF);
  } catch (const Failure &) {
    mb = 0;
  }
  if (mb != 128 && mb != 256) throw UsageError("bad --ram '" + text + "' (128 or 256)");
  return static_cast<uint32_t>(mb);
}

std::string Hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace qfu
