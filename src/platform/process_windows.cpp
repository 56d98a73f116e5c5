#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/process.hpp"
#include "platform/text_windows.hpp"

namespace quorvel::platform {
namespace {

std::function<void()>* interruptAction = nullptr;
std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!interrupted.exchange(true) && interruptAction) std::thread(*interruptAction).detach();
  return TRUE;
}

}  // namespace

void watchInterrupt(std::function<void()> onFirst) {
  interruptAction = new std::function<void()>(std::move(onFirst));
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

Result<> launchBrowser(const std::string& url) {
  std::wstring command = L"rundll32.exe url.dll,FileProtocolHandler \"" + widen(url) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return fail("Browser nicht gestartet.");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace quorvel::platform

namespace quorvel::platform {

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace quorvel::platform

namespace quorvel::platform {

// The Windows heap already takes blocks this large from the system and gives
// them back when they are freed.
void returnLargeBlocks() {}

}  // namespace quorvel::platform
