// The real security layer: the Windows functions of the profile guard and
// nothing else. Every handle and every buffer that Windows hands out is
// owned by a guard, so each is released on every way out.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/text_windows.hpp"
#include "profile/security_layer.hpp"

namespace quorvel::profile {
namespace {

// All information classes of a descriptor in its SDDL text.
constexpr SECURITY_INFORMATION kAllInformation = 0xff;

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE handle) : handle_(handle) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Memory that a Windows function allocated with LocalAlloc for its caller.
template <typename T>
class LocalGuard {
 public:
  LocalGuard() = default;
  LocalGuard(const LocalGuard&) = delete;
  LocalGuard& operator=(const LocalGuard&) = delete;
  ~LocalGuard() {
    if (pointer_) LocalFree(reinterpret_cast<HLOCAL>(pointer_));
  }
  T* out() { return &pointer_; }
  T get() const { return pointer_; }

 private:
  T pointer_ = nullptr;
};

// The path as the wide text that the functions take; none when it holds a
// NUL character or is not valid UTF-8.
std::optional<std::wstring> widePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                 nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(),
                          size) != size)
    return std::nullopt;
  return wide;
}

std::optional<std::string> sidText(PSID sid) {
  LocalGuard<LPWSTR> text;
  if (!sid || !ConvertSidToStringSidW(sid, text.out()) || !text.get()) return std::nullopt;
  return platform::narrow(text.get());
}

class WindowsSecurity final : public SecurityLayer {
 public:
  std::optional<std::string> userSid() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    HandleGuard token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return std::nullopt;
    // Held as pointer-sized words, so the TOKEN_USER at its start is aligned.
    std::vector<void*> buffer((size + sizeof(void*) - 1) / sizeof(void*));
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }

  std::optional<std::uint32_t> attributes(const std::string& path) override {
    auto wide = widePath(path);
    if (!wide) return std::nullopt;
    DWORD bits = GetFileAttributesW(wide->c_str());
    if (bits == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return bits;
  }

  std::optional<Descriptor> descriptor(const std::string& path, bool withDacl) override {
    auto wide = widePath(path);
    if (!wide) return std::nullopt;
    SECURITY_INFORMATION asked = OWNER_SECURITY_INFORMATION | (withDacl ? DACL_SECURITY_INFORMATION : 0);
    LocalGuard<PSECURITY_DESCRIPTOR> held;
    if (GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, asked, nullptr, nullptr, nullptr, nullptr,
                              held.out()) != ERROR_SUCCESS ||
        !held.get())
      return std::nullopt;

    Descriptor result;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(held.get(), &owner, &defaulted) && owner) result.owner = sidText(owner);
    if (!withDacl) return result;

    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(held.get(), &present, &dacl, &defaulted)) return std::nullopt;
    result.daclPresent = present != FALSE;
    result.daclNull = present && !dacl;
    LocalGuard<LPWSTR> text;
    ULONG length = 0;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(held.get(), SDDL_REVISION_1, kAllInformation,
                                                             text.out(), &length) &&
        text.get())
      result.sddl = platform::narrow(text.get());
    return result;
  }

  bool setProtectedDacl(const std::string& path, const std::string& sddl) override {
    auto wide = widePath(path);
    if (!wide) return false;
    std::wstring text = platform::widen(sddl);
    LocalGuard<PSECURITY_DESCRIPTOR> made;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, made.out(), nullptr) ||
        !made.get())
      return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(made.get(), &present, &dacl, &defaulted) || !present || !dacl) return false;
    return SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr) == ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<SecurityLayer> windowsSecurity() { return std::make_unique<WindowsSecurity>(); }

}  // namespace quorvel::profile
