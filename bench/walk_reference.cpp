// The reference for the profile check at start-up: a plain walk over the
// same tree that reads the same metadata of every entry (lstat, the access
// ACL attribute, for a folder also the default ACL attribute, and the
// listing of every folder) and does nothing else with it. It decides
// nothing and stops at nothing, so it is the floor of what the check costs.
//
//   quorvel-bench-walk FOLDER [REPEAT]
//
// Prints the entries visited and the median time of REPEAT walks (default 1)
// in milliseconds.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned long walk(const std::string& path, bool folder) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  char blob[512];
  (void)::lgetxattr(path.c_str(), "system.posix_acl_access", blob, sizeof blob);
  if (!folder) return 1;
  (void)::lgetxattr(path.c_str(), "system.posix_acl_default", blob, sizeof blob);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 1;
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
  }
  ::closedir(dir);
  unsigned long visits = 1;
  for (const auto& [name, isFolder] : entries) visits += walk(path + "/" + name, isFolder);
  return visits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvel-bench-walk FOLDER [REPEAT]\n");
    return 2;
  }
  int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::vector<double> times;
  unsigned long visits = 0;
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    visits = walk(argv[1], true);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%lu %.3f\n", visits, times[times.size() / 2]);
  return 0;
}
