/*
 * Starts an executable, usually the built bridge, as a child whose stdout and stderr go to files
 * in a private temporary directory. Tests can then read that output at any time, poll it for a
 * line, signal the child and wait for it to end. Run is the start-and-wait shortcut.
 */
#include "process.h"

#include <stdexcept>
#include <thread>

namespace e2e {

std::string BridgePath() { return std::string(BRIDGE_BINARY_DIR) + "/cmd/bridge/bridge"; }

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  testsupport::ProcessOptions opts{.argv = {exe}, .env = {}, .stdoutFile = out_.Path() + "/stdout",
                                   .stderrFile = out_.Path() + "/stderr"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // An empty value is passed as the bare name rather than as name=, which the header describes as
  // removing the variable.
  for (const auto& [k, v] : env) opts.env.push_back(v.empty() ? k : k + "=" + v);
  auto started = testsupport::Process::Start(std::move(opts));
  if (!started) throw std::runtime_error(started.error().Text());
  proc_ = std::move(*started);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    // A zero-time wait tells whether the child has exited; if it has, the output is read once
    // more, because it may have been written just before the exit.
    if (proc_->Wait(std::chrono::milliseconds(0))) return Stdout().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The output is a file: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() const { return ReadFile(out_.Path() + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(out_.Path() + "/stderr"); }

RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Process p(BridgePath(), args, env);
  auto code = p.Wait();
  // A child still running after Wait's 20 s default gives code -1.
  return {code.value_or(-1), p.Stdout(), p.Stderr()};
}

}  // namespace e2e
