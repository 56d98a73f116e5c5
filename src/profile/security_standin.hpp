#pragma once
// A stand-in for the Windows security functions of the profile guard. It
// keeps security descriptors of its own and answers the way Windows does:
// an entry inherits the inheritable entries of the nearest folder above it
// that was given a DACL, and an entry below no such folder shows what wine
// shows for every file (full access for the system and the user, read
// access for Everyone). Attributes come from the real file system, a link
// showing as a reparse point.
//
// It serves the unit tests of the rules, and a test build of the Windows
// program under wine, which keeps no access lists; there the DACLs that were
// set are kept in a store file beside the profile folder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "profile/security_layer.hpp"

namespace quorvel::profile {

inline constexpr const char* kStandInStoreSuffix = ".standin-acl";


class StandInSecurity final : public SecurityLayer {
 public:
  // A descriptor that a test puts in place of an entry's own.
  struct Placed {
    enum class Dacl { text, null, absent };
    std::optional<std::string> owner;  // none: the descriptor names no owner
    Dacl dacl = Dacl::text;
    std::string daclText;  // what follows "D:" in the SDDL text
  };

  // An empty user stands for a token that cannot be read. With a store
  // file, the DACLs set earlier are read from it and new ones written to it.
  explicit StandInSecurity(std::string userSid, std::string storeFile = {});

  void place(const std::string& path, Placed placed);
  void setAttributes(const std::string& path, std::uint32_t bits);
  void failReads(const std::string& path);
  int daclWrites() const { return writes_; }

  std::optional<std::string> userSid() override;
  std::optional<std::uint32_t> attributes(const std::string& path) override;
  std::optional<Descriptor> descriptor(const std::string& path, bool withDacl) override;
  bool setProtectedDacl(const std::string& path, const std::string& sddl) override;

 private:
  Placed effective(const std::string& path) const;
  void save() const;

  std::string user_;
  std::string storeFile_;
  std::map<std::string, Placed> placed_;
  std::map<std::string, std::uint32_t> attributes_;
  std::map<std::string, bool> failing_;
  int writes_ = 0;
};

}  // namespace quorvel::profile
