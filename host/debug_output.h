// The box's kernel debug output. NKDbgPrintfW appends text here; tests read
// it line by line, tools forward it to a file or the terminal as UTF-8.
#ifndef HOST_DEBUG_OUTPUT_H
#define HOST_DEBUG_OUTPUT_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class DebugOutput {
 public:
  using Sink = std::function<void(const std::string &utf8Line)>;

  // Appends wide text exactly as the program emitted it.
  void Write(const std::wstring &text);
  // Everything written so far, as UTF-8, line ends untouched.
  std::string Raw() const;
  // Complete lines so far (split at LF, one CR before the LF removed).
  std::vector<std::string> Lines() const;
  // Called for each complete line (without its line end) as it completes.
  void SetSink(Sink sink);
  void Clear();

  static std::string ToUtf8(const std::wstring &text);

 private:
  mutable std::mutex mu_;
  std::string raw_;
  std::vector<std::string> lines_;
  std::string pending_;
  Sink sink_;
};

}  // namespace host

#endif  // HOST_DEBUG_OUTPUT_H
