#pragma once
// Failures are values: every operation returns its result or a Fault that
// carries exactly one German sentence meant for the user.
#include <expected>
#include <string>
#include <utility>

namespace quorvel {

struct Fault {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Fault>;

inline std::unexpected<Fault> fail(std::string message) {
  return std::unexpected<Fault>(Fault{std::move(message)});
}

}  // namespace quorvel
