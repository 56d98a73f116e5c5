/*
 * Turns a fault kind into an SshFault with its German sentence, and wraps that as std::unexpected
 * so that functions returning an SshResult can fail in one expression.
 */
#pragma once
// The engine's faults with their standard German sentences.
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/ssh.hpp"

namespace quorvel::ssh {

inline std::string_view faultText(FaultKind kind) {
  switch (kind) {
    case FaultKind::deadline: return "SSH-Zeitlimit überschritten.";
    case FaultKind::broken: return "SSH-Verbindung unterbrochen.";
    case FaultKind::protocol: return "SSH-Protokollfehler.";
    case FaultKind::hostKeyMismatch: return "SSH-Schlüssel des Servers passt nicht.";
    case FaultKind::authentication: return "SSH-Anmeldung abgelehnt.";
    case FaultKind::channelRejected: return "SSH-Kanal abgelehnt.";
    case FaultKind::limit: return "SSH-Daten überschreiten die erlaubte Größe.";
  }
  // Reached only by a value outside the listed kinds; with no default label, compilers can warn
  // when a new kind lacks a sentence.
  return "SSH-Protokollfehler.";
}

inline SshFault faultOf(FaultKind kind) {
  SshFault fault;
  fault.kind = kind;
  fault.message = faultText(kind);
  return fault;
}

inline std::unexpected<SshFault> failWith(FaultKind kind) { return std::unexpected(faultOf(kind)); }
// For a fault whose other fields the caller has already filled in.
inline std::unexpected<SshFault> failWith(SshFault fault) { return std::unexpected(std::move(fault)); }

}  // namespace quorvel::ssh
