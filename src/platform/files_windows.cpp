// rand_s is declared only when this is set before the C library headers.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/files.hpp"
#include "platform/files_internal.hpp"

namespace quorvel::platform {

struct FileAccess {
  static File adopt(HANDLE handle) {
    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    return file;
  }
  static HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
};

namespace {

// Exclusive creation under a random name only collides by chance or when
// someone fills the folder on purpose; either way a few tries are enough.
constexpr int kSuffixWords = 2;
// WriteFile and ReadFile take a DWORD count; stay well below it.
constexpr std::size_t kChunk = 1 << 20;

const char* const kMakeFolderFault = "Ordner kann nicht angelegt werden.";

// UTF-8 to UTF-16 for the wide-char API. Invalid UTF-8 and embedded NUL
// characters cannot name a file, so they fail the conversion.
bool toWide(const std::string& text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.find('\0') != std::string::npos) return false;
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                             out.data(), length) == length;
}

std::string toUtf8(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), length, nullptr, nullptr);
  return out;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool missingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A reparse point (symbolic link, junction, mount point) counts as a link:
// none of them is followed.
EntryType typeOfAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
  return EntryType::regular;
}

struct HandleGuard {
  HANDLE handle;
  explicit HandleGuard(HANDLE value) : handle(value) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};


// Opens a folder on the way to an entry: a reparse point is opened itself,
// not followed, and while the handle is held nobody can rename, remove or
// replace what it names (no FILE_SHARE_DELETE).
HANDLE openHeld(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool plainFolder(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool sameEntry(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Below an anchor, holds every folder from the anchor's own down to the one
// that holds path, each opened by openHeld and checked to be a plain folder
// (no reparse point), the first to be the very folder the anchor took. Until
// the call is done none of them can be swapped for a link. A path that no
// anchor holds needs nothing.
class Held {
 public:
  explicit Held(const std::string& path);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }

  bool ok() const { return ok_; }
  bool missing() const { return missing_; }  // a folder on the way is missing

 private:
  std::vector<HANDLE> handles_;
  bool ok_ = true;
  bool missing_ = false;
};

Held::Held(const std::string& path) {
  std::string rest;
  auto root = anchorOf(path, rest);
  if (!root) return;
  std::vector<std::string> elements;
  BY_HANDLE_FILE_INFORMATION anchored;
  ok_ = splitBelow(rest, elements) &&
        GetFileInformationByHandle(reinterpret_cast<HANDLE>(root->handle), &anchored);
  if (!ok_) return;
  if (!elements.empty()) elements.pop_back();
  std::string current = root->path;
  for (std::size_t step = 0; step <= elements.size(); ++step) {
    if (step > 0) current = joinPath(current, elements[step - 1]);
    std::wstring wide;
    ok_ = toWide(current, wide);
    if (!ok_) return;
    HANDLE handle = openHeld(wide);
    if (handle == INVALID_HANDLE_VALUE) {
      ok_ = false;
      missing_ = missingError(GetLastError());
      return;
    }
    handles_.push_back(handle);
    BY_HANDLE_FILE_INFORMATION info;
    ok_ = plainFolder(handle, info) && (step > 0 || sameEntry(info, anchored));
    if (!ok_) return;
  }
}

bool attributesOf(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data, DWORD& error) {
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return true;
  error = GetLastError();
  return false;
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Entry names of a folder, without "." and "..", not following the folder
// itself when it is a reparse point.
struct WideEntry {
  std::wstring name;
  DWORD attributes;
};
std::optional<std::vector<WideEntry>> listWide(const std::wstring& folder) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::nullopt;
  std::wstring pattern = folder;
  if (pattern.empty() || !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  std::vector<WideEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return std::nullopt;
  }
  bool ok = true;
  do {
    if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
    entries.push_back(WideEntry{data.cFileName, data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  FindClose(find);
  if (!ok) return std::nullopt;
  return entries;
}

bool removeWide(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return missingError(GetLastError());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Removes the link itself, never what it points to.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileW(path.c_str()) != 0 || missingError(GetLastError());
  }
  bool ok = true;
  {
    // Held while it is emptied, so that it cannot become a link meanwhile.
    HandleGuard folder(openHeld(path));
    BY_HANDLE_FILE_INFORMATION info;
    if (folder.handle == INVALID_HANDLE_VALUE || !plainFolder(folder.handle, info)) return false;
    auto entries = listWide(path);
    if (!entries) return false;
    for (const WideEntry& entry : *entries) {
      if (!removeWide(path + L"\\" + entry.name)) ok = false;
    }
  }
  if (!ok) return false;
  return RemoveDirectoryW(path.c_str()) != 0 || missingError(GetLastError());
}

}  // namespace

AnchorRoot::~AnchorRoot() {
  if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::shared_ptr<AnchorRoot> openAnchorRoot(const std::string& path) {
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return nullptr;
  HANDLE handle = openHeld(wide);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto root = std::make_shared<AnchorRoot>();
  root->handle = reinterpret_cast<std::intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!plainFolder(handle, info)) return nullptr;
  return root;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool randomSuffix(std::string& out) {
  static const char digits[] = "0123456789abcdef";
  out.clear();
  for (int i = 0; i < kSuffixWords; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return false;
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 15]);
  }
  return true;
}

Entry lookup(const std::string& path) {
  Held held(path);
  if (!held.ok()) return Entry{held.missing() ? Found::missing : Found::failed, EntryType::other, 0};
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return Entry{Found::failed, EntryType::other, 0};
  WIN32_FILE_ATTRIBUTE_DATA data;
  DWORD error = 0;
  if (!attributesOf(wide, data, error)) {
    return Entry{missingError(error) ? Found::missing : Found::failed, EntryType::other, 0};
  }
  std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return Entry{Found::yes, typeOfAttributes(data.dwFileAttributes), size};
}

Result<> makeDirectories(const std::string& path) {
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return fail(kMakeFolderFault);
  // Skip the root ("C:\", "\\server\share\", "\"), which cannot be made.
  std::size_t start = 0;
  if (wide.size() >= 2 && isSeparator(wide[0]) && isSeparator(wide[1])) {
    int parts = 0;
    start = 2;
    while (start < wide.size() && parts < 2) {
      if (isSeparator(wide[start])) ++parts;
      ++start;
    }
  } else if (wide.size() >= 2 && wide[1] == L':') {
    start = 2;
  }
  for (std::size_t end = start + 1; end <= wide.size(); ++end) {
    if (end < wide.size() && !isSeparator(wide[end])) continue;
    if (isSeparator(wide[end - 1])) continue;
    std::wstring prefix = wide.substr(0, end);
    if (CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) return fail(kMakeFolderFault);
    // Access denied is what some roots answer; the folder must exist then.
    if (!isFolder(prefix)) return fail(kMakeFolderFault);
  }
  return {};
}

Made makeDirectory(const std::string& path) {
  Held held(path);
  if (!held.ok()) return Made::failed;
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return Made::failed;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return Made::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? Made::exists : Made::failed;
}

bool File::valid() const { return handle_ != -1; }

bool File::writeAll(ByteView data) {
  if (!valid()) return false;
  HANDLE handle = FileAccess::handle(*this);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min(kChunk, data.size() - done));
    DWORD written = 0;
    if (!WriteFile(handle, data.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool File::flush() { return valid() && FlushFileBuffers(FileAccess::handle(*this)) != 0; }

bool File::close() {
  if (!valid()) return false;
  HANDLE handle = FileAccess::handle(*this);
  handle_ = -1;
  return CloseHandle(handle) != 0;
}

CreatedFile createExclusive(const std::string& path) {
  Held held(path);
  if (!held.ok()) return CreatedFile{Created::failed, File{}};
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return CreatedFile{Created::failed, File{}};
  // CREATE_NEW fails on any existing name, a reparse point included.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return CreatedFile{exists ? Created::exists : Created::failed, File{}};
  }
  return CreatedFile{Created::created, FileAccess::adopt(handle)};
}

Linked hardLink(const std::string& existing, const std::string& newName) {
  Held heldFrom(existing), heldTo(newName);
  if (!heldFrom.ok() || !heldTo.ok()) return Linked::failed;
  std::wstring from, to;
  if (!toWide(existing, from) || !toWide(newName, to) || from.empty() || to.empty()) return Linked::failed;
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return Linked::linked;
  DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Linked::exists : Linked::failed;
}

bool renameReplace(const std::string& from, const std::string& to) {
  Held heldFrom(from), heldTo(to);
  if (!heldFrom.ok() || !heldTo.ok()) return false;
  std::wstring source, target;
  if (!toWide(from, source) || !toWide(to, target) || source.empty() || target.empty()) return false;
  return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

Removed removeFile(const std::string& path) {
  Held held(path);
  if (!held.ok()) return held.missing() ? Removed::missing : Removed::failed;
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return Removed::failed;
  if (DeleteFileW(wide.c_str())) return Removed::removed;
  return missingError(GetLastError()) ? Removed::missing : Removed::failed;
}

bool removeTree(const std::string& path) {
  Held held(path);
  if (!held.ok()) return held.missing();
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return false;
  return removeWide(wide);
}

bool syncDirectory(const std::string&) {
  // NTFS commits folder entries through its own journal; Windows offers no
  // flush of a folder to applications.
  return true;
}

ReadFile readFile(const std::string& path, std::uint64_t maxBytes) {
  Held held(path);
  if (!held.ok()) return ReadFile{held.missing() ? ReadStatus::missing : ReadStatus::failed, {}};
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return ReadFile{ReadStatus::failed, {}};
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which the checks
  // below then refuse; a folder cannot be opened without backup semantics.
  HandleGuard file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (missingError(error)) return ReadFile{ReadStatus::missing, {}};
    if (error == ERROR_ACCESS_DENIED && isFolder(wide)) return ReadFile{ReadStatus::notRegular, {}};
    return ReadFile{ReadStatus::failed, {}};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle, &info)) return ReadFile{ReadStatus::failed, {}};
  if (GetFileType(file.handle) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
    return ReadFile{ReadStatus::notRegular, {}};
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return ReadFile{ReadStatus::tooLarge, {}};

  // One byte more than the size seen, so that a file that grew is noticed;
  // the buffer never grows, which keeps secrets from being copied around.
  ReadFile result{ReadStatus::ok, {}};
  result.bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < result.bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min(kChunk, result.bytes.size() - got));
    DWORD read = 0;
    if (!::ReadFile(file.handle, result.bytes.data() + got, chunk, &read, nullptr)) {
      result.status = ReadStatus::failed;
      break;
    }
    if (read == 0) break;
    got += read;
  }
  if (result.status == ReadStatus::ok && got > size) result.status = ReadStatus::failed;
  if (result.status != ReadStatus::ok) got = 0;
  std::fill(result.bytes.begin() + static_cast<std::ptrdiff_t>(got), result.bytes.end(), '\0');
  result.bytes.resize(got);
  return result;
}

std::optional<std::vector<DirEntry>> listDirectory(const std::string& path) {
  Held held(path);
  if (!held.ok()) return std::nullopt;
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return std::nullopt;
  auto found = listWide(wide);
  if (!found) return std::nullopt;
  std::vector<DirEntry> entries;
  entries.reserve(found->size());
  for (const WideEntry& entry : *found) {
    entries.push_back(DirEntry{toUtf8(entry.name.data(), entry.name.size()), typeOfAttributes(entry.attributes)});
  }
  // std::string compares as unsigned char, which is byte order of UTF-8.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

std::optional<std::string> configFolder() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (!appData || appData[0] == L'\0') return std::nullopt;
  std::string folder = toUtf8(appData, std::wcslen(appData));
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace quorvel::platform
