// The command line: the forms of the -headless flag, help, errors, and where
// parsing stops.
#include <gtest/gtest.h>

#include "client/command_line.hpp"

namespace quorvel {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Parsing ends at the first argument that is no flag, at "-" or after "--", and what follows is
// not examined: in {"-headless", "x", "-nope"} the "x" ends it, so the undefined -nope causes no
// error.
TEST(CommandLine, BooleanFormsAndStops) {
  struct Case {
    // Without the program name: the first element is already parsed as a flag.
    std::vector<std::string> arguments;
    Outcome outcome;
    // Compared only when the outcome is run; in the help and error rows it is a filler.
    bool headless;
    std::string error;
  } cases[] = {
      {{}, Outcome::run, false, ""},
      {{"-headless"}, Outcome::run, true, ""},
      {{"--headless"}, Outcome::run, true, ""},
      {{"-headless=false"}, Outcome::run, false, ""},
      {{"-headless=T"}, Outcome::run, true, ""},
      {{"-headless=0"}, Outcome::run, false, ""},
      {{"file", "-headless"}, Outcome::run, false, ""},
      {{"--", "-headless"}, Outcome::run, false, ""},
      {{"-", "-headless"}, Outcome::run, false, ""},
      {{"-headless", "x", "-nope"}, Outcome::run, true, ""},
      {{"-h"}, Outcome::help, false, ""},
      {{"-help"}, Outcome::help, false, ""},
      {{"-headless=yes"}, Outcome::error, false, "invalid boolean value \"yes\" for -headless: parse error"},
      {{"-Headless"}, Outcome::error, false, "flag provided but not defined: -Headless"},
      {{"-=x"}, Outcome::error, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.arguments);
    EXPECT_EQ(parsed.outcome, c.outcome) << testing::PrintToString(c.arguments);
    if (parsed.outcome == Outcome::run) EXPECT_EQ(parsed.options.headless, c.headless);
    // Checked for every outcome, so run and help must leave the error line empty.
    EXPECT_EQ(parsed.errorLine, c.error);
  }
}

}  // namespace
}  // namespace quorvel
