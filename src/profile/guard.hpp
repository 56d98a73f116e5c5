#pragma once
// The Windows rules of the profile guard, free of any Windows call: the name
// test on Windows paths, the owner and access-list tests on SDDL text, and
// the walk with its limit. The security functions come from a
// SecurityLayer, so the same rules run against the real system and against
// the stand-in.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "profile/security_layer.hpp"

namespace quorvel::profile {

// Whether a Windows path is absolute and its last element, once cleaned,
// is the profile folder's name under case folding.
bool windowsNameAllowed(const std::string& path);

// The five trustee texts that may own or appear in the profile's entries.
std::vector<std::string> allowedTrustees(const std::string& userSid);

// The protected DACL that an empty profile folder is given.
std::string protectiveSddl(const std::string& userSid);

// Whether the DACL part of an SDDL text holds at least one entry, only the
// flags P, AI and AR besides its entries, and only plain allow or deny
// entries for the allowed trustees.
bool daclTextAllowed(const std::string& sddl, const std::vector<std::string>& trustees);

// Every test of the guard but the name test, through the given layer: the
// folder itself, its owner, the protective DACL of an empty folder, and
// every entry below it.
Result<> guardProfile(SecurityLayer& layer, const std::string& path);

}  // namespace quorvel::profile
