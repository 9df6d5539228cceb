/*
 * Checks ParseFlags on its accepted forms, on each error message and on help, and checks that
 * FlagUsage carries every flag with its help text.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace {

using bridge::FlagError;
using bridge::FlagHelp;
using bridge::Flags;

// When parsing did not yield Flags, it records a failure and returns default Flags, so later
// checks compare against defaults instead of std::get throwing.
Flags ok(std::vector<std::string> args) {
  auto r = bridge::ParseFlags(args);
  EXPECT_TRUE(std::holds_alternative<Flags>(r));
  return std::holds_alternative<Flags>(r) ? std::get<Flags>(r) : Flags{};
}

// "(no error)" makes a missing error show up as a mismatch in EXPECT_EQ.
std::string err(std::vector<std::string> args) {
  auto r = bridge::ParseFlags(args);
  return std::holds_alternative<FlagError>(r) ? std::get<FlagError>(r).message : "(no error)";
}

TEST(Flags, Forms) {
  EXPECT_EQ(ok({"-activate", "tok"}).activate, "tok");
  EXPECT_EQ(ok({"--activate=tok=x"}).activate, "tok=x");
  EXPECT_EQ(ok({"-activate", "-version"}).activate, "-version");  // the next argument is the value
  EXPECT_FALSE(ok({"-activate", "-version"}).version);
  // "=" gives the empty value directly, so "-mock" is not consumed and still parses as a boolean
  // flag.
  EXPECT_EQ(ok({"-cloud=", "-mock"}).cloud, "");
  EXPECT_TRUE(ok({"--no-tray"}).noTray);
  EXPECT_TRUE(ok({"-mock=true"}).mock);
  EXPECT_FALSE(ok({"-mock", "-mock=F"}).mock);  // the last one counts
  EXPECT_TRUE(ok({"-real=1"}).real);
  // Parsing stops at the first non-flag or at "--".
  auto f = ok({"-mock", "file", "-real"});
  EXPECT_TRUE(f.mock);
  EXPECT_FALSE(f.real);
  EXPECT_FALSE(ok({"--", "-real"}).real);
  // "-" alone is shorter than two characters, so it ends parsing like a non-flag.
  EXPECT_FALSE(ok({"-", "-real"}).real);
  // A boolean flag never takes the next argument.
  f = ok({"-version", "false"});
  EXPECT_TRUE(f.version);
}

TEST(Flags, Errors) {
  EXPECT_EQ(err({"-x"}), "flag provided but not defined: -x");
  EXPECT_EQ(err({"--nope=1"}), "flag provided but not defined: -nope");
  // The value is quoted in the message, and "yes" is not among the accepted spellings.
  EXPECT_EQ(err({"-mock=yes"}), "invalid boolean value \"yes\" for -mock: parse error");
  EXPECT_EQ(err({"-activate"}), "flag needs an argument: -activate");
  // Stripping two dashes leaves "-mock", whose leading dash is rejected.
  EXPECT_EQ(err({"---mock"}), "bad flag syntax: ---mock");
  EXPECT_EQ(err({"-=x"}), "bad flag syntax: -=x");
  // Help is reached with one or two dashes and with the long or short name alike.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_TRUE(std::holds_alternative<FlagHelp>(bridge::ParseFlags({h}))) << h;
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  std::string u = bridge::FlagUsage();
  // The cloud help text is formatted from config::kHubBaseURL, so this expected string changes
  // with that constant.
  for (const char* text : {"-activate string", "Aktivacijski token (thbi_...) za prvu instalaciju", "-version",
                           "Prikaži verziju i izađi", "-config", "Prikaži putanju do config fajla i izađi",
                           "-cloud string", "Cloud URL za activate (npr. https://app.tamsilo.hr)", "-mock",
                           "Forsiraj mock mode (override config)", "-real", "Forsiraj real mode (override config)",
                           "-no-tray", "Pokreni headless (bez system tray ikone)"}) {
    EXPECT_NE(u.find(text), std::string::npos) << text;
  }
}

}  // namespace
