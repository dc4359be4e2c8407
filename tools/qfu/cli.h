// Command-line plumbing of qfu: exit statuses, the errors that map onto them,
// a small option parser and number parsing for option values.
#ifndef TOOLS_QFU_CLI_H
#define TOOLS_QFU_CLI_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qfu {

// Exit statuses of every subcommand.
enum ExitStatus : int {
  kExitDone = 0,       // the update finished (or the subcommand did what was asked)
  kExitFailed = 1,     // the update failed (or a check found a difference)
  kExitConfig = 2,     // no update card, or no "flashing.txt" on it
  kExitUsage = 64,     // the command line is wrong
  kExitBadInput = 65,  // an input is unreadable or malformed
};

// Thrown by a subcommand; main() prints the message and exits with the status.
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string &message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline Failure UsageError(const std::string &m) {
  return Failure(kExitUsage, m);
}
inline Failure InputError(const std::string &m) {
  return Failure(kExitBadInput, m);
}

struct OptionDef {
  const char *name;  // without the leading "--"
  bool takesValue;
  bool repeatable;
  char shortName = 0;  // "-o" for output, or 0
};

// Parsed command line of one subcommand: options by name (every occurrence)
// and positional arguments in order. "--name value" and "--name=value" are
// both accepted; "--" ends the options.
class Args {
 public:
  // Throws a usage error for an unknown option, a missing value or a
  // repeated option that is not repeatable. Sets help() for -h/--help.
  Args(const std::vector<std::string> &argv, const std::vector<OptionDef> &options);

  bool help() const { return help_; }
  bool has(const std::string &name) const { return values_.count(name) != 0; }
  std::string get(const std::string &name, const std::string &fallback = "") const;
  const std::vector<std::string> &all(const std::string &name) const;
  const std::vector<std::string> &positionals() const { return positionals_; }

 private:
  bool help_ = false;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// An unsigned number written in decimal or with a 0x prefix in hexadecimal.
// Throws a usage error naming `what` when text is not such a number or
// exceeds `max`.
uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t max = UINT64_MAX);
// Comma-separated numbers as above ("3,0x40,100"); an empty list is allowed.
std::vector<uint64_t> ParseNumberList(const std::string &text, const std::string &what, uint64_t max);

// A size in bytes with an optional k or M suffix ("4096", "64k", "1M",
// "0x8000"), at most 0xFFFFFFFF bytes. Errors quote the text as given.
uint64_t ParseSize(const std::string &text, const std::string &what);
// The box's RAM in MB: 128 or 256, in decimal or 0x-hex.
uint32_t ParseRam(const std::string &text);

std::string Hex32(uint32_t value);  // "0x0000ABCD"

}  // namespace qfu

#endif  // TOOLS_QFU_CLI_H
