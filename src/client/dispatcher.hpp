#pragma once
// The action dispatcher: reads one action document of the page and answers
// it, forwards it to the mailbox route or hands it to the direct route.
#include <string>
#include <string_view>

#include "client/client_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "direct/wire.hpp"

namespace quorvel {

// The largest action is a send of one clip message, on either route.
inline constexpr std::size_t kActionBodyLimit = kDirectDocumentLimit;
inline constexpr const char* kStartMarker = "direct-first";

Result<json::Object> rpc(clientState& state, std::string body);

}  // namespace quorvel
