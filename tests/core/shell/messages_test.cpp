/*
 * Checks the script texts that the shell runs in a page and the moments at which it sends them. A
 * message becomes compact JSON inside a call on the page's shell object, and the fake host records
 * the scripts per window for comparison. A page arrives in two steps: the commit clears what the
 * former page said about its document, and the end of the load marks the window ready, counts the
 * load and sends what is waiting. Tests set window records, clock and shared shell state directly
 * to reach each situation.
 */
#include <gtest/gtest.h>

#include "core/bridge/messages.hpp"
#include "core/shell/close_handshake.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const std::string kToken = "00112233445566778899aabbccddeeff";

json open_message(std::uint64_t id, const std::string& name) {
  // Built in the page's own order; the shell writes members sorted.
  json message;
  message["name"] = name;
  message["id"] = id;
  message["token"] = kToken;
  return message;
}

// The leading test of window.__vantorShell makes the push do nothing on a page that has not
// defined the object, instead of raising an error. The message is built as name, id, token and
// goes out as id, name, token.
TEST(ScriptTexts, OpenPushIsCompactAndSorted) {
  EXPECT_EQ(push_script("open", open_message(7, "a.hwp")),
            "window.__vantorShell&&window.__vantorShell.push(\"open\",{\"id\":7,\"name\":\"a.hwp\","
            "\"token\":\"00112233445566778899aabbccddeeff\"});");
}

// The close question and the drag state are wrapped in try and catch, so an error raised inside
// the page's handler is swallowed as well as a missing object.
TEST(ScriptTexts, FixedTexts) {
  EXPECT_EQ(close_question_script("0123456789abcdef"),
            "try{window.__vantorShell.closeCheck(\"0123456789abcdef\")}catch(e){}");
  EXPECT_EQ(drag_state_script(true), "try{window.__vantorShell.dragState(true)}catch(e){}");
  EXPECT_EQ(drag_state_script(false), "try{window.__vantorShell.dragState(false)}catch(e){}");
  EXPECT_EQ(kUpdateNotConfiguredScript,
            "window.__vantorShell.push('update',{phase:'error',message:'이 설치본에서는 "
            "업데이트 확인을 쓸 수 없습니다.'})");
}

// Keys are ordered by byte value: B (0x42) comes before a (0x61), and é, whose UTF-8 form starts
// with 0xC3, comes last. Nested objects are sorted the same way, and the space in "x y" stays
// because it is data.
TEST(CompactJson, SortedByBytesWithoutSpacesAndUtf8Kept) {
  const json value = {{"b", 1},    {"a", json::array({1, "x y"})},      {"B", nullptr},
                      {"é", true}, {"nested", {{"z", 0}, {"Z", -1.5}}}, {"name", "보고서.hwp"}};
  EXPECT_EQ(compact_json(value),
            "{\"B\":null,\"a\":[1,\"x y\"],\"b\":1,\"name\":\"보고서.hwp\",\"nested\":{\"Z\":-1.5,"
            "\"z\":0},\"é\":true}");
}

// The bytes 0xff and 0xfe cannot occur in UTF-8, and each becomes one replacement character. The
// JSON library's default output throws on such text, so without this handling a single odd file
// name would stop the push.
TEST(CompactJson, InvalidUtf8IsReplacedNotThrown) {
  const json value = {{"name", std::string("a\xff\xfe.hwp")}};
  std::string text;
  ASSERT_NO_THROW(text = compact_json(value));
  EXPECT_EQ(text, "{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD.hwp\"}");
  EXPECT_EQ(push_script("open", value),
            "window.__vantorShell&&window.__vantorShell.push(\"open\",{\"name\":\"a\xEF\xBF\xBD\xEF"
            "\xBF\xBD.hwp\"});");
}

// No window w9 exists. Pushing to it must return normally and must not fall back to another
// window.
TEST(Push, GoesToTheNamedWindowOnlyAndIsLostForAMissingOne) {
  ShellHarness h;
  h.open_window();
  h.open_window();
  h.messenger.push("w1", "whatsnew", json{{"since", "0.4.6"}});
  h.messenger.set_drag_state("w1", true);
  h.messenger.push("w9", "open", open_message(1, "x.pdf"));
  EXPECT_EQ(
      h.host.scripts_of("w1"),
      (std::vector<std::string>{
          "window.__vantorShell&&window.__vantorShell.push(\"whatsnew\",{\"since\":\"0.4.6\"});",
          drag_state_script(true)}));
  EXPECT_TRUE(h.host.scripts_of("main").empty());
}

class PageLoad : public ::testing::Test {
 protected:
  void SetUp() override { h.open_window(); }

  // Puts a message straight into the window's record, where it waits until the page has loaded.
  void queue_open(std::uint64_t id, const std::string& name) {
    h.with_record("main", [&](WindowRecord& r) {
      r.pending_open_messages.push_back(open_message(id, name));
    });
  }

  ShellHarness h;
};

// The load sends the queue first in, first out and empties it. The second load therefore finds
// nothing to repeat: there are still two scripts although the load count rises to 2.
TEST_F(PageLoad, QueuedOpensAreFlushedInOrderAndAReloadPushesNothingMore) {
  queue_open(1, "a.hwp");
  queue_open(2, "b.docx");
  h.messenger.on_page_loaded("main");
  EXPECT_EQ(h.host.scripts_of("main"),
            (std::vector<std::string>{push_script("open", open_message(1, "a.hwp")),
                                      push_script("open", open_message(2, "b.docx"))}));
  h.with_record("main", [](WindowRecord& r) {
    EXPECT_TRUE(r.pending_open_messages.empty());
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.load_count, 1u);
  });

  h.messenger.on_page_loaded("main");
  EXPECT_EQ(h.host.scripts_of("main").size(), 2u);
  EXPECT_EQ(h.with_record("main", [](WindowRecord& r) { return r.load_count; }), 2u);
}

// The commit drops the document flag, the token and the title, which all described the page that
// is being replaced.
TEST_F(PageLoad, ANewPageHasNoDocumentYet) {
  h.windows.doc_state("main", true, "a.hwp", kToken);
  h.messenger.on_page_committed("main");
  h.with_record("main", [](WindowRecord& r) {
    EXPECT_FALSE(r.has_document);
    EXPECT_EQ(r.document_token, std::nullopt);
  });
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

// A page may say what it shows before its load has ended (a document it restores as it
// starts); the end of that load must not undo it, or the window would count as free and
// take the next document opened, and its title would go blank.
TEST_F(PageLoad, WhatThePageSaidWhileLoadingOutlastsTheEndOfItsLoad) {
  // Only the commit may reset the document state, because it comes before the new page can report
  // anything.
  h.messenger.on_page_committed("main");
  h.windows.doc_state("main", true, "a.hwp", kToken);
  h.messenger.on_page_loaded("main");
  h.with_record("main", [&](WindowRecord& r) {
    EXPECT_TRUE(r.has_document);
    EXPECT_EQ(r.document_token, std::optional<std::string>(kToken));
    EXPECT_FALSE(h.windows.is_free(r));
  });
  EXPECT_EQ(h.title_of("main"), "a.hwp - 반토르 오피스");
}

// A recent open keeps its title across a page load while it is less than 15000 ms old. The first
// load happens at 14999 ms and keeps it; one millisecond later the age is exactly 15000 and the
// title goes, so the limit itself is excluded. The first load must not renew the mark, or the
// second would keep the title too.
TEST_F(PageLoad, TitleOfARecentOpenSurvivesTheLoadFor15Seconds) {
  h.with_record("main", [&](WindowRecord& r) {
    r.recent_open = RecentOpenMark{"/d/a.hwp", kToken, h.clock.steady_now()};
  });
  h.windows.set_title("main", "a.hwp");
  h.clock.advance(milliseconds(14999));
  h.messenger.on_page_committed("main");
  h.messenger.on_page_loaded("main");
  EXPECT_EQ(h.title_of("main"), "a.hwp - 반토르 오피스");

  h.clock.advance(milliseconds(1));
  h.messenger.on_page_committed("main");
  h.messenger.on_page_loaded("main");
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

// The pending version is a single value for the whole shell, and the first load takes and clears
// it. Loading w1 before main shows that the order of loading decides, not the order of opening.
TEST_F(PageLoad, WhatsNewGoesOnlyToTheFirstLoadedPage) {
  h.open_window();
  h.shell.pending_whats_new_version = "0.4.6";
  h.messenger.on_page_loaded("w1");
  h.messenger.on_page_loaded("main");
  h.messenger.on_page_loaded("w1");
  EXPECT_EQ(h.host.scripts_of("w1"),
            std::vector<std::string>{push_script("whatsnew", json{{"since", "0.4.6"}})});
  EXPECT_TRUE(h.host.scripts_of("main").empty());
  EXPECT_EQ(h.shell.pending_whats_new_version, std::nullopt);
}

// The last update message stays stored after it is sent, unlike the pending version. Two loads of
// w1 therefore give two copies, while main, which is not the update window, gets none.
TEST_F(PageLoad, LastUpdateMessageIsReplayedToTheUpdateWindowOnEveryLoad) {
  h.open_window();
  const json update = {{"phase", "available"}, {"version", "0.5.0"}};
  h.shell.last_update_message = update;
  h.shell.update_window = "w1";
  h.messenger.on_page_loaded("w1");
  h.messenger.on_page_loaded("main");
  h.messenger.on_page_loaded("w1");
  EXPECT_EQ(h.host.scripts_of("w1"), std::vector<std::string>(2, push_script("update", update)));
  EXPECT_TRUE(h.host.scripts_of("main").empty());
}

TEST_F(PageLoad, OpensComeBeforeWhatsNewAndUpdate) {
  queue_open(3, "c.pdf");
  h.shell.pending_whats_new_version = "0.4.6";
  h.shell.last_update_message = json{{"phase", "none"}};
  h.shell.update_window = "main";
  h.messenger.on_page_loaded("main");
  EXPECT_EQ(h.host.scripts_of("main"),
            (std::vector<std::string>{push_script("open", open_message(3, "c.pdf")),
                                      push_script("whatsnew", json{{"since", "0.4.6"}}),
                                      push_script("update", json{{"phase", "none"}})}));
}

// No window w3 was opened. The load must be dropped before the pending version is taken, or the
// notice would be used up by a window that cannot show it.
TEST_F(PageLoad, AWindowWithoutRecordIsIgnored) {
  h.shell.pending_whats_new_version = "0.4.6";
  h.messenger.on_page_loaded("w3");
  EXPECT_EQ(h.shell.pending_whats_new_version, "0.4.6");
}

}  // namespace
}  // namespace vantor::testing
