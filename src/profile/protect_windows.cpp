// Windows form of the profile guard: the name test, then the rules of
// guard.cpp through the system's security functions. A test build of the
// program (QUORVEL_SECURITY_STANDIN, never a release) compiles this file once
// more with the stand-in layer, because wine keeps no access lists.
#include "profile/guard.hpp"
#include "profile/protect.hpp"

#ifdef QUORVEL_SECURITY_STANDIN
#include "profile/security_standin.hpp"
#endif

namespace quorvel::profile {

Result<> protectProfile(const std::string& path) {
  if (!windowsNameAllowed(path)) return fail(kProfileFault);
#ifdef QUORVEL_SECURITY_STANDIN
  auto user = windowsSecurity()->userSid();
  StandInSecurity layer(user.value_or(""), path + kStandInStoreSuffix);
  return guardProfile(layer, path);
#else
  return guardProfile(*windowsSecurity(), path);
#endif
}

}  // namespace quorvel::profile
