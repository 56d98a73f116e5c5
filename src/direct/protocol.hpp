#pragma once
// What both ends of a direct connection speak on top of SSH.
#include <chrono>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kDirectUser = "orlix-direct";
inline constexpr std::string_view kDirectChannelType = "quorvel-direct-v1";
inline constexpr auto kDirectSessionTime = std::chrono::seconds(60);

}  // namespace quorvel
