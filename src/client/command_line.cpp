/*
 * Turns the argument list into one outcome (run, help or error) plus the options read so far. The
 * loop goes left to right and returns at the first help request or fault, so later arguments are
 * then not looked at.
 */
#include "client/command_line.hpp"

namespace quorvel {
namespace {

constexpr const char* kHeadlessHelp = "Lokale Adresse statt Browserstart anzeigen";

// The match is exact: "tRUE", "yes" or the empty text left by "-headless=" gives nullopt, which
// the caller turns into an error.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  for (const std::string& argument : arguments) {
    // A lone "-" also ends the options; whatever follows is neither parsed nor reported.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = argument[1] == '-' ? 2 : 1;
    if (dashes == 2 && argument.size() == 2) break;  // "--" ends the options
    std::string name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.outcome = ParsedCommandLine::Outcome::error;
      parsed.errorLine = "bad flag syntax: " + argument;
      return parsed;
    }
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "headless") {
      auto flag = value ? parseBool(*value) : std::optional<bool>(true);
      // Only a given value can fail to parse, so *value below is never read while empty.
      if (!flag) {
        parsed.outcome = ParsedCommandLine::Outcome::error;
        parsed.errorLine = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
        return parsed;
      }
      parsed.options.headless = *flag;
      continue;
    }
    // A value is ignored here: "-help=false" still asks for help.
    if (name == "help" || name == "h") {
      parsed.outcome = ParsedCommandLine::Outcome::help;
      return parsed;
    }
    parsed.outcome = ParsedCommandLine::Outcome::error;
    parsed.errorLine = "flag provided but not defined: -" + name;
    return parsed;
  }
  return parsed;
}

std::string usageText(const std::string& programName) {
  return "Usage of " + programName + ":\n  -headless\n    \t" + kHeadlessHelp + "\n";
}

}  // namespace quorvel
