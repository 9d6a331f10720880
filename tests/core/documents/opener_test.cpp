/*
 * Drives the opener with lists of paths and checks where each file ends up. The fixture supplies
 * windows, files, a host that records calls and a clock moved by hand. A file that opens leaves
 * its bytes in the shell under an id, a mark and a token in the window's record, and an open
 * message that is sent to the page or queued for it. The tests compare these traces with one
 * another and with the returned counts. Windows have to be opened first, since the opener fills a
 * free window before it builds a new one.
 */
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/documents/opener.hpp"
#include "document_world.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Heads every expected box and also ends the window titles, as in "report.docx - 반토르 오피스".
constexpr std::string_view kCaption = "반토르 오피스";
// One text serves several causes, such as a relative path, a folder or a window that cannot be
// built. The comparison is exact, so the line break at the end counts.
const std::string kCannotOpenText = "파일을 열 수 없습니다.\n";
const std::string kTooLargeText =
    "파일이 너무 커서 열 수 없습니다.\n1GB 이하의 파일만 열 수 있습니다.";

// Its helpers build expected values from the state the opener leaves behind, because tokens are
// not known in advance and cannot be written into a test.
class OpenerTest : public DocumentWorld {
 protected:
  // Runs loud unless told otherwise, so a test with a failing file should end in
  // expect_one_warning, which waits for the box's thread.
  OpenCounts open(const std::vector<std::string>& paths,
                  std::optional<WindowLabel> target = std::nullopt, bool quiet = false) {
    return opener.open_paths(paths, target, quiet);
  }

  // The open message the page of `label` got for its pending open `id`.
  std::string open_script(std::uint64_t id, const std::string& name, const std::string& token) {
    // The scripts are compared as text. The order of the keys here does not matter, because
    // nlohmann::json keeps object keys sorted.
    return push_script("open", nlohmann::json{{"id", id}, {"name", name}, {"token", token}});
  }

  // With no mark in the record, value() throws and ends the test instead of handing back an empty
  // token.
  std::string token_of_mark(const WindowLabel& label) {
    return record(label).recent_open.value().token;
  }

  // A failure message box comes from a thread of its own; the test waits for it so the
  // thread is done with the dialogs before they go away.
  void expect_one_warning(const std::string& text) {
    ASSERT_TRUE(dialogs.wait_for_warnings(1));
    std::lock_guard lock(dialogs.mutex);
    // Several failures in one run share one box, so a second entry is an error even if its text is
    // right.
    ASSERT_EQ(dialogs.warnings.size(), 1u);
    EXPECT_EQ(dialogs.warnings[0].first, kCaption);
    EXPECT_EQ(dialogs.warnings[0].second, text);
  }
};

// The three counts need not add up to the length of the list: a repeated file is in none of them,
// so three spellings of one file give 1, 0, 0.
void expect_counts(const OpenCounts& counts, std::uint32_t opened, std::uint32_t focused,
                   std::uint32_t failed) {
  EXPECT_EQ(counts.opened, opened);
  EXPECT_EQ(counts.focused, focused);
  EXPECT_EQ(counts.failed, failed);
}

TEST_F(OpenerTest, PutsADocumentIntoTheFreeWindowAndTellsItsPage) {
  const auto main = open_window();
  const auto path = document("report.docx", "the bytes");

  expect_counts(open({path}), 1, 0, 0);

  const auto ids = pending_ids_of(main);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], 1u) << "the first open id of a process is 1";
  const std::string token = token_of_mark(main);
  EXPECT_TRUE(is_document_token(token));
  // The token leads to the resolved path, while the mark below holds the key used for comparing
  // names; the two are checked against different functions.
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, path));
  EXPECT_EQ(record(main).recent_open->path_key, path_key(files, text_case, path));
  EXPECT_EQ(host.scripts_of(main), std::vector<std::string>{open_script(1, "report.docx", token)});
  EXPECT_EQ(host.window(main)->title, "report.docx - 반토르 오피스");
  EXPECT_EQ(host.focus_calls, std::vector<std::string>{main});
  // The list includes the window the test opened itself, so a lone main means that the opener
  // built nothing.
  EXPECT_EQ(host.built_labels(), std::vector<std::string>{main});
  // Comes last because taking the bytes removes the pending open that the checks above rely on.
  EXPECT_EQ(text_of(**opener.take_pending_open(main, 1)), "the bytes");
}

TEST_F(OpenerTest, SameFileTwiceInOneListIsOpenedOnceAndNotCounted) {
  const auto main = open_window();
  const auto path = document("a.docx");
  // The dot makes a different text for the same file, so comparing the strings as given would open
  // it twice.
  std::vector<std::string> spellings{path, path, path_text(dir / "." / "a.docx")};
#if !defined(_WIN32)  // this standard library makes no links on Windows
  const auto link = dir / "link.docx";
  std::filesystem::create_symlink(path, link);
  spellings.push_back(path_text(link));
#endif

  expect_counts(open(spellings), 1, 0, 0);

  EXPECT_EQ(pending_ids_of(main).size(), 1u);
  EXPECT_EQ(host.built_labels(), std::vector<std::string>{main});
}

// Linux names keep their letter case, so a.docx and A.docx are two files; Windows compares
// names without it, so there the two spellings name one file and open once.
TEST_F(OpenerTest, NamesDifferingOnlyInLetterCaseAreTwoFilesWhereTheFileSystemKeepsCase) {
  const auto main = open_window();
  const auto lower = document("a.docx", "lower");
  if (files.names_ignore_case()) {
    const auto upper = path_text(dir / "A.DOCX");
    expect_counts(open({lower, upper}), 1, 0, 0);
    EXPECT_EQ(host.built_labels(), std::vector<std::string>{main});
    EXPECT_EQ(path_key(files, text_case, upper), path_key(files, text_case, lower));
    return;
  }
  const auto upper = document("A.docx", "upper");

  expect_counts(open({lower, upper}), 2, 0, 0);

  EXPECT_EQ(host.built_labels(), (std::vector<std::string>{main, "w1"}));
  EXPECT_EQ(record(main).recent_open->path_key, path_key(files, text_case, lower));
  EXPECT_EQ(record("w1").recent_open->path_key, path_key(files, text_case, upper));
}

TEST_F(OpenerTest, FileThatAPageReportsShowingBringsItsWindowForward) {
  const auto main = open_window();
  const auto other = open_window();
  const auto path = document("a.docx");
  // The token must come from main's own table, since a page names its document by token and the
  // path is looked up there.
  page_shows(main, opener.issue_token(*record(main).tokens, path));
  record(other).has_document = true;  // neither window is free

  expect_counts(open({path}), 0, 1, 0);

  EXPECT_EQ(host.focus_calls, std::vector<std::string>{main});
  EXPECT_TRUE(shell.pending_opens.empty());
  EXPECT_EQ(host.built_labels().size(), 2u) << "no window was made for it";
}

TEST_F(OpenerTest, FileJustPutIntoAWindowCountsAsShownThereFor15Seconds) {
  const auto main = open_window();
  open_window();  // a free window the file could go to
  const auto path = document("a.docx");
  expect_counts(open({path}), 1, 0, 0);

  // The mark holds while it is younger than 15 s: at 14999 ms the file still counts as shown, at
  // 15000 ms it no longer does. Focusing the window in between does not renew the mark, or the
  // last step would find it only 1 ms old.
  clock.advance(14999ms);
  expect_counts(open({path}), 0, 1, 0);
  EXPECT_EQ(host.focus_calls.back(), main);

  // The page never confirmed it: the mark is stale, the window free, the file opens anew.
  clock.advance(1ms);
  expect_counts(open({path}), 1, 0, 0);
  // The first open was never fetched, so its bytes still wait beside those of the second.
  EXPECT_EQ(pending_ids_of(main).size(), 2u);
}

// A window stops being free once a file is put into it, before its page confirms anything. So
// a.docx takes main, b.pdf finds no free window, and w1 is built for it.
TEST_F(OpenerTest, FirstFileTakesTheFreeWindowTheRestGetNewWindows) {
  const auto main = open_window();
  const auto a = document("a.docx");
  const auto b = document("b.pdf");

  expect_counts(open({a, b}), 2, 0, 0);

  ASSERT_EQ(host.built_labels(), (std::vector<std::string>{main, "w1"}));
  ASSERT_EQ(pending_ids_of(main).size(), 1u);
  ASSERT_EQ(pending_ids_of("w1").size(), 1u);
  EXPECT_EQ(pending_name(pending_ids_of(main)[0]), "a.docx");
  EXPECT_EQ(pending_name(pending_ids_of("w1")[0]), "b.pdf");
  EXPECT_EQ(host.focus_calls, (std::vector<std::string>{main, "w1"}))
      << "the last one ends in front";
}

TEST_F(OpenerTest, PageThatHasNotLoadedGetsItsOpenMessageQueued) {
  // With the page not loaded, the message is kept as JSON in the record and no script reaches the
  // host. The title does not wait for the page.
  const auto main = open_window(false);
  const auto path = document("a.docx");

  expect_counts(open({path}), 1, 0, 0);

  EXPECT_TRUE(host.scripts_of(main).empty());
  const auto id = pending_ids_of(main).at(0);
  EXPECT_EQ(record(main).pending_open_messages,
            (std::vector<nlohmann::json>{
                {{"id", id}, {"name", "a.docx"}, {"token", token_of_mark(main)}}}));
  EXPECT_EQ(host.window(main)->title, "a.docx - 반토르 오피스");
}

TEST_F(OpenerTest, TargetWindowTakesTheFirstFileWhenFree) {
  const auto main = open_window();
  const auto w1 = open_window();
  const auto a = document("a.docx");
  const auto b = document("b.docx");

  // Without a target both files would follow label order and a.docx would go to main; the target
  // is tried first, and only for the first file.
  expect_counts(open({a, b}, w1), 2, 0, 0);

  EXPECT_EQ(pending_name(pending_ids_of(w1).at(0)), "a.docx");
  EXPECT_EQ(pending_name(pending_ids_of(main).at(0)), "b.docx") << "smallest free label next";
}

TEST_F(OpenerTest, BusyTargetLeavesTheFileToTheSmallestFreeWindow) {
  const auto main = open_window();
  const auto w1 = open_window();
  const auto w2 = open_window();
  record(w2).has_document = true;
  record(main).has_document = true;

  // A busy target is no failure. Both main and w2 hold documents, which leaves w1 as the only free
  // window.
  expect_counts(open({document("a.docx")}, w2), 1, 0, 0);

  EXPECT_EQ(pending_ids_of(w1).size(), 1u);
}

TEST_F(OpenerTest, FilesThatCannotBeOpenedCountAsFailed) {
  const auto main = open_window();
  // The folder has a document's extension, so the name alone cannot rule it out.
  std::filesystem::create_directory(dir / "x.docx");
  const std::vector<std::string> paths = {
      "relative/a.docx",
      document("notes.txt"),
      path_text(dir / "x.docx"),
      path_text(dir / "missing.docx"),
      path_text(dir / "no-extension"),
  };

  expect_counts(open(paths), 0, 0, 5);

  EXPECT_TRUE(shell.pending_opens.empty());
  EXPECT_EQ(host.built_labels(), std::vector<std::string>{main});
  // A failed file must leave no mark, or a later open of it would bring forward a window that does
  // not show it.
  EXPECT_FALSE(record(main).recent_open.has_value());
  expect_one_warning(kCannotOpenText);
}

TEST_F(OpenerTest, SizeLimitAdmitsExactlyOneGibibyte) {
  const auto main = open_window();
  const auto at_limit = sparse_file("limit.docx", kDocumentSizeLimit);
  const auto above = sparse_file("above.docx", kDocumentSizeLimit + 1);

  // The limit itself is allowed: a file of kDocumentSizeLimit bytes opens, and one byte more fails
  // with a text of its own.
  expect_counts(open({at_limit, above}), 1, 0, 1);

  const auto id = pending_ids_of(main).at(0);
  EXPECT_EQ((*opener.take_pending_open(main, id))->size(), kDocumentSizeLimit);
  expect_one_warning(kTooLargeText);
}

// Boxes come from threads of their own, so there is no moment at which the absence of one is
// certain. A stray box from the quiet run would make the count two or bring the wrong total to the
// final check.
TEST_F(OpenerTest, QuietRunShowsNoMessageBox) {
  open_window();
  expect_counts(open({path_text(dir / "missing.docx")}, std::nullopt, true), 0, 0, 1);

  // A loud run afterwards is the yardstick: only its box may appear.
  open({path_text(dir / "missing-too.docx")});
  expect_one_warning(kCannotOpenText);
}

TEST_F(OpenerTest, WindowThatCannotBeBuiltCountsAsFailedAndKeepsNoBytes) {
  const auto main = open_window();
  // Makes the only window busy, so the opener has to ask the host for a new one, and that request
  // is set to fail.
  record(main).has_document = true;
  host.fail_next_build = true;

  expect_counts(open({document("a.docx")}), 0, 0, 1);

  EXPECT_TRUE(shell.pending_opens.empty());
  expect_one_warning(kCannotOpenText);
}

TEST_F(OpenerTest, PendingOpenIsFetchedOnceAndOnlyByItsWindow) {
  const auto id = opener.register_open("w1", "a.docx", make_bytes("abc"));
  const auto second = opener.register_open("w1", "b.docx", make_bytes("def"));
  EXPECT_EQ(second, id + 1);

  // A refused attempt must not use up the entry: the right window still gets its bytes further
  // down.
  EXPECT_FALSE(opener.take_pending_open("main", id).has_value()) << "issued to another window";
  EXPECT_FALSE(opener.take_pending_open("w1", 999).has_value()) << "unknown id";
  auto bytes = opener.take_pending_open("w1", id);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(**bytes), "abc");
  EXPECT_FALSE(opener.take_pending_open("w1", id).has_value()) << "already fetched";
}

TEST_F(OpenerTest, DiscardingAWindowsPendingOpensKeepsOthers) {
  opener.register_open("w1", "a.docx", make_bytes("a"));
  const auto kept = opener.register_open("w2", "b.docx", make_bytes("b"));
  opener.register_open("w1", "c.docx", make_bytes("c"));

  opener.discard_pending_opens("w1");

  EXPECT_TRUE(pending_ids_of("w1").empty());
  EXPECT_EQ(pending_ids_of("w2"), std::vector<std::uint64_t>{kept});
}

TEST_F(OpenerTest, EveryTokenForAFileStaysValid) {
  TokenTable table;
  const auto path = document("a.docx");
  const auto first = opener.issue_token(table, path);
  // The same file gets a fresh token each time, and the table keeps the earlier one, so a page
  // holding it can still be matched to its file.
  const auto second = opener.issue_token(table, dir / "." / "a.docx");

  EXPECT_NE(first, second);
  for (const auto& token : {first, second}) {
    EXPECT_TRUE(is_document_token(token)) << token;
    EXPECT_EQ(table.find(token), resolve_path(files, path));
  }
}

TEST_F(OpenerTest, OpeningLaterRunsOnAThreadOfItsOwn) {
  const auto main = open_window();
  opener.open_paths_later({});
  EXPECT_TRUE(shell.pending_opens.empty());

  opener.open_paths_later({document("a.docx")});
  // A pending open shows the run under way; the open lock then tells when it has ended.
  for (int i = 0; i < 3000; ++i) {
    {
      // Held only inside this block, so the opening thread can take the mutex while the test
      // sleeps.
      std::lock_guard lock(shell.pending_opens_mutex);
      if (!shell.pending_opens.empty())
        break;
    }
    // Waits at most 3000 times 10 ms, about 30 s; if nothing was opened by then, the checks below
    // fail instead of the test hanging.
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard finished(shell.open_mutex);
  // Read under the open lock, because the window may be focused later than its pending open
  // appears.
  EXPECT_EQ(host.focus_calls, std::vector<std::string>{main});
  EXPECT_EQ(pending_ids_of(main).size(), 1u);
}

TEST(StartupPathListTest, TakeEmptiesTheList) {
  StartupPathList list;
  list.append({"/a.docx"});
  list.append({"/b.hwp", "/c.pdf"});
  // Paths from separate appends come out in the order they were added, and a second take finds
  // nothing, so no path is handed out twice.
  EXPECT_EQ(list.take(), (std::vector<std::string>{"/a.docx", "/b.hwp", "/c.pdf"}));
  EXPECT_TRUE(list.take().empty());
}

}  // namespace
}  // namespace vantor::testing
