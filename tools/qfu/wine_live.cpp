/*
 * Turns the box program's event file into calls on the run view. Poll reads only the bytes added
 * since its last call and cuts them into whole lines, keeping an unended tail for later. Event
 * sets the box's time from each line, then acts on the line's first letter. Dialog texts and the
 * last display picture are kept between events, so each view update gets the full current state.
 * After the events, the program's new stderr bytes go to qfu's stderr.
 */
#include "tools/qfu/wine_live.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace qfu {

namespace {

// Only \n and \r become control characters; a backslash before any other character gives that
// character, and a lone backslash at the end is kept.
std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The next space-separated word of `line` from `at`.
std::string Word(const std::string &line, size_t *at) {
  // With no space after `at`, the word runs to the line's end and *at moves past size(), which
  // callers clamp with std::min before substr.
  const size_t end = std::min(line.find(' ', *at), line.size());
  std::string word = line.substr(*at, end - *at);
  *at = end + 1;
  return word;
}

}  // namespace

std::string WineLiveFollower::message() const {
  const auto message = texts_.find(1001), image = texts_.find(1003);
  std::string text = message != texts_.end() ? message->second : "";
  if (image != texts_.end() && !image->second.empty()) text += (text.empty() ? "" : " ") + image->second;
  return text;
}

void WineLiveFollower::Poll() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // none before the program makes it
  char buffer[65536];
  ssize_t n;
  // pread at the saved offset continues where the last call stopped, even though the file is
  // opened again on each call.
  while (fd >= 0 && (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset_))) > 0) {
    offset_ += static_cast<uint64_t>(n);
    partial_.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
      Event(partial_.substr(start, end - start));
    // Only the unended tail stays, so a line split across two reads is passed on once its newline
    // comes.
    partial_.erase(0, start);
  }
  if (fd >= 0) close(fd);
  // After the events: a power cut's line comes after what the box showed.
  const int errors = errorsPath_.empty() ? -1 : open(errorsPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (errors < 0) return;
  while ((n = pread(errors, buffer, sizeof buffer, static_cast<off_t>(errorsOffset_))) > 0) {
    errorsOffset_ += static_cast<uint64_t>(n);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(2, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
  }
  close(errors);
}

void WineLiveFollower::Event(const std::string &line) {
  if (line.size() < 2) return;
  // Each line is a kind letter, a space, the box's time in milliseconds, then that kind's fields.
  size_t at = 2;
  const uint64_t ms = std::strtoull(Word(line, &at).c_str(), nullptr, 10);
  view_->SetBoxTimeMs(ms);
  lastMs_ = ms;
  switch (line[0]) {
    case 'T':
      debugOutput_(Unescape(line.substr(std::min(at, line.size()))));
      break;
    case 'S': {
      const int id = std::atoi(Word(line, &at).c_str());
      texts_[id] = Unescape(line.substr(std::min(at, line.size())));
      view_->OnDialogState(texts_[1004], texts_[1001], texts_[1003], progress_);
      break;
    }
    case 'P': {
      Word(line, &at);  // the bar's id: there is one
      const int pos = std::atoi(Word(line, &at).c_str());
      const int low = std::atoi(Word(line, &at).c_str());
      const int high = std::atoi(Word(line, &at).c_str());
      // e.g. "P 1500 7 30 0 60" gives (30-0)*100/(60-0) = 50; an empty or reversed range gives 0.
      progress_ = high > low ? (pos - low) * 100 / (high - low) : 0;
      view_->OnDialogState(texts_[1004], texts_[1001], texts_[1003], progress_);
      break;
    }
    case 'A':
      // The picture is only stored; it reaches the view with the next display line.
      art_ = Unescape(line.substr(std::min(at, line.size())));
      break;
    case 'D':
      view_->OnDisplay(Unescape(line.substr(std::min(at, line.size()))), art_);
      break;
    case 'L': {
      const bool on = Word(line, &at) == "1";
      view_->OnLcd(Unescape(line.substr(std::min(at, line.size()))), on);
      break;
    }
    default:
      break;
  }
}

}  // namespace qfu
