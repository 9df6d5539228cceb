// Command-line flags with the agent's rules: one or two dashes, "-f=v" or "-f v" for
// text flags, "-f" or "-f=true|false" for boolean flags, parsing stops at the first
// non-flag or at "--".
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace bridge {

struct Flags {
  std::string activate;
  bool version = false;
  bool config = false;
  std::string cloud;
  bool mock = false;
  bool real = false;
  bool noTray = false;
};

struct FlagHelp {};  // -h or -help was given
struct FlagError {
  std::string message;
};

using ParseOutcome = std::variant<Flags, FlagHelp, FlagError>;

ParseOutcome ParseFlags(const std::vector<std::string>& args);
// The list of flags with their help texts.
std::string FlagUsage();

}  // namespace bridge
