#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/process.hpp"
#include "platform/text_windows.hpp"

namespace quorvel::platform {
namespace {

const char* const kLaunchFault = "Browser nicht gestartet.";

std::function<void()>* interruptAction = nullptr;
std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!interrupted.exchange(true) && interruptAction) std::thread(*interruptAction).detach();
  return TRUE;
}

// Appends one argument so that the child's command-line parser reads it
// back unchanged: quoted when it holds blanks or quotes, with the
// backslashes before a quote doubled.
void appendArgument(std::wstring& command, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command += argument;
    return;
  }
  command += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    command.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    command += c;
  }
  command.append(2 * backslashes, L'\\');
  command += L'"';
}

}  // namespace

void watchInterrupt(std::function<void()> onFirst) {
  interruptAction = new std::function<void()>(std::move(onFirst));
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

Result<> launchBrowser(const std::string& url, std::function<void()>) {
  // By its full path in the system folder: a bare name would be looked up
  // in the program's own folder and the working folder first, where a
  // planted copy would run instead.
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail(kLaunchFault);
  std::wstring program = std::wstring(system, length) + L"\\rundll32.exe";
  std::wstring command;
  appendArgument(command, program);
  command += L' ';
  appendArgument(command, L"url.dll,FileProtocolHandler");
  command += L' ';
  appendArgument(command, widen(url));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return fail(kLaunchFault);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

void launchDone() {}

}  // namespace quorvel::platform

namespace quorvel::platform {

// The Windows heap already takes large blocks from the system and gives them
// back when they are freed, and it keeps no heap per thread.
void tuneAllocator() {}

// Windows writes a crash dump only where the user has switched local dumps on.
void noCoreDumps() {}

void returnFreedMemory() {}

std::size_t descriptorLimit() { return 0; }

}  // namespace quorvel::platform
