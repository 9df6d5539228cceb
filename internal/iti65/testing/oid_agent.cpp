// Another agent of the same user, for the OID cache tests:
//   oid_agent draw <own folder> <count>  waits until its standard input ends, then draws
//                                        <count> local OID suffixes and prints one a line
//                                        ("error: ..." for a failed draw); the cache file is
//                                        in TMPDIR, as for the agent.
//   oid_agent hold <path>                locks <path> as the agents do (flock), prints
//                                        "locked" and keeps the lock until its standard
//                                        input ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "iti65/ids.h"

namespace {

void waitForEndOfInput() {
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) != 0) {
  }
}

void say(const std::string& line) {
  std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) < 0) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "draw") {
    iti65::SetOwnOIDCacheDir(argv[2]);
    const int count = std::atoi(argv[3]);
    waitForEndOfInput();
    for (int i = 0; i < count; ++i) {
      auto s = iti65::newOIDSuffix(base::Context::Background());
      say(s ? *s : "error: " + s.error().Text());
    }
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "hold") {
    int fd = ::open(argv[2], O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    say("locked");
    waitForEndOfInput();
    return 0;
  }
  std::fprintf(stderr, "usage: oid_agent draw <own folder> <count> | hold <path>\n");
  return 2;
}
