// The test hub (tests/peers/hub.js) as a child process, driven through its control API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ws/testing/process.h"

namespace ws::testing {

class HubPeer {
 public:
  // Starts the hub on a free loopback port; `args` are added to its command line.
  static base::Result<std::unique_ptr<HubPeer>> Start(std::vector<std::string> args = {},
                                                      std::vector<std::string> env = {});
  // Stops the hub by its process id.
  ~HubPeer();

  int port = 0;
  std::string baseURL;  // http(s)://127.0.0.1:port
  std::string wsURL;    // ws(s)://127.0.0.1:port/ws/bridge

  // Control API calls; a transport failure or a status other than 200 is an error.
  base::Result<base::json::Value> Get(const std::string& pathAndQuery);
  base::Result<base::json::Value> Post(const std::string& path, const base::json::Value& body);

  // Shorthands that fail the calling test's expectations through their results.
  base::json::Value Connections(int min, bool authed, std::chrono::milliseconds timeout);
  base::json::Value Frames(const std::string& kind, int min, std::chrono::milliseconds timeout);
  base::json::Value Responses(int min, std::chrono::milliseconds timeout);
  // Sends job requests; returns their job_uuids.
  std::vector<std::string> SendJobs(const base::json::Value& jobs);
  base::Result<base::json::Value> Configure(const base::json::Value& config) { return Post("/control/config", config); }

  pid_t Pid() const { return proc_->Pid(); }

 private:
  std::unique_ptr<Process> proc_;
};

// Runs `cmd` through the shell; true when it exited 0.
bool Shell(const std::string& cmd);

}  // namespace ws::testing
