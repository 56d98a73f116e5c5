#include "platform/console.hpp"

#include <cstdio>

namespace quorvel::platform {

void writeConsole(ConsoleStream stream, const std::string& text) {
  std::FILE* file = stream == ConsoleStream::output ? stdout : stderr;
  std::fputs(text.c_str(), file);
  std::fflush(file);
}

}  // namespace quorvel::platform
