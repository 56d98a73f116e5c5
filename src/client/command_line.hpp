#pragma once
// The one command-line option, parsed in the usual forms of a boolean flag:
// -headless, --headless, -headless=true|false. Parsing stops at the first
// argument that is not an option.
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct Options {
  bool headless = false;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  Options options;
  std::string errorLine;  // for Outcome::error, without line feed
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);
std::string usageText(const std::string& programName);

}  // namespace quorvel
