// Runs one mailbox exchange against a given server and prints its outcome,
// so that tests can face the exchange with servers of other SSH stacks.
//   mailbox-exchange-probe ENDPOINT HOSTKEY SEED_FILE [HANDSHAKE_MS TRANSFER_MS] < request
// Prints "reply <json>" or "error <message>".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "client/mailbox.hpp"
#include "platform/files.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4 && argc != 6) return 2;
  auto seedFile = platform::readFile(argv[3], 32);
  if (seedFile.status != platform::ReadStatus::ok || seedFile.bytes.size() != 32) return 2;
  crypto::Ed25519Seed seed{};
  std::memcpy(seed.data(), seedFile.bytes.data(), 32);
  auto key = crypto::Ed25519Key::fromSeed(seed);
  if (!key) return 2;
  MailboxTimeouts timeouts;
  if (argc == 6) {
    timeouts.handshake = std::chrono::milliseconds(std::stol(argv[4]));
    timeouts.transfer = std::chrono::milliseconds(std::stol(argv[5]));
  }
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto reply = exchange(argv[1], argv[2], *key, request, timeouts);
  if (reply)
    std::printf("reply %s\n", json::write(json::Value(*reply)).c_str());
  else
    std::printf("error %s\n", reply.error().fault.message.c_str());
  return 0;
}
