/*
 * Checks the rules for names, paths and tokens that the document commands rest on: which launch
 * arguments count as documents, how a file is identified and read, which word an error becomes and
 * which name a save proposes. Most tests are tables of inputs and expected results for free
 * functions and need no shell or window. Those that touch the disk make their own temporary folder
 * and use the platform's real file system.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/documents/document_paths.hpp"
#include "core/documents/saving.hpp"
#include "document_world.hpp"
#include "fake_ports.hpp"
#include "platform_services.hpp"

namespace vantor::testing {
namespace {

TEST(DocumentCandidatesTest, KeepsSupportedDocumentsAndDropsOptions) {
  EXPECT_EQ(document_candidates({"a.docx", "-x", "b.txt", "c.hwp"}, std::nullopt),
            (std::vector<std::string>{"a.docx", "c.hwp"}));
  // An argument starting with a dash is dropped even when it ends in a supported extension. Letter
  // case does not matter for the match but is kept in the result, and only the last extension
  // counts, so x.hwpx.bak is out.
  EXPECT_EQ(document_candidates({"", "-open.docx", "REPORT.PDF", "deck.PpTx", "x.hwpx.bak"},
                                std::nullopt),
            (std::vector<std::string>{"REPORT.PDF", "deck.PpTx"}));
}

TEST(DocumentCandidatesTest, RelativePathsJoinTheLaunchFolder) {
#if defined(_WIN32)
  EXPECT_EQ(document_candidates({"a.odt", "C:\\abs\\b.xlsx", "sub\\c.hwp"}, "C:\\Users\\u"),
            (std::vector<std::string>{"C:\\Users\\u\\a.odt", "C:\\abs\\b.xlsx",
                                      "C:\\Users\\u\\sub\\c.hwp"}));
#else
  // Only relative arguments are joined to the folder; absolute ones pass unchanged. None of these
  // files exist, so candidates are chosen by their text alone.
  EXPECT_EQ(document_candidates({"a.odt", "/abs/b.xlsx", "sub/c.hwp"}, "/home/u"),
            (std::vector<std::string>{"/home/u/a.odt", "/abs/b.xlsx", "/home/u/sub/c.hwp"}));
#endif
}

TEST(DocumentPathsTest, SupportedExtensionIsTheTextAfterTheLastDotOfTheName) {
  struct Case {
    const char* path;
    bool supported;
  };
  // A dot in a folder's name does not count, but a trailing slash is ignored, so "/d/a.docx/"
  // still passes. The case with \xff guards against dropping invalid bytes: without that byte its
  // extension would read "docx".
  for (const Case& c : {
           Case{"/d/a.hwp", true},
           Case{"/d/a.HWPX", true},
           Case{"/d/a.b.Docx", true},
           Case{"/d/a.odt", true},
           Case{"/d/a.xlsx", true},
           Case{"/d/a.pdf", true},
           Case{"/d/a.pptx", true},
           Case{"/d/a.doc", false},
           Case{"/d/docx", false},
           Case{"/d.docx/readme", false},
           Case{"/d/a.docx.txt", false},
           Case{"/d/a.docx/", true},
           Case{"/d/a.d\xffocx", false},
           Case{"/", false},
           Case{"", false},
       }) {
    EXPECT_EQ(has_supported_extension(c.path), c.supported) << c.path;
  }
}

TEST(DocumentPathsTest, FileNameIsTheFinalComponentMadeValidText) {
  EXPECT_EQ(file_name_text(path_from_text("/d/보고서.docx")), "보고서.docx");
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the name can be
  // passed on as text.
  EXPECT_EQ(file_name_text(path_from_text("/d/a\xff.docx")), "a\xEF\xBF\xBD.docx");
  EXPECT_EQ(file_name_text(path_from_text("/d/a.docx/")), "a.docx");
  EXPECT_EQ(file_name_text(path_from_text("/")), "");
  // The root and ".." name no file, so they give an empty string, which callers have to expect.
  EXPECT_EQ(file_name_text(path_from_text("/d/..")), "");
}

TEST(DocumentPathsTest, PathKeyFollowsLinksAndKeepsLetterCase) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "links and letter case as POSIX has them (the file system contract covers Windows)";
#endif
  TempDir dir;
  write_file(dir / "a.docx", "x");
  std::filesystem::create_symlink(dir / "a.docx", dir / "link.docx");
  std::filesystem::create_directory(dir / "sub");
  PlatformFileSystem files;
  PlatformTextCase text_case;
  const auto key = [&](const std::filesystem::path& path) {
    return path_key(files, text_case, path);
  };

  EXPECT_EQ(key(dir / "link.docx"), key(dir / "a.docx"));
  // The folder "sub" has to exist for this spelling to lead back to a.docx on disk.
  EXPECT_EQ(key(dir / "sub" / ".." / "a.docx"), key(dir / "a.docx"));
  EXPECT_NE(key(dir / "A.docx"), key(dir / "a.docx"));
  // A file that does not exist still has a key: its absolute path.
  EXPECT_EQ(resolve_path(files, "missing.docx"), std::filesystem::current_path() / "missing.docx");
}

TEST(DocumentPathsTest, TokensAre32LowerCaseHexDigits) {
  CountingRandom random;
  const std::string token = random_hex(random, 16);
  EXPECT_EQ(token, "000102030405060708090a0b0c0d0e0f");
  EXPECT_TRUE(is_document_token(token));
  // The fake source counts on from the previous draw: 16 bytes used 00 to 0f, so the next four are
  // 10 to 13.
  EXPECT_EQ(random_hex(random, 4), "10111213");

  // Wrong in one way each: upper-case digits, 31 digits, 33 digits, a letter outside a to f, and
  // nothing at all.
  for (const char* text :
       {"000102030405060708090A0B0C0D0E0F", "000102030405060708090a0b0c0d0e0",
        "000102030405060708090a0b0c0d0e0f0", "g00102030405060708090a0b0c0d0e0f", ""}) {
    EXPECT_FALSE(is_document_token(text)) << text;
  }
}

TEST(ReadDocumentTest, ReasonsForFilesThatCannotBeRead) {
  TempDir dir;
  PlatformFileSystem files;
  std::filesystem::create_directory(dir / "x.docx");
  write_file(dir / "big.docx", "");
  // One byte above the limit is the smallest size that must be refused. Resizing sets it without
  // writing the content.
  std::filesystem::resize_file(dir / "big.docx", kDocumentSizeLimit + 1);
  // This standard library makes no links on Windows: there a missing file stands for it.
  std::error_code no_links;
  // Passing an error code keeps a failed link from throwing; the name then simply does not exist,
  // and the expected reason is the same.
  std::filesystem::create_symlink(dir / "gone.docx", dir / "dangling.docx", no_links);

  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"missing.docx", "unreadable"}, Case{"dangling.docx", "unreadable"},
                        Case{"x.docx", "not-file"}, Case{"big.docx", "too-large"}}) {
    auto document = read_document(files, dir / c.name);
    ASSERT_FALSE(document.has_value()) << c.name;
    EXPECT_EQ(document.error(), c.reason) << c.name;
  }
}

TEST(ReadDocumentTest, ReadsTheWholeFileUnderItsName) {
  TempDir dir;
  PlatformFileSystem files;
  // 3 MiB, filled below with a pattern that runs through all 256 byte values. A read that stops at
  // a zero byte, translates line ends or returns only a first block would show.
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  write_file(dir / "보고서.hwp", content);

  auto document = read_document(files, dir / "보고서.hwp");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->name, "보고서.hwp");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(text_of(*document->bytes) == content);
}

TEST(SavingNamesTest, ReasonWordsForSystemErrors) {
  struct Case {
    std::errc error;
    const char* reason;
  };
  // Two different errors share "EACCES", and those without a word of their own, such as a full
  // disk, fall back to "write-failed".
  for (const Case& c :
       {Case{std::errc::no_such_file_or_directory, "ENOENT"},
        Case{std::errc::permission_denied, "EACCES"},
        Case{std::errc::operation_not_permitted, "EACCES"}, Case{std::errc::file_exists, "EEXIST"},
        Case{std::errc::no_space_on_device, "write-failed"},
        Case{std::errc::is_a_directory, "write-failed"}}) {
    EXPECT_EQ(reason_for(std::make_error_code(c.error)), c.reason);
  }
#if !defined(_WIN32)
  // The system's own numbers, as the file system reports them. (Windows' file system maps
  // its own to the portable ones above.)
  EXPECT_EQ(reason_for(std::error_code(EACCES, std::system_category())), "EACCES");
#endif
}

TEST(SavingNamesTest, ExtensionsMatchWhateverTheirLetterCase) {
  PlatformTextCase text_case;
  struct Case {
    const char* name;
    const char* key;
  };
  // The key includes the dot, so "a." gives "." and does not match "noext", which gives an empty
  // key. Lower-casing reaches beyond ASCII: ".ÄBC" becomes ".äbc".
  for (const Case& c :
       {Case{"Report.DOCX", ".docx"}, Case{"a.b.Pdf", ".pdf"}, Case{"noext", ""}, Case{"a.", "."},
        Case{"보고서.ÄBC", ".äbc"}, Case{"x.ΣΑ", ".σα"}, Case{"d/a.pdf", ".pdf"}}) {
    EXPECT_EQ(extension_key(text_case, c.name), c.key) << c.name;
  }
}

// Both slashes split on every platform. A trailing slash leaves an empty name here, whereas
// file_name_text ignores it and returns the component before it.
TEST(SavingNamesTest, LastComponentSplitsAtEitherSlash) {
  EXPECT_EQ(last_component("folder/b.DOCX"), "b.DOCX");
  EXPECT_EQ(last_component("C:\\docs\\a.hwp"), "a.hwp");
  EXPECT_EQ(last_component("a/b\\c.pdf"), "c.pdf");
  EXPECT_EQ(last_component("plain.odt"), "plain.odt");
  EXPECT_EQ(last_component("dir/"), "");
}

TEST(SavingNamesTest, SuggestedNameIsSafeAndShort) {
  struct Case {
    std::string x_name;
    std::string suggested;
  };
  // 200 syllables plus ".docx" make 205 characters. The result is cut to the first 160, counted in
  // characters and not in bytes (480 in UTF-8), and the extension is lost with the rest.
  std::string long_name;
  for (int i = 0; i < 200; ++i)
    long_name += "가";
  std::string cut;
  for (int i = 0; i < 160; ++i)
    cut += "가";

  // Each forbidden or control character becomes one underscore, so the seven in the "a\"*<>|" case
  // give seven. A name that is empty after its folder is removed falls back to "document".
  for (const Case& c :
       {Case{"a:b?.docx", "a_b_.docx"}, Case{"", "document"}, Case{"dir/보고서.hwp", "보고서.hwp"},
        Case{"a\"*<>|\t\x01.pdf", "a_______.pdf"}, Case{"folder/", "document"},
        Case{long_name + ".docx", cut}}) {
    EXPECT_EQ(suggested_save_name(c.x_name), c.suggested) << c.x_name;
  }
}

}  // namespace
}  // namespace vantor::testing
