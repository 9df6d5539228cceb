/*
 * Parses the agent's command-line arguments into Flags against one static table of definitions,
 * and renders the usage text from the same table. ParseFlags walks the arguments left to right and
 * splits off any "=value". It looks the name up in the table and hands the value to set(), which
 * maps each name to its field, so a later flag overwrites an earlier one. Only when a name is not
 * in the table are -h and -help recognised, giving FlagHelp instead of Flags.
 */
#include "flags.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"

namespace bridge {

namespace {

struct Def {
  const char* name;
  bool boolean;
  std::string help;
};

// In definition order; the usage lists them by name.
const std::vector<Def>& defs() {
  // Built once, on the first call; FlagUsage keeps pointers into this vector, which stay valid
  // because it is static and never changed.
  static const std::vector<Def> d = {
      {"activate", false, "Aktivacijski token (thbi_...) za prvu instalaciju"},
      {"version", true, "Prikaži verziju i izađi"},
      {"config", true, "Prikaži putanju do config fajla i izađi"},
      {"cloud", false, fmt::format("Cloud URL za activate (npr. {})", config::kHubBaseURL)},
      {"mock", true, "Forsiraj mock mode (override config)"},
      {"real", true, "Forsiraj real mode (override config)"},
      {"no-tray", true, "Pokreni headless (bez system tray ikone)"},
  };
  return d;
}

// Only the six spellings in each list are accepted; anything else, such as "yes", returns false
// and leaves out unchanged. The comma operator assigns out and then returns true.
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return out = true, true;
  for (auto n : no)
    if (s == n) return out = false, true;
  return false;
}

// Boolean flags take b and text flags take text; a name not listed here sets nothing.
void set(Flags& f, const std::string& name, const std::string& text, bool b) {
  if (name == "activate") f.activate = text;
  else if (name == "version") f.version = b;
  else if (name == "config") f.config = b;
  else if (name == "cloud") f.cloud = text;
  else if (name == "mock") f.mock = b;
  else if (name == "real") f.real = b;
  else if (name == "no-tray") f.noTray = b;
}

}  // namespace

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An argument shorter than two characters or without a leading dash ends parsing without an
    // error, so "-" alone and "file" both stop it and the rest is ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // Catches a third dash or an empty name: "---mock" leaves "-mock" and "-=x" leaves "=x", and
    // both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return FlagError{"bad flag syntax: " + s};
    std::string value;
    bool hasValue = false;
    // The first '=' splits: "--activate=tok=x" gives name "activate" and value "tok=x".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = std::find_if(defs().begin(), defs().end(), [&](const Def& d) { return name == d.name; });
    if (it == defs().end()) {
      // help and h are checked only after the table misses, so they never reach set().
      if (name == "help" || name == "h") return FlagHelp{};
      return FlagError{"flag provided but not defined: -" + name};
    }
    // A boolean flag without "=" is true and never consumes the next argument: "-version false"
    // sets version, then "false" ends parsing.
    if (it->boolean) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return FlagError{fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name)};
      }
      set(f, name, "", b);
    } else {
      // Without "=", the next argument is taken whatever it is, even "-version".
      if (!hasValue) {
        if (i + 1 >= args.size()) return FlagError{"flag needs an argument: -" + name};
        value = args[++i];
      }
      set(f, name, value, false);
    }
  }
  return f;
}

std::string FlagUsage() {
  std::vector<const Def*> sorted;
  for (const auto& d : defs()) sorted.push_back(&d);
  // The usage is alphabetical by name (activate, cloud, config, mock, no-tray, real, version), not
  // in definition order.
  std::sort(sorted.begin(), sorted.end(), [](const Def* a, const Def* b) { return std::string(a->name) < b->name; });
  std::string out = "Usage of bridge:\n";
  for (const Def* d : sorted) {
    // Text flags get " string" after the name, and the help goes on the next line after a tab.
    out += fmt::format("  -{}{}\n    \t{}\n", d->name, d->boolean ? "" : " string", d->help);
  }
  return out;
}

}  // namespace bridge
