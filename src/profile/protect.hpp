#pragma once
// Guards the profile folder before the device key is read or created: the
// folder and everything in it must be reachable only by the user, the system
// account and the administrators, and nothing in it may lead out of it.
#include <string>

#include "core/result.hpp"

namespace quorvel::profile {

// The one error of the guard; which test failed is never told.
inline constexpr const char* kProfileFault =
    "Der Messenger-Profilordner ist nicht ausschließlich privat freigegeben.";

// The last element of the profile folder's path, compared under Unicode case
// folding after the path is cleaned.
inline constexpr const char* kProfileFolderName = "QUORVEL-Messenger";

// Most entries, the folder itself included, that one check visits.
inline constexpr unsigned long kWalkLimit = 65536;

// Checks the folder at an absolute path and everything below it. An empty
// folder is first made private; a non-empty one is only examined, never
// changed.
Result<> protectProfile(const std::string& path);

}  // namespace quorvel::profile
