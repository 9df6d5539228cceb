/*
 * Tests the process-wide logger: level names, line format on both sinks, escaping of control
 * characters, Cut, appending to an existing file, and concurrent writers. The fixture resets the
 * logger before and after each test, because its level and file stay set across tests, and gives
 * each run its own temporary directory that TearDown removes. Stdout is captured through gtest so
 * it can be compared with the file.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTest();
    // The process id in the name keeps test processes running at the same time from sharing one
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "bridge.log").string();
  }
  void TearDown() override {
    logger::ResetForTest();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LoggerTest, LevelNames) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"WARNING", logger::LevelWarn}, {"Warn", logger::LevelWarn}, {"warning", logger::LevelWarn},
               {"debug", logger::LevelDebug},  {"ERROR", logger::LevelError}, {"info", logger::LevelInfo}};
  for (const auto& c : cases) {
    // Each case starts from info, so a case passes only by its own name changing the level.
    logger::SetLevel("info");
    logger::SetLevel(c.name);
    EXPECT_EQ(logger::CurrentLevel(), c.level) << c.name;
  }
  logger::SetLevel("error");
  // An empty name and an unknown name must both leave the level at error.
  logger::SetLevel("");
  logger::SetLevel("verbose");
  EXPECT_EQ(logger::CurrentLevel(), logger::LevelError);
}

TEST_F(LoggerTest, LineFormatLevelsAndBothSinks) {
  ASSERT_TRUE(logger::SetFile(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared; the umask can only remove bits, so 0600 must come
  // through.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  logger::SetLevel("warn");
  testing::internal::CaptureStdout();
  logger::Info("hidden {}", 1);
  logger::Warn("w {}", "x");
  logger::Error("two\nlines");
  logger::Debug("hidden");
  std::string out = testing::internal::GetCapturedStdout();
  // Both sinks must get exactly the same bytes.
  EXPECT_EQ(out, readFile(path_));
  // Info and debug are filtered out at warn, and the newline inside the error message appears as
  // the two characters backslash and n, keeping it on one line.
  std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WRN\] w x\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ERR\] two\\nlines\n$)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

// No value inside a message can start a line of its own or reach a terminal as a control sequence.
TEST_F(LoggerTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"id\r\n2099-01-01 00:00:00 [ERR] forged line", "id\\r\\n2099-01-01 00:00:00 [ERR] forged line"},
      {std::string("a\0b\tc\x1b[31md\x7f", 12), "a\\x00b\\tc\\x1b[31md\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B end", "c1 \\u0085 \\u009b end"},
      {"čćžšđ ✅ \\n stays", "čćžšđ ✅ \\n stays"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    logger::Info("{}", c.in);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the text after the first "] ", that is after the tag, is compared, so the timestamp
    // does not matter.
    EXPECT_EQ(out.substr(out.find("] ") + 2), c.out + "\n") << c.out;
  }
}

TEST_F(LoggerTest, CutKeepsShortValuesAndCutsLongOnesAtACharacterBoundary) {
  EXPECT_EQ(logger::Cut("kratko"), "kratko");
  EXPECT_EQ(logger::Cut(std::string(200, 'x')), std::string(200, 'x'));
  // 10u << 20 is 10485760 bytes; only the first 200 are kept, and the full size is appended.
  EXPECT_EQ(logger::Cut(std::string(10u << 20, 'x')), std::string(200, 'x') + "… (10485760 bytes)");
  // "ž" is two bytes: a cut that would split it ends before it.
  EXPECT_EQ(logger::Cut("abžcd", 3), "ab… (6 bytes)");
  EXPECT_EQ(logger::Cut("abžcd", 4), "abž… (6 bytes)");
}

TEST_F(LoggerTest, FileIsAppendedAndBadPathChangesNothing) {
  { std::ofstream(path_) << "earlier\n"; }
  ASSERT_TRUE(logger::SetFile(path_));
  testing::internal::CaptureStdout();
  logger::Info("one");
  // The parent directory does not exist, so the open fails.
  auto bad = logger::SetFile((dir_ / "missing" / "bridge.log").string());
  EXPECT_FALSE(bad);
  logger::Info("two");  // still reaches the earlier file
  testing::internal::GetCapturedStdout();
  std::string text = readFile(path_);
  // rfind with position 0 returning 0 means the file still begins with the earlier line.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("[INFO] one\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] two\n"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLinesNeverMix) {
  ASSERT_TRUE(logger::SetFile(path_));
  testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  const std::string payload(500, 'x');
  // 8 threads each write 200 lines of more than 500 bytes, so a line split between two writes
  // would show up as a broken line.
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] {
    for (int i = 0; i < 200; ++i) logger::Info("t{} {} {}", t, i, payload);
  });
  for (auto& t : ts) t.join();
  testing::internal::GetCapturedStdout();
  std::istringstream in(readFile(path_));
  std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] t\d \d+ x{500}$)");
  int n = 0;
  // Each line read from the file must match the full format on its own; any interleaving breaks
  // the match.
  for (std::string line; std::getline(in, line); ++n) ASSERT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(n, 8 * 200);
}

}  // namespace
