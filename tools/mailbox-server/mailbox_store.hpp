#pragma once
// The development mailbox server's data: accounts with their devices and
// address books, and the messages between accounts. Everything lives in one
// folder: "state.json" (written whole under a temporary name and renamed) and
// "media/<message id>" for the clips.
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvel::mailbox {

class Store {
 public:
  explicit Store(std::string folder);
  bool load();

  // The account a device belongs to; with autoPair an unknown device gets an
  // account of its own.
  std::optional<std::string> accountOf(const std::string& deviceId, bool autoPair);
  // Pairs a device with a new account (or the named one); the account's ID.
  std::optional<std::string> pair(const std::string& deviceId, const std::string& label,
                                  const std::string& account = "");

  // One action of a paired device; always a reply object.
  json::Object handle(const std::string& account, const json::Object& request);

 private:
  json::Object* findAccount(const std::string& id);
  json::Object stateReply(const std::string& account);
  bool mutual(const std::string& a, const std::string& b);
  bool save();
  std::string newId();

  std::string folder_;
  std::mutex mutex_;
  json::Object state_;
};

}  // namespace quorvel::mailbox
