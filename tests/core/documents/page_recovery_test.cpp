/*
 * Checks how a window recovers when its page ends unexpectedly. A test calls on_page_ended, which
 * answers reload, show_error or ignore, and then plays the new page with on_page_loaded. In
 * between, the document is read from disk again and its open message waits in the window's record,
 * to be sent on load ahead of a notice. What recovery can restore depends on the last document the
 * page reported or on a recent mark left by the opener, and how often it reloads depends on the
 * test clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/app/page_recovery.hpp"
#include "core/shell/close_handshake.hpp"
#include "document_world.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

class PageRecoveryTest : public DocumentWorld {
 protected:
  // Opens `path` into a loaded main window whose page confirms it, as a page that shows a
  // document does. Returns the token the page holds.
  std::string main_shows(const std::string& path) {
    // Must be the first window of the test, since the first one gets the label main that the lines
    // below use.
    open_window();
    // Quiet, so a failure shows up in this count without a message box on another thread.
    EXPECT_EQ(opener.open_paths({path}, "main", true).opened, 1u);
    const std::string token = record("main").recent_open.value().token;
    // The report carries the token, which lets recovery find the file through the window's table.
    windows.doc_state("main", true, path_text(path_from_text(path).filename()), token);
    return token;
  }

  // Pass the number of scripts counted earlier. It must not exceed the present number, or the
  // range built here would be invalid.
  std::vector<std::string> scripts_after(const WindowLabel& label, std::size_t already) {
    auto all = host.scripts_of(label);
    return {all.begin() + static_cast<std::ptrdiff_t>(already), all.end()};
  }

  static std::string notice(std::string_view text) {
    return push_script("notice", nlohmann::json{{"text", std::string(text)}});
  }

  // The open message and the bytes behind it, for the one pending open of `label`.
  std::pair<std::string, std::string> only_pending(const WindowLabel& label) {
    const auto ids = pending_ids_of(label);
    EXPECT_EQ(ids.size(), 1u);
    // The expectation above has already recorded the failure. Returning empty strings keeps ids[0]
    // from being read out of an empty list; ASSERT cannot be used in a function that returns a
    // value.
    if (ids.size() != 1)
      return {};
    // Looks at the stored bytes without fetching them, so the pending open stays in place for
    // later checks.
    return {pending_name(ids[0]), text_of(*shell.pending_opens.at(ids[0]).bytes)};
  }
};

TEST_F(PageRecoveryTest, ShownDocumentIsReopenedFromDiskInItsWindowAfterTheNewPageLoads) {
  const std::string path = document("report.docx", "first");
  const std::string old_token = main_shows(path);
  write_file(path, "saved later");  // the last saved state is what is on disk now
  // The old page already got an open message; counting from here keeps it out of the comparisons.
  const std::size_t before = host.scripts_of("main").size();

  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::reload);

  // Nothing goes to the dead page; the document waits for the new one.
  EXPECT_EQ(scripts_after("main", before), std::vector<std::string>{});
  EXPECT_FALSE(record("main").ready);
  ASSERT_EQ(record("main").pending_open_messages.size(), 1u);
  // Copied while it still waits in the queue, to be compared with what the new page receives.
  const nlohmann::json message = record("main").pending_open_messages[0];
  EXPECT_EQ(only_pending("main"),
            std::make_pair(std::string("report.docx"), std::string("saved later")));
  // A new token of the same table; the old one stays valid for saving.
  const std::string new_token = message["token"];
  EXPECT_NE(new_token, old_token);
  // Both tokens lead to the same path in the window's table, which therefore has to outlive the
  // page.
  EXPECT_EQ(record("main").tokens->find(new_token), record("main").tokens->find(old_token));
  EXPECT_EQ(host.window("main")->title, "report.docx - 반토르 오피스");

  messenger.on_page_loaded("main");
  // The order matters: the document first, then the notice that speaks of it.
  EXPECT_EQ(
      scripts_after("main", before),
      (std::vector<std::string>{push_script("open", message), notice(kDocumentReopenedNotice)}));
  EXPECT_EQ(host.window("main")->title, "report.docx - 반토르 오피스");
}

TEST_F(PageRecoveryTest, WhatTheNewPageIsToldDependsOnWhatTheOldOneShowed) {
  struct Case {
    const char* what;
    // Prepares the loaded window; returns the path expected in the new page, if any.
    std::function<std::optional<std::string>(const WindowLabel&)> prepare;
    std::string_view notice;
  };
  // Like main_shows, but for any window. The page reports the name "x", yet the file's own name is
  // expected after recovery, which shows that the name is taken from the path.
  const auto shows = [this](const WindowLabel& label, const std::string& path) {
    EXPECT_EQ(opener.open_paths({path}, label, true).opened, 1u);
    windows.doc_state(label, true, "x", record(label).recent_open.value().token);
  };
  const std::vector<Case> cases = {
      {"nothing", [](const WindowLabel&) { return std::optional<std::string>(); },
       kPageRestartedNotice},
      {"a document on its way in, not yet confirmed",
       [this](const WindowLabel& label) {
         const std::string path = document("fresh.hwp", "fresh");
         // There is no report from the page here, so only the opener's recent mark can tell
         // recovery which file was on its way.
         opener.open_paths({path}, label, true);
         return std::optional<std::string>(path);
       },
       kDocumentReopenedNotice},
      {"a document it reported showing",
       [&](const WindowLabel& label) {
         const std::string path = document("old.pdf", "old");
         shows(label, path);
         // Longer than the 15 s for which the opener's mark counts, so recovery has to rely on the
         // page's own report.
         clock.advance(20s);
         return std::optional<std::string>(path);
       },
       kDocumentReopenedNotice},
      {"a document that is gone from disk since",
       [&](const WindowLabel& label) {
         const std::string path = document("gone.xlsx", "gone");
         shows(label, path);
         // Removed after the page showed it: recovery knows the path but cannot read the file, and
         // says so in a notice of its own.
         std::filesystem::remove(path);
         return std::optional<std::string>();
       },
       kDocumentNotReopenedNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowLabel label = open_window();
    const auto expected = c.prepare(label);
    EXPECT_EQ(recovery.on_page_ended(label), PageEndAction::reload);
    // Counted after the page ended, so only what on_page_loaded sends is looked at.
    const std::size_t before = host.scripts_of(label).size();
    messenger.on_page_loaded(label);
    const auto after = scripts_after(label, before);
    ASSERT_FALSE(after.empty());
    // The notice comes last in all cases. With a document there are two scripts, open and notice;
    // without one there is the notice alone.
    EXPECT_EQ(after.back(), notice(c.notice));
    if (expected) {
      const auto [name, bytes] = only_pending(label);
      EXPECT_EQ(name, path_text(path_from_text(*expected).filename()));
      EXPECT_EQ(bytes, read_file(*expected));
      EXPECT_EQ(after.size(), 2u);
    } else {
      EXPECT_EQ(pending_ids_of(label), std::vector<std::uint64_t>{});
      EXPECT_EQ(after.size(), 1u);
    }
    // Done with: the next case gets a window of its own.
    destroy_window(label);
  }
}

TEST_F(PageRecoveryTest, DocumentStillQueuedForAPageThatNeverLoadedIsDeliveredOnceNotTwice) {
  open_window(/*page_loaded=*/false);
  const std::string path = document("queued.odt", "queued");
  opener.open_paths({path}, "main", true);
  // The id was never sent to a page, so the queued message can go to the new one as it stands.
  // Reopening the file as well would deliver it twice.
  const auto ids = pending_ids_of("main");

  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::reload);
  EXPECT_EQ(pending_ids_of("main"), ids);  // the queued open keeps its bytes
  EXPECT_EQ(record("main").pending_open_messages.size(), 1u);
  messenger.on_page_loaded("main");
  const auto scripts = host.scripts_of("main");
  EXPECT_EQ(std::ranges::count_if(
                scripts,
                [](const std::string& s) { return s.find("push(\"open\"") != std::string::npos; }),
            1);
}

// Unlike a queued open, this one was already announced to the page that ended. Its id is lost with
// that page, so keeping the bytes would hold memory that no one fetches.
TEST_F(PageRecoveryTest, BytesHandedToTheDeadPageAreDropped) {
  open_window();
  const std::string path = document("big.docx", "bytes the page never fetched");
  opener.open_paths({path}, "main", true);
  const auto handed_out = pending_ids_of("main");
  ASSERT_EQ(handed_out.size(), 1u);

  recovery.on_page_ended("main");
  // Only the fresh open of the same file is left, under a new id.
  const auto left = pending_ids_of("main");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], handed_out[0]);
}

TEST_F(PageRecoveryTest, ThirdEndWithinAMinuteShowsTheErrorForGood) {
  const std::string path = document("crashy.hwpx", "crashy");
  main_shows(path);

  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::reload);
  messenger.on_page_loaded("main");
  clock.advance(30s);
  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::reload);
  messenger.on_page_loaded("main");
  // The three ends fall at 0, 30 and 59 s. All lie within one minute, so the third one gives up.
  clock.advance(29s);
  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::show_error);

  EXPECT_EQ(host.window("main")->title, "페이지를 표시할 수 없습니다 - 반토르 오피스");
  EXPECT_FALSE(record("main").ready);
  // The window takes no documents: the same file opens in a new window.
  const auto counts = opener.open_paths({path}, std::nullopt, true);
  // Counted as opened and not as focused: although main had shown this very file, it no longer
  // counts as showing it.
  EXPECT_EQ(counts.opened, 1u);
  EXPECT_EQ(pending_ids_of("w1").size(), 1u);
  // It closes without asking a page that is not there.
  const std::size_t scripts_before = host.scripts_of("main").size();
  close_handshake.on_close_requested("main");
  for (int i = 0; i < 500 && host.close_requests("main") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.close_requests("main"), 1);
  EXPECT_EQ(host.scripts_of("main").size(), scripts_before);
  // The error state lasts: one more end does not start another reload.
  EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::show_error);
}

TEST_F(PageRecoveryTest, EndsSpreadOverMoreThanAMinuteKeepReloading) {
  open_window();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recovery.on_page_ended("main"), PageEndAction::reload) << i;
    messenger.on_page_loaded("main");
    // The ends fall at 0, 31, 62, 93 and 124 s. Three in a row span 62 s, so there are never three
    // within a minute.
    clock.advance(31s);
  }
}

TEST_F(PageRecoveryTest, WaitingCloseQuestionIsAnsweredNoAndUnknownWindowsAreIgnored) {
  open_window();
  auto question = std::make_shared<CloseQuestion>("0123456789abcdef");
  record("main").close_question = question;
  recovery.on_page_ended("main");
  // The page that should have answered is gone. Recovery answers no in its place, so whoever waits
  // for the question is released.
  EXPECT_EQ(question->answer_now(), std::optional<bool>(false));

  EXPECT_EQ(recovery.on_page_ended("w9"), PageEndAction::ignore);
}

}  // namespace
}  // namespace vantor::testing
