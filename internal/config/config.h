// The agent's settings: config.json in its own folder under the application-data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace config {

// Example address of the hub, shown in help texts and hints.
inline constexpr const char* kHubBaseURL = "https://app.tamsilo.hr";

struct Config {
  std::string CloudURL;
  std::string APIToken;
  std::string BridgeName;
  std::string Role;
  std::optional<std::int64_t> DoctorID;
  std::optional<std::vector<std::string>> CanHandle;
  std::string CardPIN;
  std::string PKCS11ModulePath;
  std::string VPNMode;
  std::string VPNHost;
  std::string VPNPin;
  std::string VPNGroup;
  std::string VPNCAPath;
  std::string CEZIHClientID;
  std::string CEZIHClientSecret;
  std::string CEZIHTokenURL;
  std::string CEZIHAPIBase;
  std::string CEZIHCAPath;
  bool ExtSignerEnabled = false;
  std::string ExtSignerBaseURL;
  std::string ExtSignerOIB;
  bool MockMode = true;
  std::string LogLevel;

  // The file's text: two-space indent, keys in field order, no final line break.
  std::string Marshal() const;
  // Writes config.json whole: a temporary file in the same folder renamed over it.
  base::Result<> Save() const;
  // The first rule the record breaks.
  base::Result<> Validate() const;
};

// "config file not found".
const base::Error& ErrNotFound();

// The configuration folder (not created here).
base::Result<std::string> Dir();
base::Result<std::string> Path();
Config Defaults();
// The loaded record; ErrNotFound() itself when the file does not exist. Only a regular file
// of at most 1 MiB is read.
base::Result<Config> Load();
// Makes the configuration folder when missing and checks that Save may create files in it;
// the error is the one Save would meet.
base::Result<> CheckWritable();
// Decodes a file's text over the defaults.
base::Result<Config> Parse(std::string_view text);

}  // namespace config
