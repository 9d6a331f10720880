/*
 * Checks the version and notes helpers with tables of inputs and expected results. Comparing
 * versions is lenient about how they are written, while accepting a text as a version is strict,
 * so some texts pass the first and fail the second. The notes tests cover turning HTML into plain
 * lines and the length limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/update/versions.hpp"

namespace vantor {
namespace {

// Both flags false means that neither side is newer: the versions are equal, or one of them cannot
// be read as a version.
struct VersionCase {
  const char* a;
  const char* b;
  bool a_newer;
  bool b_newer;
};

// Parts compare as numbers, so 1.10.0 beats 1.9.9 and beta.10 beats beta.2. Missing parts count as
// zero, and build data after a plus is ignored.
TEST(IsNewer, ComparesLooselyWrittenSemanticVersions) {
  const VersionCase cases[] = {
      {"1.2.4", "1.2.3", true, false},
      {"1.10.0", "1.9.9", true, false},
      {"2", "1.99.99", true, false},
      {"v1.2.3", "1.2.3", false, false},
      {"  1.2.3\t", "1.2.3", false, false},
      {"vv1.2.3+build.7", "1.2.3", false, false},
      {"1.2", "1.2.0", false, false},
      {"1.2.3", "1.2.3-beta", true, false},
      {"1.2.3-beta.10", "1.2.3-beta.2", true, false},
      {"1.2.3-alpha.1", "1.2.3-alpha", true, false},
      {"1.2.3-beta", "1.2.3-alpha", true, false},
      {"1.2.3-alpha", "1.2.3-1", true, false},  // words after numbers
      {"1.2.3-", "1.2.3", false, false},        // an empty pre-release is none
      {"1.2.3.4", "0.0.1", false, false},
      {"1.2a.3", "0.0.1", false, false},
      {"1..3", "0.0.1", false, false},
      {"", "0.0.1", false, false},
      {"18446744073709551616", "1", false, false},  // does not fit 64 bits
      {"18446744073709551615", "1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    // Asking the other way round catches a comparison that calls equal or unreadable versions
    // newer in both directions.
    EXPECT_EQ(is_newer(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
}

// Stricter than is_newer, which accepts surrounding spaces, "vv" and a trailing dash. The limit is
// 64 characters: "1." and 62 zeros just fit, and so many zeros still make the number 0.
TEST(VersionText, OnlySemanticVersionsThatCanNameAFolderAndALogValue) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {"2", true},
      {"1.2", true},
      {"1.2.3-beta.2+build-7.x", true},
      {"1.2.3-rc-1", true},
      {"1." + std::string(62, '0'), true},  // 64 characters
      {"1." + std::string(63, '0'), false},
      {"", false},
      {"99.0.0-x\n1700000000 action restart", false},
      {"1.2.3+a\r", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"1.2.3-../../x", false},
      {"1.2.3+a/b", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3+a+b", false},
      {"1.2.3.4", false},
      {"vv1.2.3", false},
      {"1.2a.3", false},
      {"18446744073709551616", false},  // does not fit 64 bits
      {"1.2.3-\xea\xb0\x80", false},
      {"..", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_version_text(text), valid) << text;
}

// A lone ">" is ordinary text, but a "<" that is never closed drops everything after it. Blank
// lines vanish and each line is trimmed.
TEST(NotesToText, HtmlBecomesPlainLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"<ul><li>Faster</li><li>Fixes</li></ul>", "• Faster\n• Fixes"},
      {"Line one<br>Line two<br/>  three  \r\n\n\nfour", "Line one\nLine two\nthree\nfour"},
      {"a > b <b>bold</b>", "a > b bold"},
      {"kept <unclosed tag and the rest", "kept"},
      {"", ""},
  };
  for (const auto& [notes, text] : cases)
    EXPECT_EQ(notes_to_text(notes), text) << notes;
}

// The limit counts characters and not bytes: 1300 characters are 3900 bytes here, and the cut
// falls after 3600, followed by an ellipsis.
TEST(NotesToText, LongNotesStopAt1200CharactersWithoutSplittingOne) {
  std::string korean;
  for (int i = 0; i < 1300; ++i)
    korean += "가";  // three bytes each
  const std::string text = notes_to_text(korean);
  std::string expected;
  for (int i = 0; i < 1200; ++i)
    expected += "가";
  EXPECT_EQ(text, expected + "…");
  // Exactly 1200 characters is still within the limit, so no ellipsis is added.
  EXPECT_EQ(notes_to_text(expected), expected);
}

}  // namespace
}  // namespace vantor
