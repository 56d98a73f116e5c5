// The mailbox settings of the build; kept alone in this file so that a
// program can link other values in its place.
#include "client/mailbox.hpp"

namespace quorvel {

const char* const kMailboxEndpoint = QUORVEL_MAILBOX_ENDPOINT;
const char* const kMailboxHostKey = QUORVEL_MAILBOX_HOSTKEY;

}  // namespace quorvel
