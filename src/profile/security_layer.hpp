#pragma once
// What the Windows profile guard asks of the system's security functions,
// behind one small interface: the real layer calls the Windows API, the
// stand-in keeps descriptors of its own so that the rules can be checked
// where Windows keeps none (Linux, wine).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::profile {

constexpr std::uint32_t kAttributeReparsePoint = 0x400;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint32_t kAttributeDevice = 0x40;

// One security descriptor as read from an entry.
struct Descriptor {
  std::optional<std::string> owner;  // SID text S-1-...; none when the descriptor names no owner
  bool daclPresent = false;          // only read when the DACL was asked for
  bool daclNull = false;             // present but NULL: everyone may enter
  std::string sddl;                  // SDDL revision 1, every part; empty when the conversion failed
};

class SecurityLayer {
 public:
  virtual ~SecurityLayer() = default;
  // The SID text of the process token's user (OpenProcessToken,
  // GetTokenInformation with TokenUser, ConvertSidToStringSidW).
  virtual std::optional<std::string> userSid() = 0;
  // GetFileAttributesW.
  virtual std::optional<std::uint32_t> attributes(const std::string& path) = 0;
  // GetNamedSecurityInfoW with the owner, and the DACL when asked for; none
  // when that fails or yields no descriptor.
  virtual std::optional<Descriptor> descriptor(const std::string& path, bool withDacl) = 0;
  // Turns the SDDL text into a descriptor, takes its DACL (which must be
  // present and not NULL) and writes it to the entry as a protected DACL.
  virtual bool setProtectedDacl(const std::string& path, const std::string& sddl) = 0;
};

#ifdef _WIN32
std::unique_ptr<SecurityLayer> windowsSecurity();
#endif

}  // namespace quorvel::profile
