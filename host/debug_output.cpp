/*
 * Collects the program's debug output as UTF-8. Write keeps the raw text, splits it into finished
 * lines with any trailing carriage return removed, and passes those lines to an optional sink.
 * Text after the last newline waits in pending_ until a later Write completes it.
 */
#include "host/debug_output.h"

namespace host {

std::string DebugOutput::ToUtf8(const std::wstring &text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Values outside Unicode and lone surrogate halves become U+FFFD, so the result is always
    // valid UTF-8. Each wchar_t is taken as one code point.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void DebugOutput::Write(const std::wstring &text) {
  std::string utf8 = ToUtf8(text);
  std::vector<std::string> done;
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    raw_ += utf8;
    for (char c : utf8) {
      if (c == '\n') {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        lines_.push_back(pending_);
        done.push_back(pending_);
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
    // The sink is copied under the lock and called after the lock is released, so a sink may
    // itself call Write or Lines without deadlocking.
    sink = sink_;
  }
  if (sink)
    for (const std::string &line : done) sink(line);
}

std::string DebugOutput::Raw() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_;
}

std::vector<std::string> DebugOutput::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void DebugOutput::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void DebugOutput::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  raw_.clear();
  lines_.clear();
  pending_.clear();
}

}  // namespace host
