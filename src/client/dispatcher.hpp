#pragma once
// The action dispatcher: reads one action document of the page and answers
// it, forwards it to the mailbox route or hands it to the direct route.
#include <string>
#include <string_view>

#include "client/client_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorvel {

inline constexpr std::size_t kActionBodyLimit = 7'100'000;
inline constexpr const char* kStartMarker = "direct-first";

Result<json::Object> rpc(clientState& state, std::string body);

}  // namespace quorvel
