#include "client/mailbox.hpp"

namespace quorvel {

Result<json::Object> exchange(std::string_view, std::string_view, const crypto::Ed25519Key&, std::string_view) {
  // Until the mailbox exchange is built, the server counts as unreachable,
  // which tells the user that nothing was sent.
  return fail("Server nicht erreichbar. Deine gespeicherten Kontakte bleiben verfügbar.");
}

}  // namespace quorvel
