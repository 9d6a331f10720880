/*
 * Tests the path of an update from its release description to a verified package: placeholders
 * filled into the address, the description parsed, the package fetched and its minisign signature
 * checked. Small helpers load key and signature files, encode them and alter single lines to make
 * tampered input. A scripted fetcher stands in for the network; its body and status stay set until
 * a test changes them, so the order of steps within a test matters. Failures are compared by their
 * exact text, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/update/minisign.hpp"
#include "core/update/signed_updater.hpp"

namespace vantor {
namespace {

// Keys and signatures made with the minisign tool itself.
std::string fixture(const std::string& name) {
  // Binary mode keeps line endings as they are, since signatures cover exact bytes. A file that
  // cannot be opened yields an empty string, which shows up later as a failed check.
  std::ifstream file(std::filesystem::path(VANTOR_UPDATE_FIXTURES) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string base64(std::string_view text) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each three bytes become one 24-bit number, cut into four 6-bit digits. The casts to unsigned
  // char keep bytes above 0x7F from turning negative where char is signed.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One or two bytes may be left over, and padding fills the group to four digits: "M" (0x4D)
  // gives digits 19 and 16, so "TQ==", while "Ma" gives "TWE=".
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// The span only borrows the string's storage, so the string must outlive its use.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Lines count from zero, and the newline itself is kept. The text needs at least `line` newlines:
// a failed search gives npos, and adding 1 wraps to the start of the text. A last line without a
// newline works, because replace() clamps the length.
std::string with_line(std::string text, std::size_t line, std::string_view replacement) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < line; ++i)
    start = text.find('\n', start) + 1;
  const auto end = text.find('\n', start);
  return text.replace(start, end - start, replacement);
}

TEST(Minisign, SignaturesOfTheRealToolVerifyAndEveryTamperingIsRefused) {
  const std::string package = fixture("package.bin");
  const std::string key = base64(fixture("test.pub"));
  const std::string prehashed = fixture("prehashed.minisig");
  const std::string legacy = fixture("legacy.minisig");

  // Both the prehashed and the legacy form must pass, and the signature may be plain text or
  // wrapped in base64. The key is the whole public key file in base64, including its comment line.
  EXPECT_TRUE(verify_minisign(bytes_of(package), key, prehashed).has_value());
  EXPECT_TRUE(verify_minisign(bytes_of(package), key, base64(prehashed)).has_value());
  EXPECT_TRUE(verify_minisign(bytes_of(package), key, legacy).has_value());

  struct Refusal {
    const char* what;
    std::string package;
    std::string key;
    std::string signature;
    const char* error;
  };
  const Refusal refusals[] = {
      {"tampered package", package + "x", key, prehashed,
       "the package does not match its signature"},
      {"tampered legacy", "The package bytes\n", key, legacy,
       "the package does not match its signature"},
      {"another key", package, base64(fixture("other.pub")), prehashed,
       "the package was signed with another key"},
      {"signed by another key", package, key, fixture("other_key.minisig"),
       "the package was signed with another key"},
      {"changed trusted comment", package, key,
       with_line(prehashed, 2, "trusted comment: vantor test package, version 9"),
       "the trusted comment does not match its signature"},
      {"garbage signature", package, key, "garbage", "the signature is not in the minisign format"},
      // A byte above 0x7F where the signature has '/': libsodium alone decodes it as '/'.
      {"non-ASCII byte in the signature", package, key,
       std::string(legacy).replace(legacy.find('/', legacy.find('\n')), 1, "\xDF"),
       "the signature is not in the minisign format"},
      {"empty signature", package, key, "", "the signature is not in the minisign format"},
      {"empty key", package, "", prehashed, "the public key is not in the minisign format"},
      {"key that is not base64", package, "not base64!", prehashed, "the public key is not base64"},
  };
  for (const auto& r : refusals) {
    const auto result = verify_minisign(bytes_of(r.package), r.key, r.signature);
    // Stops here on an accepted row, because error() must not be read from a successful result.
    ASSERT_FALSE(result.has_value()) << r.what;
    EXPECT_EQ(result.error().message, r.error) << r.what;
  }
}

// The running version, 0.4.7, is the one offered versions must exceed.
const ReleaseTarget kTarget{"0.4.7", "linux", "x86_64", "tar.gz"};

// Encoded braces count in either letter case (%7B or %7b), repeated placeholders are all filled,
// and an unknown name such as {{nope}} stays untouched.
TEST(ReleaseService, PlaceholdersArePlainOrPercentEncoded) {
  EXPECT_EQ(
      substitute_placeholders(
          "https://r.example/{{target}}/{{arch}}/{{current_version}}?k=%7B%7Bbundle_type%7D%7D"
          "&again={{target}}&lower=%7b%7barch%7d%7d&other={{nope}}",
          kTarget),
      "https://r.example/linux/x86_64/0.4.7?k=tar.gz&again=linux&lower=x86_64&other={{nope}}");
}

TEST(ReleaseService, DescriptionsGiveAReleaseNothingOrTheUpdatersFailureText) {
  struct Case {
    const char* body;
    const char* expected;  // "none", "url sig", or the failure text
  };
  const Case cases[] = {
      {R"({"version":"0.5.0","notes":"n","platforms":{"linux-x86_64":{"url":"u1","signature":"s1"}},"url":"u0","signature":"s0"})",
       "u1 s1"},
      {R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"w","signature":"w"}},"url":"u0","signature":"s0"})",
       "u0 s0"},
      {R"({"version":"0.4.7","url":"u","signature":"s"})", "none"},
      {R"({"version":"0.4.6"})", "none"},
      {R"({"version":"0.5.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":5,"signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"url":"u","signature":"s"})", "the `version` field was not set on the updater response"},
      // Nothing but a version may become a folder name or a log value.
      {R"({"version":"99.0.0-x\n1700000000 update-downloaded","url":"u","signature":"s"})",
       "the `version` field of the updater response is not a version"},
      {R"({"version":"99.0.0+../../.ssh","url":"u","signature":"s"})",
       "the `version` field of the updater response is not a version"},
      {R"({"version":"0.4.6-\u0000","url":"u","signature":"s"})",
       "the `version` field of the updater response is not a version"},
      {R"([1,2])", "the release description is not a JSON object"},
      {"<html>", "the release description is not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto result = parse_release_description(c.body, kTarget);
    std::string got;
    // The error is tested first, because only a successful result holds the optional that the next
    // branch looks into.
    if (!result)
      got = result.error().message;
    else if (!*result)
      got = "none";
    else
      got = (*result)->url + " " + (*result)->signature;
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// Answers every fetch with one scripted body and records the requests.
class ScriptedHttp final : public HttpFetcher {
 public:
  Result<HttpBody> fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) override {
    // Recorded before anything else, so a test can count requests as well as read them. A
    // callback, if given, runs once with the full size for both arguments.
    requests.push_back(request);
    if (on_chunk)
      on_chunk(body.size(), body.size());
    return HttpBody{status, make_bytes(body)};
  }
  int status = 200;
  std::string body;
  std::vector<HttpFetch> requests;
};

// Fills the updater's installer parameter for tests that only check and download; an install would
// fail.
class NoInstaller final : public PackageInstaller {
 public:
  Result<void> install(const std::string&, const Bytes&) override { return fail("not here"); }
  void restart() override {}
};

TEST(SignedUpdater, OnlyAVerifiedPackageLeavesTheDownload) {
  ScriptedHttp http;
  NoInstaller installer;
  SignedUpdater updater(http, installer, kTarget);
  const std::string key = base64(fixture("versioned/versioned.pub"));
  Release release{"0.5.0", "", "https://r.example/p.tar.gz", fixture("versioned/v0.5.0.minisig")};

  http.body = fixture("package.bin");
  auto good = updater.download(release, key, nullptr);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->size(), http.body.size());
  EXPECT_EQ(http.requests.back().headers[0].second, "application/octet-stream");

  // Changes what the next fetch returns, while the release and its signature stay the same.
  http.body += "tail";
  auto tampered = updater.download(release, key, nullptr);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().message,
            "signature verification failed: the package does not match its signature");

  // The body still carries the added tail, yet the status is reported, so it is judged before the
  // signature.
  http.status = 404;
  auto missing = updater.download(release, key, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Download request failed with status: 404");
}

// The release description is not signed: only the version the key signed with the package
// (in its trusted comment, made by the real tool) says what the package is.
TEST(SignedUpdater, APackageIsTakenOnlyAsTheNewerVersionItsSignatureNames) {
  ScriptedHttp http;
  http.body = fixture("package.bin");
  NoInstaller installer;
  SignedUpdater updater(http, installer, kTarget);
  const std::string key = base64(fixture("versioned/versioned.pub"));
  // Every row downloads the same bytes; only the offered version and the signature file differ.
  // The versions must match exactly, so 0.5.0+build is refused against a signed 0.5.0. Matching is
  // not enough either: 0.4.6 signed as 0.4.6 is still older than the running 0.4.7.
  const struct {
    const char* offered;
    const char* signature;
    const char* failure;  // nothing: the package is taken
  } cases[] = {
      {"0.5.0", "v0.5.0.minisig", nullptr},  // timestamp, file and hashed fields first
      {"0.5.0", "alone.minisig", nullptr},
      // An older, genuinely signed package offered as a newer version.
      {"99.0.0", "v0.4.6.minisig",
       "the package is signed as version 0.4.6, not as the offered 99.0.0"},
      {"0.4.6", "v0.4.6.minisig",
       "the package's version 0.4.6 is not newer than the running 0.4.7"},
      {"0.5.0+build", "v0.5.0.minisig",
       "the package is signed as version 0.5.0, not as the offered 0.5.0+build"},
      {"0.5.0", "two.minisig", "the package's signature names no version"},
      {"0.5.0", "unversioned.minisig", "the package's signature names no version"},
  };
  for (const auto& c : cases) {
    const Release release{c.offered, "", "https://r.example/p.tar.gz",
                          fixture(std::string("versioned/") + c.signature)};
    const auto result = updater.download(release, key, nullptr);
    if (c.failure == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so a successful result
      // is never asked for its error.
      EXPECT_TRUE(result.has_value()) << c.signature << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.signature;
      EXPECT_EQ(result.error().message, c.failure) << c.signature;
    }
  }
  // A signature of the old kind, naming no version, is refused too.
  const auto old =
      updater.download({"0.5.0", "", "https://r.example/p", fixture("prehashed.minisig")},
                       base64(fixture("test.pub")), nullptr);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message, "the package's signature names no version");
}

TEST(SignedUpdater, AddressesAreSentAsTheUrlParserReadsThem) {
  ScriptedHttp http;
  http.body = R"({"version":"1.0.0","url":"u","signature":"s"})";
  NoInstaller installer;
  SignedUpdater updater(http, installer, kTarget);
  // The parser reads the backslash as a slash, so the host is r.example and "@other.example"
  // becomes part of the path. The scheme is lowercased and {{target}} becomes linux.
  ASSERT_TRUE(updater.check("HTTPS://r.example\\@other.example/{{target}}", "", std::nullopt));
  EXPECT_EQ(http.requests.back().url, "https://r.example/@other.example/linux");
  for (const char* address : {"file:///etc/passwd", "ftp://r.example/x", "not an address"}) {
    const auto checked = updater.check(address, "", std::nullopt);
    ASSERT_FALSE(checked.has_value()) << address;
    EXPECT_EQ(checked.error().message, "the release address is not an http or https address");
    // The key and signature are unusable too, but the address is what gets reported.
    const auto downloaded = updater.download({"1.0.0", "", address, "s"}, "", nullptr);
    ASSERT_FALSE(downloaded.has_value()) << address;
    EXPECT_EQ(downloaded.error().message, "the package address is not an http or https address");
  }
  // Only the first check reached the fetcher; the six refused calls sent nothing.
  EXPECT_EQ(http.requests.size(), 1u);
}

TEST(SignedUpdater, CheckAsksTheServiceWithItsHeadersAndLimit) {
  ScriptedHttp http;
  NoInstaller installer;
  SignedUpdater updater(http, installer, kTarget);
  http.body = R"({"version":"1.0.0","url":"u","signature":"s"})";
  auto found = updater.check("https://r.example/{{current_version}}", "", std::chrono::seconds(5));
  // Two layers: the call succeeded, and it found a release. The second is read only if the first
  // holds.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, "1.0.0");
  // Refers into the vector of requests, which the next check may reallocate, so it must not be
  // used after that.
  const HttpFetch& request = http.requests.back();
  EXPECT_EQ(request.url, "https://r.example/0.4.7");
  EXPECT_EQ(request.headers[0],
            (std::pair<std::string, std::string>{"Accept", "application/json"}));
  EXPECT_EQ(request.headers[1].first, "User-Agent");
  EXPECT_EQ(request.limit, std::chrono::milliseconds(5000));

  // The body is still a valid description, so the failure comes from the status alone.
  http.status = 503;
  auto failed = updater.check("https://r.example/", "", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "the release service answered with status: 503");
}

}  // namespace
}  // namespace vantor
