// document_server.js (BRIDGE_DOCUMENT_SERVER) serving one file over HTTPS on loopback with
// the test PKI, for the benchmarks that read a large reply; stopped when it goes out of scope.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "http/testpeer.h"
#include "support/process.h"

namespace bench {

// The server's child process and the port it reported; the destructor stops only a process still
// held, so a moved-from instance, whose proc is empty, stops nothing.
struct DocumentServer {
  std::unique_ptr<testsupport::Process> proc;
  int port = 0;

  static std::optional<DocumentServer> Start(const std::string& file) {
    const auto& pki = http::testpeer::TestPKI();
    auto p = testsupport::Process::Start({.argv = {"node", BRIDGE_DOCUMENT_SERVER, "--cert", pki.serverCert, "--key",
                                                   pki.serverKey, "--file", file},
                                          .env = {},
                                          .stdoutFile = {},
                                          .stderrFile = {},
                                          .pipeStdout = true,
                                          .pipeStdin = false});
    if (!p) {
      std::fprintf(stderr, "document server: %s\n", p.error().Text().c_str());
      return std::nullopt;
    }
    // Waits up to 30 seconds for the server's first line; a timeout gives an empty string, which
    // then fails the check for "port".
    std::string ready = (*p)->ReadLine(std::chrono::seconds(30)).value_or("");
    if (ready.find("\"port\"") == std::string::npos) {
      std::fprintf(stderr, "document server did not start: %s\n", ready.c_str());
      return std::nullopt;
    }
    DocumentServer s;
    // atoi reads from just after the first colon and stops at the first non-digit, so a line such
    // as {"port":8443} gives 8443.
    s.port = std::atoi(ready.c_str() + ready.find(':') + 1);
    s.proc = std::move(*p);
    return s;
  }
  ~DocumentServer() {
    if (proc) proc->Stop();
  }
  // Both are spelled out: the declared destructor removes the implicit move, and the declared move
  // removes the default constructor, which Start needs to build and return the server.
  DocumentServer() = default;
  DocumentServer(DocumentServer&&) = default;
};

}  // namespace bench
