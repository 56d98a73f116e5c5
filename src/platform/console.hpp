#pragma once
// The program's console lines. UTF-8 text reaches a Windows console as
// UTF-16 through the console itself; through a pipe or into a file it stays
// UTF-8 bytes everywhere.
#include <string>

namespace quorvel::platform {

enum class ConsoleStream { output, error };

// Writes the text as it is (line ends included) and flushes it.
void writeConsole(ConsoleStream stream, const std::string& text);

}  // namespace quorvel::platform
