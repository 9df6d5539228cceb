#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <openssl/evp.h>

#include "base/timefmt.h"
#include "support/cpu_paths.h"

using namespace std::chrono;

namespace {

TEST(Text, Base64RoundTripsAndRejectsJunk) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(base::DecodeBase64Std(base::Base64Std(s)), s);
    EXPECT_EQ(base::DecodeBase64URL(base::Base64URL(s)), s);
  }
  EXPECT_EQ(base::Base64Std("\xfb\xff"), "+/8=");
  EXPECT_EQ(base::Base64URL("\xfb\xff"), "-_8");
  EXPECT_FALSE(base::DecodeBase64Std("abc"));
  // Line breaks are skipped and the unused bits of the last character are not checked;
  // junk stays junk.
  EXPECT_EQ(base::DecodeBase64Std("Zm9v\r\nYmFy\nYg==\r\n"), "foobarb");
  EXPECT_EQ(base::DecodeBase64Std("Zm9=").value_or("?"), "fo");
  EXPECT_EQ(base::DecodeBase64Std("Zh==").value_or("?"), "f");
  for (const char* bad : {"!!notbase64", "Zm9v YmFy", "Zm=v", "Zm9vY", "Zg===", "Zm9v\tYmFy", "Zg==Zg=="})
    EXPECT_FALSE(base::DecodeBase64Std(bad)) << bad;
  EXPECT_FALSE(base::DecodeBase64URL("ab+c"));
  EXPECT_FALSE(base::DecodeBase64URL("a"));
  // The URL form checks the unused bits of its last character.
  EXPECT_EQ(base::DecodeBase64URL("Zg").value_or("?"), "f");
  EXPECT_FALSE(base::DecodeBase64URL("Zh"));
  EXPECT_FALSE(base::DecodeBase64URL("Zm9"));
  // A character outside the alphabet fails wherever it stands in its group of four.
  for (size_t at = 0; at < 11; ++at) {
    std::string text = "Zm9vYmFyYmE=";
    text[at] = '*';
    EXPECT_FALSE(base::DecodeBase64Std(text)) << text;
    text = "Zm9vYmFyYmE";
    text[at] = '+';
    EXPECT_FALSE(base::DecodeBase64URL(text)) << text;
  }
}

// Base64 is encoded twenty-four bytes a step with AVX2 and three at a time without; both
// CPU paths run these tests.
class Base64Paths : public testsupport::CPUPaths {};
BRIDGE_ON_BOTH_CPU_PATHS(Base64Paths);

// Bytes handed over in pieces of any sizes encode as the whole does, in both forms; the
// pieces are long enough for the AVX2 steps (28 bytes and more).
TEST_P(Base64Paths, AppenderEncodesPiecesAsTheWhole) {
  using namespace std::string_literals;
  std::string bytes = "\xfb\xff\x00pieces of a document\x80"s;
  bytes += bytes + bytes + bytes;
  using A = base::Base64Appender::Alphabet;
  for (A alphabet : {A::Std, A::URL}) {
    const std::string whole = alphabet == A::Std ? base::Base64Std(bytes) : base::Base64URL(bytes);
    ASSERT_EQ(alphabet == A::Std ? base::DecodeBase64Std(whole) : base::DecodeBase64URL(whole), bytes);
    for (size_t a = 0; a <= bytes.size(); ++a) {
      for (size_t b = a; b <= bytes.size(); ++b) {
        std::string out = "x";
        base::Base64Appender enc(out, alphabet);
        enc.Write(std::string_view(bytes).substr(0, a));
        enc.Write(std::string_view(bytes).substr(a, b - a));
        enc.Write(std::string_view(bytes).substr(b));
        enc.Finish();
        EXPECT_EQ(out, "x" + whole) << a << " " << b;
      }
    }
  }
}

// Every length's tail and every byte value, against OpenSSL's encoder; the append forms
// keep what the text already held.
TEST_P(Base64Paths, MatchesOpenSSL) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37 + i / 256));
  for (size_t n : {0, 1, 2, 3, 4, 5, 12, 13, 27, 28, 29, 30, 52, 53, 54, 55, 255, 256, 257, 1000}) {
    std::string_view in(bytes.data(), n);
    std::string want(4 * ((n + 2) / 3) + 1, '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n))));
    EXPECT_EQ(base::Base64Std(in), want) << n;
    EXPECT_EQ(base::DecodeBase64Std(want), std::string(in)) << n;
    std::string url = want;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base::Base64URL(in), url) << n;
    EXPECT_EQ(base::DecodeBase64URL(url), std::string(in)) << n;
    std::string appended = "x.";
    base::AppendBase64URL(appended, in);
    EXPECT_EQ(appended, "x." + url);
  }
}

TEST(Text, UUIDIsVersion4) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = base::NewUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, base::NewUUID());
}

TEST(Text, QuoteAndDuration) {
  EXPECT_EQ(base::Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  EXPECT_EQ(base::Quote("Šime"), "\"Šime\"");
  struct Case {
    nanoseconds d;
    const char* out;
  } cases[] = {{0s, "0s"},          {2min, "2m0s"},      {1500ms, "1.5s"},   {300ms, "300ms"},
               {1h + 1s, "1h0m1s"}, {150s, "2m30s"},     {-5s, "-5s"},       {1500ns, "1.5µs"}};
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.out);
}

TEST(Text, QueryEscape) {
  EXPECT_EQ(base::QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(base::QueryEscape("a b+c/d&e=f%"), "a+b%2Bc%2Fd%26e%3Df%25");
  EXPECT_EQ(base::QueryEscape("Š\n"), "%C5%A0%0A");
}

// A password may hold any byte: every one of them, in the middle of a password, is hidden
// with the whole password, in the URL as written, quoted in a longer text and percent-encoded
// into a query value; the text around it stays as it was.
TEST(HideURLPasswords, APasswordOfAnyCharacterIsHiddenWhole) {
  std::vector<std::string> middles = {"č", "😀", "\r\n", "://", "%41", "a b", std::string(300, 'p')};
  for (int b = 0; b < 256; ++b) middles.emplace_back(1, static_cast<char>(b));
  for (const auto& m : middles) {
    const std::string pw = "Pw" + m + "7Zq";
    const std::string url = "wss://hubuser:" + pw + "@hub.example:8443/ws";
    EXPECT_EQ(base::HideURLPasswords(url), "wss://hubuser:***@hub.example:8443/ws") << base::Quote(pw);
    EXPECT_EQ(base::HideURLPasswords("Cloud: " + url + " (" + url + ")\n"),
              "Cloud: wss://hubuser:***@hub.example:8443/ws (wss://hubuser:***@hub.example:8443/ws)\n")
        << base::Quote(pw);
    EXPECT_EQ(base::HideURLPasswords("/iti-68-service?docId=" + base::QueryEscape("see https://u:" + pw + "@h/d") + "&x=1"),
              "/iti-68-service?docId=see+https%3A%2F%2Fu%3A***%40h%2Fd&x=1")
        << base::Quote(pw);
    // A doc_id copied with its URL already encoded is encoded once more on the way.
    EXPECT_EQ(base::HideURLPasswords("docId=" + base::QueryEscape("u=" + base::QueryEscape("https://u:" + pw + "@h/d"))),
              "docId=u%3Dhttps%253A%252F%252Fu%253A***%2540h%252Fd")
        << base::Quote(pw);
  }
}

// What is not a password stays, in either spelling: no user part, no password, a host with
// its port, and a password that URL readers take for a port and a path. A text after a URL
// without a path is hidden up to the next "@" rather than a password shown.
TEST(HideURLPasswords, WhatIsNoPasswordStaysAndDoubtHidesMore) {
  struct {
    std::string text, hidden;
  } cases[] = {
      {"https://h:8443/x?a=b@c", "https://h:8443/x?a=b@c"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://u:12/pw@h", "https://u:12/pw@h"},
      {"https%3A%2F%2Fu%3A12%2Fpw%40h", "https%3A%2F%2Fu%3A12%2Fpw%40h"},
      {"https%3a%2f%2fu%3apw%40h", "https%3a%2f%2fu%3a***%40h"},
      {"https%25253A%25252F%25252Fu%25253Apw%252540h", "https%25253A%25252F%25252Fu%25253A***%252540h"},
      {"100%25 %2 %", "100%25 %2 %"},
      {"q=https%3A%2F%2Fh%3A8443%2Fx%40y", "q=https%3A%2F%2Fh%3A8443%2Fx%40y"},
      // Raw "%40" in a written URL is an escaped "@" of its password.
      {"https://u:p%40s@h/", "https://u:***@h/"},
      {"mailto:a:b@c 100% a:b", "mailto:a:b@c 100% a:b"},
      {"//u:pw@h/x", "//u:***@h/x"},
      {"https://h:8443 and mail a@b", "https://h:***@b"},
      {"https://u:pw", "https://u:pw"},
      {"", ""},
      {"://", "://"},
      {"%3A%2F%2", "%3A%2F%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HideURLPasswords(c.text), c.hidden) << c.text;
}

// A text of megabytes, with a URL every few bytes or one password of megabytes, is hidden
// whole (its cost is measured by bench/hide_passwords_bench).
TEST(HideURLPasswords, LongTexts) {
  std::string many, want;
  for (int i = 0; i < 200000; ++i) many += "x://u:p@h ", want += "x://u:***@h ";
  EXPECT_EQ(base::HideURLPasswords(many), want);
  const std::string longPassword = "ws://u:" + std::string(4 << 20, '"') + "@h/";
  EXPECT_EQ(base::HideURLPasswords(longPassword), "ws://u:***@h/");
  const std::string noAt = "https://h:x" + std::string(1 << 20, ' ') + "https://h:y/";
  EXPECT_EQ(base::HideURLPasswords(noAt), noAt);
}

TEST(TimeForms, FixedInstant) {
  ::setenv("TZ", "Europe/Zagreb", 1);
  ::tzset();
  // 2026-01-15 10:20:30.045 UTC (winter, +01:00) and 2026-07-15 (summer, +02:00).
  auto winter = sys_days{2026y / 1 / 15} + 10h + 20min + 30s + 45ms;
  auto summer = sys_days{2026y / 7 / 15} + 10h + 20min + 30s + 5ms;
  EXPECT_EQ(base::timefmt::LogTime(winter), "2026-01-15 11:20:30");
  EXPECT_EQ(base::timefmt::LocalDateTime(summer), "2026-07-15T12:20:30+02:00");
  EXPECT_EQ(base::timefmt::UTCDateTimeZ(winter), "2026-01-15T10:20:30Z");
  EXPECT_EQ(base::timefmt::UTCDateTimePlus00(winter), "2026-01-15T10:20:30+00:00");
  EXPECT_EQ(base::timefmt::ZagrebMillis(winter), "2026-01-15T11:20:30.045+01:00");
  EXPECT_EQ(base::timefmt::ZagrebMillis(summer), "2026-07-15T12:20:30.005+02:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(base::timefmt::LocalDateTime(winter), "2026-01-15T10:20:30Z");
}

}  // namespace
