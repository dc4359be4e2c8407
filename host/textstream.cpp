// The wide text streams of the box's C runtime (_wfopen, fgetws, fclose) on
// the simulated file system.
//
// Files on the card are byte files. Each byte becomes one wide character of
// the same value (Latin-1). In text mode (the default, "r" or "rt") a CR
// directly followed by LF is read as LF alone; any other CR stays. Binary mode
// ("rb") delivers every byte as it stands. Only reading is supported.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/fs.h"
#include "platform/ce.h"

struct CeTextStream {
  std::FILE *file = nullptr;
  bool text = true;
};

namespace {

// Reads one character, -1 at the end of the file or on a read error.
int ReadChar(CeTextStream *s) {
  int c = std::fgetc(s->file);
  if (c == EOF) return -1;
  if (c == '\r' && s->text) {
    int n = std::fgetc(s->file);
    if (n == '\n') return '\n';
    if (n != EOF) std::ungetc(n, s->file);
  }
  return c;
}

}  // namespace

CE_FILE *_wfopen(const WCHAR *filename, const WCHAR *mode) {
  if (filename == nullptr || mode == nullptr || mode[0] != L'r') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool text = true;
  for (const WCHAR *m = mode + 1; *m; ++m) {
    if (*m == L'b')
      text = false;
    else if (*m == L't')
      text = true;
    else {  // "+" (writing) or anything unknown
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  std::string hostPath;
  uint32_t error = 0;
  if (!host::ResolveCePath(filename, &hostPath, &error)) {
    SetLastError(error);
    return nullptr;
  }
  const int fd = host::OpenBoxFile(hostPath, &error);
  if (fd < 0) {
    SetLastError(error);
    return nullptr;
  }
  std::FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  CeTextStream *s = new CeTextStream();
  s->file = f;
  s->text = text;
  return s;
}

WCHAR *fgetws(WCHAR *buffer, int count, CE_FILE *stream) {
  if (buffer == nullptr || stream == nullptr || count <= 0) return nullptr;
  int n = 0;
  while (n < count - 1) {
    int c = ReadChar(stream);
    if (c < 0) break;
    buffer[n++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
    if (c == '\n') break;
  }
  if (n == 0 && count > 1) return nullptr;  // end of file (or error) with nothing read
  buffer[n] = L'\0';
  return buffer;
}

int fclose(CE_FILE *stream) {
  if (stream == nullptr) return EOF;
  int rc = std::fclose(stream->file);
  delete stream;
  return rc == 0 ? 0 : EOF;
}
