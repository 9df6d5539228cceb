/*
 * TokenSet::Get builds the token folder once per distinct script, PIN and token list, holding an
 * exclusive file lock so parallel test processes do not build it twice. It then hands each call a
 * private copy with its own softhsm2.conf, deleted at process exit. Use must run before the
 * SoftHSM module is opened so it reads that config.
 */
#include "pkcs/testing/testcard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace pkcs::testing {

namespace fs = std::filesystem;

TokenSet TokenSet::Get(const std::string& name, const std::vector<std::string>& tokens, const std::string& pin) {
  std::string script = std::string(BRIDGE_SOURCE_DIR) + "/scripts/make-test-card";
  // The script's contents are part of the key, so editing the script yields a new folder.
  std::string key = ReadFile(script) + "\npin " + pin;
  for (const auto& t : tokens) key += "\n" + t;
  std::string root = std::string(BRIDGE_BINARY_DIR) + "/testcards";
  fs::create_directories(root);
  std::string dir = root + "/" + name + "-" + std::to_string(std::hash<std::string>{}(key) & 0xffffffffu);

  int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("testcard: cannot lock " + dir);
  // "ready" is written last. A failed build leaves no marker, and the next call wipes and
  // rebuilds.
  if (!fs::exists(dir + "/ready")) {
    fs::remove_all(dir);
    std::string cmd = "CARD_PIN=" + ShellQuote(pin) + " " + ShellQuote(script) + " " + ShellQuote(dir);
    for (const auto& t : tokens) cmd += " " + ShellQuote(t);
    bool ok = false;
    RunCommand(cmd + " 2>&1", &ok);
    if (!ok) {
      close(lock);
      throw std::runtime_error("testcard: make-test-card failed for " + name);
    }
    std::ofstream(dir + "/ready") << "ok\n";
  }

  // SoftHSM does not share a token folder safely between processes that log in at the
  // same moment: every process works on a copy of its own.
  std::string copy = fs::temp_directory_path() / "testcard-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, inside copy's buffer.
  if (!mkdtemp(copy.data())) {
    close(lock);
    throw std::runtime_error("testcard: mkdtemp failed");
  }
  fs::copy(dir + "/tokens", copy + "/tokens", fs::copy_options::recursive);
  close(lock);
  std::ofstream(copy + "/softhsm2.conf") << "directories.tokendir = " << copy << "/tokens\n"
                                         << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  static std::vector<std::string> copies;
  static bool registered = false;
  // The atexit hook is registered once and removes every copy handed out.
  if (!registered) {
    registered = true;
    std::atexit([] {
      for (const auto& c : copies) fs::remove_all(c);
    });
  }
  copies.push_back(copy);
  return TokenSet{dir, copy + "/softhsm2.conf"};
}

// Overwrites any earlier value, so the latest set wins.
void TokenSet::Use() const { setenv("SOFTHSM2_CONF", conf.c_str(), 1); }

}  // namespace pkcs::testing
