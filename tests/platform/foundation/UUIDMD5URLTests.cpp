#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/NSURL.h"
#include "platform/foundation/NSUUID.h"
#include "platform/foundation/ZBMD5.h"
#include "support/TogetherThreads.h"

namespace {
// Upper-case 8-4-4-4-12 hex with the version 4 and variant 10xx nibbles.
bool isVersion4Form(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}
}  // namespace

TEST(NSUUID, StringsAreUpperCaseVersion4AndUnique) {
  std::mutex lock;
  std::set<std::string> seen;
  RunTogether(4, [&](int) {
    std::vector<std::string> mine;
    for (int i = 0; i < 2500; ++i) mine.push_back(ZBGloballyUniqueString());
    std::lock_guard guard(lock);
    seen.insert(mine.begin(), mine.end());
  });
  EXPECT_EQ(seen.size(), 10000u);
  for (const auto& s : seen) ASSERT_TRUE(isVersion4Form(s)) << s;
}

TEST(NSUUID, ParsesEitherCaseAndRejectsMalformedText) {
  const NSUUID id;
  EXPECT_EQ(NSUUID::fromString(id.UUIDString()), id);
  const auto lower = NSUUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->UUIDString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  for (std::string_view bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                               "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                               "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(NSUUID::fromString(bad)) << bad;
  }
}

TEST(ZBMD5, KnownDigests) {
  // RFC 1321's test suite.
  EXPECT_EQ(ZBMD5HexString(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ZBMD5HexString("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(ZBMD5HexString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ZBMD5HexString("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(ZBMD5HexString("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // Bytes are taken as they are: UTF-8 text and an embedded NUL.
  EXPECT_EQ(ZBMD5HexString("https://example.com/caf\xC3\xA9"), ZBMD5HexString(std::string_view("https://example.com/café")));
  EXPECT_NE(ZBMD5HexString(std::string_view("a\0b", 3)), ZBMD5HexString("a"));
  EXPECT_EQ(ZBMD5HexString(std::string_view("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  NSErrorPtr error;
  EXPECT_EQ(ZBMD5HexString("abc", &error).size(), 32u);
  EXPECT_FALSE(error);
}

namespace {

std::string hostOf(std::string_view text) {
  const auto url = NSURL::URLWithString(text);
  if (!url) return "<no parse>";
  return url->host().value_or("<no host>");
}

}  // namespace

TEST(NSURL, PartsOfHierarchicalURLs) {
  auto url = NSURL::URLWithString("https://User:secret@Example.COM:8443/a%20b/c/?q=1&r=%2F#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://User:secret@Example.COM:8443/a%20b/c/?q=1&r=%2F#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "Example.COM");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->user(), "User");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_EQ(url->path(), "/a b/c");
  EXPECT_TRUE(url->hasDirectoryPath());
  EXPECT_EQ(url->query(), "q=1&r=%2F");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->lastPathComponent(), "c");

  // The text is kept as given, not normalised, so it matches the stored address.
  EXPECT_EQ(NSURL::URLWithString("HTTP://example.com").value().absoluteString(), "HTTP://example.com");
  EXPECT_EQ(NSURL::URLWithString("HTTP://example.com").value().scheme(), "http");
  EXPECT_EQ(NSURL::URLWithString("http://example.com/a/../b").value().path(), "/a/../b");
  EXPECT_EQ(NSURL::URLWithString("http://example.com").value().path(), "/");

  // Hosts in odd places.
  EXPECT_EQ(hostOf("http://[2001:db8::1]:8080/x"), "2001:db8::1");
  EXPECT_EQ(hostOf("http://user@host.example"), "host.example");
  EXPECT_EQ(hostOf("http://user:@host.example:/"), "host.example");
  EXPECT_EQ(hostOf("http://example.com?x=http://evil.example/"), "example.com");
  EXPECT_EQ(hostOf("http://example.com#@evil.example"), "example.com");
  EXPECT_EQ(hostOf("http://bücher.de/x"), "bücher.de");
  EXPECT_EQ(hostOf("http://xn--bcher-kva.de/"), "xn--bcher-kva.de");
  EXPECT_EQ(hostOf("http://192.168.0.1:80"), "192.168.0.1");
  EXPECT_EQ(hostOf("feed://example.com/rss"), "example.com");
  // Without "//" there is no authority, whatever follows.
  EXPECT_EQ(hostOf("http:/example.com/x"), "<no host>");
  EXPECT_EQ(hostOf("http:example.com"), "<no host>");
  EXPECT_EQ(hostOf("localhost:3000/path"), "<no host>");

  // Opaque URLs parse but have no host.
  auto mail = NSURL::URLWithString("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme(), "mailto");
  EXPECT_FALSE(mail->host());
  EXPECT_EQ(mail->path(), "");
  EXPECT_TRUE(NSURL::URLWithString("javascript:void(0)"));
}

TEST(NSURL, RejectsWhatIsNotAnAbsoluteURL) {
  for (std::string_view bad : {"", "example.com", "www.example.com/path", "/just/a/path", "://example.com",
                               "http://", "http:///path", "https://exa mple.com/", "http://example.com/a b",
                               "http://example.com:99999/", "http://example.com:port/", "1http://example.com",
                               "http://example.com/\n", "mailto:", "ht tp://example.com", "http:////example.com",
                               "http://a@b@c.example/", "http://example.com\\path", "http://:80/"}) {
    NSErrorPtr error;
    EXPECT_FALSE(NSURL::URLWithString(bad, &error)) << bad;
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->domain(), NSURLErrorDomain);
    EXPECT_EQ(error->code(), NSURLErrorBadURL);
    EXPECT_EQ(error->userInfo()[NSURLErrorFailingURLStringErrorKey].asString(), bad);
    EXPECT_FALSE(error->localizedDescription().empty());
  }
  // An embedded NUL must not cut the text short into a valid URL.
  EXPECT_FALSE(NSURL::URLWithString(std::string_view("http://example.com\0 junk", 24)));
}

TEST(NSURL, FileURLsEncodeAndAppendPathComponents) {
  const NSURL dir = NSURL::fileURLWithPath("/tmp/Stores dir", true);
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/Stores%20dir/");
  EXPECT_TRUE(dir.isFileURL());
  EXPECT_FALSE(dir.host());
  EXPECT_EQ(dir.path(), "/tmp/Stores dir");

  const NSURL file = dir.URLByAppendingPathComponent("Pinboard").URLByAppendingPathComponent("Pin#board?.sqlite");
  EXPECT_EQ(file.path(), "/tmp/Stores dir/Pinboard/Pin#board?.sqlite");
  EXPECT_EQ(file.lastPathComponent(), "Pin#board?.sqlite");
  EXPECT_EQ(file.URLByDeletingLastPathComponent().path(), "/tmp/Stores dir/Pinboard");
  // The encoded form parses back to the same path.
  auto reparsed = NSURL::URLWithString(file.absoluteString());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->path(), file.path());
  EXPECT_FALSE(reparsed->query());

  EXPECT_EQ(NSURL::fileURLWithPath("/").path(), "/");
  EXPECT_EQ(NSURL::fileURLWithPath("relative/name").path(), (std::filesystem::current_path() / "relative/name").string());

  auto web = NSURL::URLWithString("https://example.com:8443/api?x=1");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->URLByAppendingPathComponent("v1/posts").absoluteString(), "https://example.com:8443/api/v1/posts?x=1");
}
