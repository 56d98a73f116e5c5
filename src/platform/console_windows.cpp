#include "platform/console.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/text_windows.hpp"

namespace quorvel::platform {
namespace {

// WriteConsoleW takes at most this many characters at once on older systems.
constexpr std::size_t kConsoleChunk = 8192;

}  // namespace

void writeConsole(ConsoleStream stream, const std::string& text) {
  std::FILE* file = stream == ConsoleStream::output ? stdout : stderr;
  HANDLE handle = GetStdHandle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    // A pipe or a file: the UTF-8 bytes as they are.
    std::fputs(text.c_str(), file);
    std::fflush(file);
    return;
  }
  // The C runtime would hand the bytes to the console in its own code page;
  // the console takes the characters themselves.
  std::fflush(file);
  std::wstring wide = widen(text);
  const wchar_t* at = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD count = static_cast<DWORD>(std::min(left, kConsoleChunk));
    if (!WriteConsoleW(handle, at, count, &written, nullptr) || written == 0) return;
    at += written;
    left -= written;
  }
}

}  // namespace quorvel::platform
