#pragma once
// What the platform halves of the file layer give its shared part.
#include <string>

namespace quorvel::platform {

// Random hex text for temporary names, from the system's own source so that
// the file layer needs nothing of the crypto module.
bool randomSuffix(std::string& out);

}  // namespace quorvel::platform
