// Identifiers of the document bundles: UUID forms, local OID suffixes with their cache
// file, the master and document identifier values, and the build switches.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "extsigner/testing/standin.h"
#include "iti65/ids.h"
#include "iti65/iti65.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const base::Context kBackground = base::Context::Background();

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Each test gets a cache file of its own in a fresh folder, and no switch of the environment.
class OIDCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("iti65-ids-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "tamsilo-iti65-oids.txt";
    iti65::resetOIDCacheForTest(path.string());
    for (const char* v : {"SKIP_RESOURCE_PROFILE", "SKIP_DOC_PERIOD", "SKIP_BINARY_REQUEST", "OID_VARIANT"}) ::unsetenv(v);
  }
  void TearDown() override {
    iti65::resetOIDCacheForTest(path.string());
    fs::remove_all(dir);
  }
  fs::path dir, path;
};

TEST(Identifiers, UUIDsHaveTheirVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string u = iti65::newUUID();
    ASSERT_TRUE(standin::IsUUIDv4(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);

    // The decimal form is a whole 128-bit UUID: no leading zero, 24 to 39 digits, and its
    // bytes carry the same fixed bits.
    std::string d = iti65::uuidAsDecimal();
    ASSERT_GE(d.size(), 24u) << d;
    ASSERT_LE(d.size(), 39u) << d;
    EXPECT_NE(d[0], '0') << d;
    EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos) << d;
    BIGNUM* bn = nullptr;
    ASSERT_EQ(BN_dec2bn(&bn, d.c_str()), static_cast<int>(d.size()));
    unsigned char b[16] = {};
    ASSERT_EQ(BN_bn2binpad(bn, b, 16), 16);
    BN_free(bn);
    EXPECT_EQ(b[6] >> 4, 4) << d;
    EXPECT_EQ(b[8] >> 6, 2) << d;
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Identifiers, SuffixOfOneAttemptWrapsAround) {
  struct Case {
    std::uint64_t t, n;
    const char* want;
  } cases[] = {
      {899999, 1, "100000"},        // wraps to the first suffix
      {0, 1, "100001"},
      {900000, 1, "100001"},        // t counts modulo 900000
      {899998, 1, "999999"},        // the last suffix
      {1700000000123456ull, 7, "123463"},
      {5, 899995, "100000"},        // the counter wraps as well
      {0, 0, "100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(iti65::suffixFor(c.t, c.n), c.want) << c.t << " " << c.n;
}

TEST_F(OIDCache, LoadsLinesWhateverTheirEnds) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"lf", "123456\n234567\n"},
      {"crlf", "123456\r\n234567\r\n"},
      {"blanks and spaces", "\n  123456 \n\n\t234567\r\n   \n"},
      {"no final line end", "123456\n234567"},
  };
  for (const auto& c : cases) {
    writeAll(path, c.text);
    EXPECT_EQ(iti65::loadOIDCache(), (std::set<std::string>{"123456", "234567"})) << c.name;
  }
  fs::remove(path);
  EXPECT_TRUE(iti65::loadOIDCache().empty());
}

TEST_F(OIDCache, SuffixesAreNewRecordedAndAppendedAsWholeLines) {
  // A last line that another process left unfinished is ended before ours is appended.
  writeAll(path, "123456\n2345");
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) {
    auto s = iti65::newOIDSuffix(kBackground);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(standin::MatchesShape(*s, "dddddd")) << *s;
    ASSERT_GE(*s, "100000");
    EXPECT_NE(*s, "123456");
    got.insert(*s);
  }
  EXPECT_EQ(got.size(), 20u);
  std::string text = readAll(path);
  ASSERT_EQ(text.rfind("123456\n2345\n", 0), 0u) << text;
  std::set<std::string> lines;
  std::istringstream in(text.substr(std::string("123456\n2345\n").size()));
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(standin::MatchesShape(line, "dddddd")) << line;
    lines.insert(line);
  }
  EXPECT_EQ(lines, got);
  EXPECT_EQ(text.back(), '\n');
  // Created with the usual permission bits of a shared file.
  ::unlink(path.c_str());
  ASSERT_TRUE(iti65::newOIDSuffix(kBackground));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(OIDCache, ConcurrentJobsNeverShareASuffix) {
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::vector<std::string>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) out[t].push_back(*iti65::newOIDSuffix(kBackground));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : out) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(iti65::loadOIDCache(), all);
  EXPECT_EQ(readAll(path).size(), static_cast<size_t>(kThreads * kEach * 7));
}

// Agents of one user share the file: processes that hand out suffixes at the same moment
// never share one, and every line of the file is whole.
TEST_F(OIDCache, ProcessesNeverShareASuffix) {
  constexpr int kProcesses = 4, kEach = 400;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // All start together: each waits until the parent closes the pipe.
      ::close(start[1]);
      char c;
      while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
      }
      std::string mine;
      for (int i = 0; i < kEach; ++i) {
        auto s = iti65::newOIDSuffix(kBackground);
        mine += (s ? *s : "error: " + s.error().Text()) + "\n";
      }
      std::ofstream(dir / ("out-" + std::to_string(p)), std::ios::binary) << mine;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> all;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream in(readAll(dir / ("out-" + std::to_string(p))));
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      EXPECT_TRUE(standin::MatchesShape(line, "dddddd")) << line;
      EXPECT_TRUE(all.insert(line).second) << "handed out twice: " << line;
    }
    EXPECT_EQ(n, kEach);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcesses * kEach));
  const std::string text = readAll(path);
  EXPECT_EQ(text.size(), all.size() * 7);
  std::istringstream in(text);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(standin::MatchesShape(line, "dddddd")) << "not a whole line: \"" << line << "\"";
    lines.insert(line);
  }
  EXPECT_EQ(lines, all);
}

TEST_F(OIDCache, AnUnfinishedLastLineIsTakenToo) {
  // Every other suffix in whole lines, the last one left without its line end.
  std::string text;
  for (int s = 100000; s < 999999; ++s) text += std::to_string(s) + "\n";
  writeAll(path, text + "999999");
  auto none = iti65::newOIDSuffix(kBackground);
  ASSERT_FALSE(none) << *none;
  EXPECT_TRUE(base::Is(none.error(), iti65::ErrNoFreeSuffix()));
}

TEST_F(OIDCache, TheFileIsReadOnceAndItsSuffixesAreNeverHandedOut) {
  // Every suffix but two is taken: those two come next, in some order, then the builders fail.
  std::string text;
  for (int s = 100000; s <= 999999; ++s) {
    if (s != 345678 && s != 999999) text += std::to_string(s) + "\n";
  }
  writeAll(path, text);
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto s = iti65::newOIDSuffix(kBackground);
    ASSERT_TRUE(s) << s.error().Text();
    got.insert(*s);
  }
  EXPECT_EQ(got, (std::set<std::string>{"345678", "999999"}));

  // Emptying the file changes nothing: the set keeps what was read.
  writeAll(path, "");
  auto none = iti65::newOIDSuffix(kBackground);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), iti65::ErrNoFreeSuffix()));
  EXPECT_EQ(none.error().Text(), "nema slobodnog lokalnog OID sufiksa: svih 900000 je već iskorišteno");

  // The builders return it as their error when they need a local OID, and not otherwise.
  auto inner = iti65::BuildDocumentBundle({});
  ASSERT_FALSE(inner);
  EXPECT_TRUE(base::Is(inner.error(), iti65::ErrNoFreeSuffix()));
  auto outer = iti65::BuildBundle({});
  ASSERT_FALSE(outer);
  EXPECT_TRUE(base::Is(outer.error(), iti65::ErrNoFreeSuffix()));
  EXPECT_TRUE(iti65::BuildDocumentBundle({.IdentifierOID = "1.2.3"}));
  EXPECT_TRUE(iti65::BuildBundle({.MasterIdentifierOID = "1.2.3"}));
  ::setenv("OID_VARIANT", "uuid", 1);
  EXPECT_TRUE(iti65::BuildBundle({}));
  EXPECT_EQ(readAll(path), "");
}

TEST_F(OIDCache, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  fs::path victim = dir / "victim.txt";
  writeAll(victim, "mine\n");
  fs::create_symlink(victim, path);
  auto s = iti65::newOIDSuffix(kBackground);
  ASSERT_TRUE(s) << s.error().Text();  // the suffix is still handed out, and remembered
  EXPECT_EQ(readAll(victim), "mine\n");
  EXPECT_TRUE(iti65::loadOIDCache().empty());
  auto t = iti65::newOIDSuffix(kBackground);
  ASSERT_TRUE(t);
  EXPECT_NE(*s, *t);

  // Nor is a FIFO opened (which would block a job), nor a folder written.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(iti65::newOIDSuffix(kBackground));
  EXPECT_TRUE(iti65::loadOIDCache().empty());

  // Nor a hard link to another file, nor a file that another user put there.
  fs::remove(path);
  fs::create_hard_link(victim, path);
  EXPECT_TRUE(iti65::newOIDSuffix(kBackground));
  EXPECT_EQ(readAll(victim), "mine\n");
  EXPECT_TRUE(iti65::loadOIDCache().empty());
  if (::geteuid() == 0) {  // only root can give a file away
    fs::remove(path);
    writeAll(path, "123456\n");
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(iti65::newOIDSuffix(kBackground));
    EXPECT_EQ(readAll(path), "123456\n");
    EXPECT_TRUE(iti65::loadOIDCache().empty());
  }
}

// What can sit in the cache file's place in the temporary folder, put there by someone else.
struct Plant {
  const char* name;
  const char* why;  // the reason the warning gives
  bool (*make)(const fs::path& at, const fs::path& victim);
};
const Plant kPlants[] = {
    {"symbolic link", "simbolička poveznica",
     [](const fs::path& at, const fs::path& victim) {
       fs::create_symlink(victim, at);
       return true;
     }},
    {"fifo", "nije obična datoteka", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
    {"hard link", "ima 2 imena (tvrda poveznica)",
     [](const fs::path& at, const fs::path& victim) {
       fs::create_hard_link(victim, at);
       return true;
     }},
    {"another user's file", "vlasnik je drugi korisnik (uid 65534)",
     [](const fs::path& at, const fs::path&) {
       if (::geteuid() != 0) return false;  // only root can give a file away
       writeAll(at, "123456\n");
       return ::chmod(at.c_str(), 0666) == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
     }},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Agents of one user that find someone else's file in the temporary folder say so once each,
// and keep their suffixes apart through the user's own file.
TEST_F(OIDCache, APlantedFileSendsTheAgentsToTheirOwnFile) {
  constexpr int kAgents = 2, kEach = 300;
  for (const auto& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    const fs::path tmp = dir / "tmp", own = dir / "own", victim = dir / "victim.txt";
    fs::remove_all(tmp);
    fs::remove_all(own);
    fs::create_directories(tmp);
    fs::create_directories(own);
    writeAll(victim, "mine\n");
    const fs::path shared = tmp / "tamsilo-iti65-oids.txt";
    if (!plant.make(shared, victim)) continue;
    struct stat planted {};
    ASSERT_EQ(::lstat(shared.c_str(), &planted), 0);
    const std::string before = S_ISREG(planted.st_mode) ? readAll(shared) : "";

    std::vector<std::unique_ptr<testsupport::Process>> agents;
    for (int a = 0; a < kAgents; ++a) {
      testsupport::ProcessOptions o;
      o.argv = {OID_AGENT, "draw", own.string(), std::to_string(kEach)};
      o.env = {"TMPDIR=" + tmp.string()};
      o.stdoutFile = (dir / ("agent-" + std::to_string(a))).string();
      fs::remove(o.stdoutFile);  // appended to
      o.pipeStdin = true;
      auto p = testsupport::Process::Start(std::move(o));
      ASSERT_TRUE(p) << p.error().Text();
      agents.push_back(std::move(*p));
    }
    for (auto& a : agents) a->CloseStdin();  // all draw at once
    std::set<std::string> all;
    for (int a = 0; a < kAgents; ++a) {
      ASSERT_EQ(agents[a]->Wait(60s), 0);
      int drawn = 0, warnings = 0;
      for (const auto& line : lines(readAll(dir / ("agent-" + std::to_string(a))))) {
        if (line.find("[WRN]") != std::string::npos) {
          ++warnings;
          EXPECT_NE(line.find("OID cache " + shared.string() + " se ne koristi (" + plant.why +
                              "): lokalni OID sufiksi vode se u " + (own / "tamsilo-iti65-oids.txt").string()),
                    std::string::npos)
              << line;
          continue;
        }
        ASSERT_TRUE(standin::MatchesShape(line, "dddddd")) << line;
        EXPECT_TRUE(all.insert(line).second) << "handed out twice: " << line;
        ++drawn;
      }
      EXPECT_EQ(drawn, kEach);
      EXPECT_EQ(warnings, 1);
    }
    // Every suffix is in the own file, whole lines only; nothing went through the plant.
    const std::string ownText = readAll(own / "tamsilo-iti65-oids.txt");
    EXPECT_EQ(ownText.size(), all.size() * 7);
    auto ownLines = lines(ownText);
    EXPECT_EQ(std::set<std::string>(ownLines.begin(), ownLines.end()), all);
    EXPECT_EQ(readAll(victim), "mine\n");
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(readAll(shared), before);
    }
    fs::remove(shared);
  }
}

// A draw of a process that uses the shared file still avoids what the agents that could not
// use it wrote to the user's own file.
TEST_F(OIDCache, TheOwnFileIsReadWhileTheSharedOneIsUsed) {
  const fs::path own = dir / "own.txt";
  std::string text;
  for (int s = 100000; s <= 999999; ++s) {
    if (s != 345678 && s != 999999) text += std::to_string(s) + "\n";
  }
  writeAll(own, text);
  iti65::resetOIDCacheForTest(path.string(), own.string());
  testing::internal::CaptureStdout();
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) got.insert(*iti65::newOIDSuffix(kBackground));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing to warn about
  EXPECT_EQ(got, (std::set<std::string>{"345678", "999999"}));
  EXPECT_EQ(iti65::loadOIDCache(), got);
  EXPECT_EQ(readAll(own), text);
  // Without the own file nothing is created beside the shared one.
  fs::remove(own);
  iti65::resetOIDCacheForTest(path.string(), own.string());
  ASSERT_TRUE(iti65::newOIDSuffix(kBackground));
  EXPECT_FALSE(fs::exists(own));
  // One file under both names is locked once: a draw does not wait for itself.
  iti65::resetOIDCacheForTest(path.string(), path.string());
  auto [ctx, cancel] = base::WithTimeout(kBackground, 5s);
  auto s = iti65::newOIDSuffix(ctx);
  ASSERT_TRUE(s) << s.error().Text();
}

// With the own file unusable as well, each file is named once and the suffixes stay apart
// within the process.
TEST_F(OIDCache, WithBothFilesUnusableEachIsNamedOnce) {
  const fs::path own = dir / "own.txt";
  fs::create_symlink(dir / "elsewhere", path);
  ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
  iti65::resetOIDCacheForTest(path.string(), own.string());
  testing::internal::CaptureStdout();
  std::set<std::string> got;
  for (int i = 0; i < 5; ++i) got.insert(*iti65::newOIDSuffix(kBackground));
  const auto out = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(got.size(), 5u);
  ASSERT_EQ(out.size(), 2u);
  const std::string memory = ": lokalni OID sufiksi vode se samo u memoriji ovog procesa";
  EXPECT_NE(out[0].find("[WRN] OID cache " + path.string() + " se ne koristi (simbolička poveznica)" + memory),
            std::string::npos) << out[0];
  EXPECT_NE(out[1].find("[WRN] OID cache " + own.string() + " se ne koristi (nije obična datoteka)" + memory),
            std::string::npos) << out[1];
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A process that holds a cache file's lock and stops (here: stopped by SIGSTOP) makes the draws
// of this one fail once their job's context ends, with a text that says why, instead of
// stalling every document job; the draws go on once the lock is free.
TEST_F(OIDCache, ALockHeldElsewhereEndsTheDrawWithTheJobsContext) {
  const fs::path own = dir / "own.txt";
  struct Case {
    const char* name;
    bool plant;  // a symbolic link in the shared file's place sends the draws to the own file
    fs::path held;
  } cases[] = {{"shared file", false, path}, {"own file", true, own}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(own);
    if (c.plant) fs::create_symlink(dir / "elsewhere", path);
    iti65::resetOIDCacheForTest(path.string(), own.string());
    testsupport::ProcessOptions o;
    o.argv = {OID_AGENT, "hold", c.held.string()};
    o.pipeStdout = o.pipeStdin = true;
    auto holder = testsupport::Process::Start(std::move(o));
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_EQ((*holder)->ReadLine(10s), "locked");
    (*holder)->Signal(SIGSTOP);

    const std::string wait = "lokalni OID nije dodijeljen: OID cache " + c.held.string() + " drži zaključanim drugi proces: ";
    auto [ctx, cancel] = base::WithTimeout(kBackground, 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto none = iti65::newOIDSuffix(ctx);
    ASSERT_FALSE(none) << *none;
    EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(none.error().Text(), wait + "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // ended by the deadline, not the lock

    // A cancelled job ends its wait as well; and a second job of this process, which waits
    // for the first one, ends with its own context.
    auto [longCtx, cancelLong] = base::WithCancel(kBackground);
    base::Result<std::string> first = base::Fail(base::Error("not drawn"));
    std::thread job([&, ctx = longCtx] { first = iti65::innerIdentifierValue(ctx, ""); });
    std::this_thread::sleep_for(50ms);
    auto [shortCtx, cancelShort] = base::WithTimeout(kBackground, 200ms);
    auto second = iti65::masterIdentifierValue(shortCtx, "", "");
    ASSERT_FALSE(second) << *second;
    EXPECT_TRUE(base::Is(second.error(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(second.error().Text().rfind("lokalni OID nije dodijeljen: ", 0), 0u) << second.error().Text();
    cancelLong();
    job.join();
    ASSERT_FALSE(first) << *first;
    EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled()));
    EXPECT_EQ(first.error().Text(), wait + "context canceled");
    // The builders fail with it too.
    auto [buildCtx, cancelBuild] = base::WithTimeout(kBackground, 100ms);
    auto built = iti65::BuildDocumentBundle({}, buildCtx);
    ASSERT_FALSE(built);
    EXPECT_TRUE(base::Is(built.error(), base::ErrDeadlineExceeded()));

    (*holder)->Signal(SIGCONT);
    (*holder)->CloseStdin();
    ASSERT_EQ((*holder)->Wait(10s), 0);
    auto s = iti65::newOIDSuffix(kBackground);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(readAll(c.held), *s + "\n");
    fs::remove(path);
  }
}

TEST_F(OIDCache, IdentifierValuesByVariant) {
  const std::string arc = "urn:oid:2.16.840.1.113883.2.7.50.2.1.";
  // A registry OID wins whatever the variant, and touches neither the set nor the file.
  for (const char* variant : {"", "uuid", "2.25", "x"}) {
    EXPECT_EQ(*iti65::masterIdentifierValue(kBackground, variant, "1.2.3"), "urn:oid:1.2.3");
  }
  EXPECT_EQ(*iti65::innerIdentifierValue(kBackground, "1.2.3"), "urn:oid:1.2.3");
  EXPECT_FALSE(fs::exists(path));

  auto v = *iti65::masterIdentifierValue(kBackground, "2.25", "");
  ASSERT_EQ(v.rfind("urn:oid:2.25.", 0), 0u) << v;
  EXPECT_GE(v.size(), std::string("urn:oid:2.25.").size() + 24);
  EXPECT_NE(v[13], '0');
  v = *iti65::masterIdentifierValue(kBackground, "uuid", "");
  ASSERT_EQ(v.rfind("urn:uuid:", 0), 0u) << v;
  EXPECT_TRUE(standin::IsUUIDv4(v.substr(9))) << v;
  EXPECT_FALSE(fs::exists(path));

  // Every other variant, near misses included, makes a local OID and records its suffix.
  int lines = 0;
  for (const char* variant : {"", "UUID", " uuid", "uuid ", "2.25 ", " 2.25", "oid"}) {
    v = *iti65::masterIdentifierValue(kBackground, variant, "");
    ASSERT_EQ(v.rfind(arc, 0), 0u) << variant << ": " << v;
    EXPECT_TRUE(standin::MatchesShape(v.substr(arc.size()), "dddddd")) << v;
    EXPECT_EQ(readAll(path).size(), static_cast<size_t>(++lines * 7));
  }
  v = *iti65::innerIdentifierValue(kBackground, "");
  ASSERT_EQ(v.rfind(arc, 0), 0u) << v;
  EXPECT_EQ(readAll(path).size(), static_cast<size_t>(++lines * 7));
}

TEST_F(OIDCache, SwitchesAreOnOnlyForExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"true", false}, {"yes", false}, {" 1", false}, {"1 ", false}, {"0", false}};
  for (const auto& c : cases) {
    for (const char* name : {"SKIP_RESOURCE_PROFILE", "SKIP_DOC_PERIOD", "SKIP_BINARY_REQUEST"}) {
      if (c.value) ::setenv(name, c.value, 1); else ::unsetenv(name);
    }
    auto f = iti65::loadFlags();
    EXPECT_EQ(f.skipResourceProfile, c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.skipDocPeriod, c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.skipBinaryRequest, c.on) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(iti65::loadFlags().oidVariant, "");
  ::setenv("OID_VARIANT", " UUID ", 1);
  EXPECT_EQ(iti65::loadFlags().oidVariant, " UUID ");
  ::unsetenv("OID_VARIANT");
}

}  // namespace
