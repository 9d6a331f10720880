#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/shell/close_handshake.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// How a scripted page reacts to the close question.
enum class Page {
  answers_yes,       // the bridge without a close handler
  answers_no,        // a handler that keeps the window
  silent,            // no bridge at all (a foreign page)
  acknowledges_only  // a handler that is still asking its user
};

// The id inside a close-question script, if the script is one.
std::optional<std::string> asked_id(const std::string& script) {
  const std::string prefix = close_question_script("");
  const std::string head = prefix.substr(0, prefix.find("\"\"") + 1);
  if (!script.starts_with(head) || script.size() < head.size() + 16)
    return std::nullopt;
  return script.substr(head.size(), 16);
}

class CloseHandshakeTest : public ::testing::Test {
 public:  // the case table's steps drive the fixture too
  void SetUp() override {
    h.host.page = [this](const WindowLabel& label, const std::string& script) {
      const auto id = asked_id(script);
      if (!id)
        return;
      Page page;
      {
        std::lock_guard lock(mutex_);
        asked_.push_back({label, *id});
        page = pages_.at(label);
        ++answering_;
      }
      const Answering answering{*this};  // counted out however the answer ends
      asked_changed_.notify_all();
      // The page answers from its own turn of the event loop, as the bridge does.
      switch (page) {
        case Page::answers_yes:
          send("shell_close_ack", label, {{"id", *id}});
          send("shell_close_answer", label, {{"id", *id}, {"ok", true}});
          break;
        case Page::answers_no:
          send("shell_close_ack", label, {{"id", *id}});
          send("shell_close_answer", label, {{"id", *id}, {"ok", false}});
          break;
        case Page::acknowledges_only:
          send("shell_close_ack", label, {{"id", *id}});
          break;
        case Page::silent:
          break;
      }
    };
  }

  WindowLabel loaded_window(Page page) {
    const WindowLabel label = h.open_window();
    {
      std::lock_guard lock(mutex_);
      pages_[label] = page;
    }
    h.messenger.on_page_loaded(label);
    return label;
  }

  void send(const char* command, const WindowLabel& label, json arguments) {
    EXPECT_EQ(dispatch_and_wait(h.commands, make_call(command, std::move(arguments), label)).answer,
              "json:null");
  }

  // The id of the n-th question put to the window, once it has been asked.
  std::string wait_until_asked(const WindowLabel& label, std::size_t nth = 0) {
    std::unique_lock lock(mutex_);
    std::vector<std::string> ids;
    const bool asked = asked_changed_.wait_for(lock, 5s, [&] {
      ids.clear();
      for (const auto& [asked_label, id] : asked_)
        if (asked_label == label)
          ids.push_back(id);
      return ids.size() > nth;
    });
    EXPECT_TRUE(asked) << "the page of " << label << " was never asked";
    return asked ? ids[nth] : std::string();
  }

  std::size_t questions_put(const WindowLabel& label) {
    std::lock_guard lock(mutex_);
    return std::ranges::count(asked_, label, &std::pair<WindowLabel, std::string>::first);
  }

  std::future<bool> ask(const WindowLabel& label) {
    return std::async(std::launch::async,
                      [this, label] { return h.close_handshake.ask_close(label); });
  }

  // Still undecided after a few 300 ms slices.
  static bool still_waiting(std::future<bool>& result) {
    return result.wait_for(700ms) == std::future_status::timeout;
  }

  static std::optional<bool> decided(std::future<bool>& result,
                                     std::chrono::milliseconds within = 5s) {
    if (result.wait_for(within) != std::future_status::ready)
      return std::nullopt;
    return result.get();
  }

  bool question_slot_empty(const WindowLabel& label) {
    return h.with_record(label, [](WindowRecord& record) { return !record.close_question; });
  }

  // A page still answering a question when a test ends would call into the harness while it
  // is torn down: its commands go before its close handshake has waited for the close
  // threads the page answers on.
  struct Answering {
    CloseHandshakeTest& test;
    ~Answering() {
      {
        std::lock_guard lock(test.mutex_);
        --test.answering_;
      }
      test.asked_changed_.notify_all();
    }
  };
  void TearDown() override {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(asked_changed_.wait_for(lock, 5s, [&] { return answering_ == 0; }));
  }

  // What the fake page uses comes first: members go in reverse order, so the harness, whose
  // close handshake waits for its threads as it goes, goes before any of it.
 private:
  std::mutex mutex_;
  int answering_ = 0;  // page answers under way
  std::condition_variable asked_changed_;
  std::map<WindowLabel, Page> pages_;
  std::vector<std::pair<WindowLabel, std::string>> asked_;

 public:
  ShellHarness h;
};

struct CloseCase {
  const char* name;
  Page page;
  // What happens once the question was asked, while the asker waits.
  std::function<void(CloseHandshakeTest&, const WindowLabel&, const std::string& id,
                     std::future<bool>&)>
      meanwhile;
  bool may_close;
};

class CloseOutcome : public CloseHandshakeTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseOutcome, DecidesAsThePageAndTheWindowSay) {
  const CloseCase& c = GetParam();
  const WindowLabel label = loaded_window(c.page);
  auto result = ask(label);
  const std::string id = wait_until_asked(label);
  ASSERT_TRUE(is_close_check_id(id)) << id;
  if (c.meanwhile)
    c.meanwhile(*this, label, id, result);

  const auto outcome = decided(result);
  ASSERT_TRUE(outcome.has_value()) << "no decision";
  EXPECT_EQ(*outcome, c.may_close);
  EXPECT_EQ(questions_put(label), 1u);
  if (h.host.window_exists(label)) {
    EXPECT_TRUE(question_slot_empty(label));
  }
}

void destroy(CloseHandshakeTest& t, const WindowLabel& label, const std::string&,
             std::future<bool>&) {
  t.h.destroy_window(label);
}

const CloseCase kCloseCases[] = {
    {"PageWithoutHandlerLetsItClose", Page::answers_yes, nullptr, true},
    {"HandlerKeepsIt", Page::answers_no, nullptr, false},
    {"MissingBridgeClosesAfterTheAcknowledgementLimit", Page::silent,
     [](CloseHandshakeTest& t, const WindowLabel&, const std::string&, std::future<bool>& result) {
       EXPECT_TRUE(CloseHandshakeTest::still_waiting(result));
       t.h.clock.advance(2900ms);
       EXPECT_TRUE(CloseHandshakeTest::still_waiting(result));
       t.h.clock.advance(200ms);
     },
     true},
    {"AcknowledgedQuestionWaitsForTheUserAsLongAsItTakes", Page::acknowledges_only,
     [](CloseHandshakeTest& t, const WindowLabel& label, const std::string& id,
        std::future<bool>& result) {
       t.h.clock.advance(60s);
       EXPECT_TRUE(CloseHandshakeTest::still_waiting(result));
       t.send("shell_close_answer", label, {{"id", id}, {"ok", true}});
     },
     true},
    {"ReloadWhileWaitingKeepsTheWindow", Page::acknowledges_only,
     [](CloseHandshakeTest& t, const WindowLabel& label, const std::string&, std::future<bool>&) {
       t.h.messenger.on_page_loaded(label);
     },
     false},
    {"DestroyedBeforeTheAcknowledgementEndsTheWaitAtOnce", Page::silent, destroy, true},
    {"DestroyedWhileTheUserIsAskedEndsTheWaitAtOnce", Page::acknowledges_only, destroy, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, CloseOutcome, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloseHandshakeTest, NothingToAskMeansTheWindowMayClose) {
  // No page has finished loading.
  const WindowLabel unloaded = h.open_window();
  EXPECT_TRUE(h.close_handshake.ask_close(unloaded));
  // The record outlives the window, so the script cannot be evaluated.
  const WindowLabel gone = loaded_window(Page::answers_no);
  h.host.destroy(gone);
  EXPECT_TRUE(h.close_handshake.ask_close(gone));
  // No record at all.
  EXPECT_TRUE(h.close_handshake.ask_close("w99"));
  EXPECT_EQ(questions_put(unloaded) + questions_put(gone), 0u);
}

TEST_F(CloseHandshakeTest, TwoAskersShareOneQuestionAndItsAnswer) {
  const WindowLabel label = loaded_window(Page::acknowledges_only);
  auto first = ask(label);
  const std::string id = wait_until_asked(label);
  auto second = ask(label);
  EXPECT_TRUE(still_waiting(second));

  send("shell_close_answer", label, {{"id", id}, {"ok", false}});
  EXPECT_EQ(decided(first), false);
  EXPECT_EQ(decided(second), false);
  EXPECT_EQ(questions_put(label), 1u);
  EXPECT_TRUE(question_slot_empty(label));
}

TEST_F(CloseHandshakeTest, OnlyTheRightIdFromTheRightWindowCounts) {
  const WindowLabel main = loaded_window(Page::silent);
  const WindowLabel other = loaded_window(Page::acknowledges_only);
  std::array<std::byte, 3> skipped{};
  h.random.fill(skipped);  // so that the id of `main` has letters to change the case of
  auto main_result = ask(main);
  auto other_result = ask(other);
  const std::string main_id = wait_until_asked(main);
  const std::string other_id = wait_until_asked(other);

  std::string upper = main_id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, main_id);
  // Another window's id, a forged, an upper-case and a wrongly typed id: none answers
  // or acknowledges the question of `main`.
  send("shell_close_answer", other, {{"id", main_id}, {"ok", false}});
  send("shell_close_ack", other, {{"id", main_id}});
  send("shell_close_answer", main, {{"id", "0000000000000000"}, {"ok", false}});
  send("shell_close_answer", main, {{"id", upper}, {"ok", false}});
  send("shell_close_ack", main, {{"id", upper}});
  EXPECT_EQ(dispatch_and_wait(h.commands,
                              make_call("shell_close_answer", json{{"id", 7}, {"ok", false}}, main))
                .answer,
            "failure:invalid argument");
  // A page of another origin in the window cannot answer for it.
  const std::string url = h.host.window(main)->url;
  h.host.window(main)->url = "https://elsewhere.example/";
  send("shell_close_answer", main, {{"id", main_id}, {"ok", false}});
  h.host.window(main)->url = url;

  EXPECT_TRUE(still_waiting(main_result));
  EXPECT_TRUE(still_waiting(other_result));
  // Unacknowledged, `main` is let go at the limit; `other` still waits for its user.
  h.clock.advance(3100ms);
  EXPECT_EQ(decided(main_result), true);
  EXPECT_TRUE(still_waiting(other_result));
  send("shell_close_answer", other, {{"id", other_id}, {"ok", false}});
  EXPECT_EQ(decided(other_result), false);

  // An id of a question that is over answers nothing later.
  auto again = ask(other);
  wait_until_asked(other, 1);
  send("shell_close_answer", other, {{"id", other_id}, {"ok", true}});
  EXPECT_TRUE(still_waiting(again));
  h.destroy_window(other);
  EXPECT_EQ(decided(again), true);
}

TEST_F(CloseHandshakeTest, FirstAnswerWins) {
  CloseQuestion question(new_close_check_id(h.random));
  answer_close(question, false);
  answer_close(question, true);
  EXPECT_EQ(question.answer_now(), false);
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 100; ++i) {
    if (condition())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST_F(CloseHandshakeTest, AllowedCloseIsCarriedOutAndTheNextRequestPasses) {
  const WindowLabel label = loaded_window(Page::answers_yes);
  EXPECT_EQ(h.close_handshake.on_close_requested(label), CloseDecision::prevent);
  ASSERT_TRUE(eventually([&] { return h.host.close_requests(label) == 1; }));
  EXPECT_TRUE(h.with_record(label, [](WindowRecord& record) { return record.close_approved; }));
  // The host's renewed close request now goes through without a second question.
  EXPECT_EQ(h.close_handshake.on_close_requested(label), CloseDecision::proceed);
  EXPECT_EQ(questions_put(label), 1u);
}

TEST_F(CloseHandshakeTest, ACloseFloodAgainstAPageThatKeepsItsWindowClosesNothing) {
  const WindowLabel label = loaded_window(Page::acknowledges_only);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(h.close_handshake.on_close_requested(label), CloseDecision::prevent);
  const std::string id = wait_until_asked(label);
  std::this_thread::sleep_for(300ms);  // let every close thread join the one question
  send("shell_close_answer", label, {{"id", id}, {"ok", false}});

  ASSERT_TRUE(eventually([&] { return question_slot_empty(label); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.host.close_requests(label), 0);
  EXPECT_FALSE(h.with_record(label, [](WindowRecord& record) { return record.close_approved; }));
  // The user may try again; they are asked again.
  EXPECT_EQ(h.close_handshake.on_close_requested(label), CloseDecision::prevent);
  wait_until_asked(label, 1);
  h.destroy_window(label);
}

TEST(CloseCheckIds, SixteenLowerCaseHexDigitsFromTheRandomSource) {
  CountingRandom random;
  EXPECT_EQ(new_close_check_id(random), "0001020304050607");
  EXPECT_EQ(new_close_check_id(random), "08090a0b0c0d0e0f");
  for (const char* id :
       {"", "0001020304050607f", "000102030405060", "000102030405060G", "ABCDEF0123456789"})
    EXPECT_FALSE(is_close_check_id(id)) << id;
}

}  // namespace
}  // namespace vantor::testing
