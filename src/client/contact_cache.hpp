#pragma once
// The last mailbox address book, kept in the profile for offline use.
#include <optional>

#include "client/client_state.hpp"
#include "core/json.hpp"

namespace quorvel {

// Both take the client's cacheLock for their whole run.
// Reads the cached address book, or nothing.
std::optional<json::Object> readBook(clientState& state);
// Stores the address book of an ok reply; the new cache object, or nothing
// when it could not be stored.
std::optional<json::Object> storeBook(clientState& state, const json::Object& reply);

}  // namespace quorvel
