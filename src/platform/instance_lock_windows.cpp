#include "platform/instance_lock.hpp"

#include <windows.h>

#include "platform/text_windows.hpp"

namespace quorvel::platform {

InstanceLock lockInstance(const std::string& path) {
  // Others may still open the file (the profile check reads its security
  // descriptor); only the byte lock is exclusive. The handle is not
  // inherited, so the lock ends with this process.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return InstanceLock::failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(file);
    return InstanceLock::failed;
  }
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ? InstanceLock::held
                                                                              : InstanceLock::failed;
  }
  // The handle stays open until the process ends.
  return InstanceLock::taken;
}

}  // namespace quorvel::platform
