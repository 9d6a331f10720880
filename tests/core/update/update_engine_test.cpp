/*
 * Runs the UpdateEngine against a scripted updater inside a CoreWorld and judges it by two traces:
 * the lines of updater.log and the update messages pushed into each page. A test fills the
 * scripted queues, starts the engine, sends it words through the page command or directly, and
 * waits on the log, because the engine works on its own thread. The page hook from SetUp answers
 * close questions, so a restart can run through to an install. The last tests start no engine:
 * they cover log escaping, the page's answer when updates are off, and the argument, variable and
 * config file that decide this.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/update/update_engine.hpp"
#include "core_world.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// An updater whose every answer the test scripts beforehand.
class ScriptedUpdater final : public Updater {
 public:
  // One scripted download. The chunks are reported in order, each with the declared total if there
  // is one, and only then is the result handed back, so a failure can follow some progress.
  struct Download {
    Result<SharedBytes> result;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> declared;
  };

  // Takes the next answer off the queue, so a test that restarts must script one more for the
  // check made at restart. An empty queue gives a failure instead of blocking. The limit is kept
  // so that a test can see how long the engine was willing to wait.
  Result<std::optional<Release>> check(const std::string&, const std::string&,
                                       std::optional<std::chrono::milliseconds> limit) override {
    std::lock_guard lock(mutex);
    check_limits.push_back(limit);
    if (checks.empty())
      return fail("no answer scripted");
    auto answer = checks.front();
    checks.pop_front();
    return answer;
  }
  Result<SharedBytes> download(const Release& release, const std::string&,
                               const DownloadProgress& progress) override {
    // Stays a failure when no download is left, so one the test did not plan for ends up in the
    // log as failed.
    Download next{fail("no download scripted"), {}, {}};
    {
      std::lock_guard lock(mutex);
      downloaded.push_back(release.version);
      if (!downloads.empty()) {
        next = downloads.front();
        downloads.pop_front();
      }
    }
    // Runs after the lock is released, because progress enters the engine's code: a call from
    // there back into this updater would lock the same mutex twice on one thread.
    for (auto chunk : next.chunks)
      progress(chunk, next.declared);
    return next.result;
  }
  Result<void> install(const Release& release, const Bytes&) override {
    std::lock_guard lock(mutex);
    installed.push_back(release.version);
    return install_result;
  }
  void restart() override {
    std::lock_guard lock(mutex);
    ++restarts;
  }
  // The engine logs before it restarts, so a test that read the log waits for the count a
  // little; reads under the lock, as the engine's thread writes it.
  int restarts_once_settled(int expected) {
    // At most 500 looks 10 ms apart, about five seconds. The lock is let go before each sleep so
    // that restart() can get in. With an expected 0 the first look already matches if nothing has
    // restarted.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (restarts == expected)
          return restarts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex);
    return restarts;
  }

  // Guards the fields below while the engine runs. Tests fill the queues and install_result
  // without it, so that has to happen before start_engine().
  std::mutex mutex;
  std::deque<Result<std::optional<Release>>> checks;
  std::deque<Download> downloads;
  // Left alone it means success; a test assigns a failure to make the install fail.
  Result<void> install_result;
  std::vector<std::optional<std::chrono::milliseconds>> check_limits;
  std::vector<std::string> downloaded;
  std::vector<std::string> installed;
  int restarts = 0;
};

Result<std::optional<Release>> release(const char* version, const char* notes = "") {
  return std::optional<Release>(Release{version, notes, "https://r.example/p", "sig"});
}
// A check that succeeded but holds no release. The engine treats this as being up to date, unlike
// fail(), which means that the check itself did not work.
Result<std::optional<Release>> nothing_newer() {
  return std::optional<Release>();
}
ScriptedUpdater::Download package(std::vector<std::uint64_t> chunks = {},
                                  std::optional<std::uint64_t> declared = std::nullopt) {
  return {make_bytes(std::string_view("package")), std::move(chunks), declared};
}

class UpdateEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages answer the close question as their user would.
    world.host.page = [this](const WindowLabel& label, const std::string& script) {
      const std::string empty = close_question_script("");
      // The script built for an empty id shows where the id belongs: head runs up to and including
      // the opening quote of the first "" pair. Any script that does not begin this way is not a
      // close question and is ignored.
      const std::string head = empty.substr(0, empty.find("\"\"") + 1);
      if (!script.starts_with(head))
        return;
      // The id is read as exactly 16 characters after that quote, so a change of its length must
      // be followed here.
      const std::string id = script.substr(head.size(), 16);
      bool keep = false;
      {
        // The lock covers the lookup alone and ends before the dispatch below, which runs shell
        // code that should not hold up a test changing keeps_window.
        std::lock_guard lock(pages_mutex);
        keep = keeps_window.contains(label);
      }
      // Sent under the label of the window that was asked, as its own page would do. An ok of
      // false means that the window keeps its work.
      world.commands.dispatch(
          make_call("shell_close_answer", json{{"id", id}, {"ok", !keep}}, label),
          [](CommandAnswer) {});
    };
  }

  WindowLabel loaded_window() {
    const WindowLabel label = world.open_window();
    world.messenger.on_page_loaded(label);
    return label;
  }

  // Builds the engine here and not in SetUp, so the scripted answers are in place before its
  // thread can ask for them. Both timings are 24 hours, which keeps the engine's own automatic
  // checks from using up a scripted answer or adding a log line during a test.
  void start_engine() {
    engine = std::make_unique<UpdateEngine>(
        world.shell, world.ports, world.windows, world.messenger, world.close_handshake, updater,
        UpdateSettings{"https://r.example/{{target}}", "key", {}}, AutoCheckTiming{24h, 24h});
    engine->start();
  }

  // What the page asked the engine through its command.
  void page_asks(const std::string& action, const WindowLabel& label = "main") {
    world.commands.dispatch(make_call("shell_update_action", json{{"action", action}}, label),
                            [](CommandAnswer) {});
  }

  std::vector<std::string> log_lines() {
    std::ifstream file(*world.folders.log_folder() / "updater.log");
    std::vector<std::string> lines;
    // Cuts through the first space, so "1700000000 action auto" becomes "action auto". A log that
    // does not exist yet gives no lines, which log_after relies on while it polls.
    for (std::string line; std::getline(file, line);)
      lines.push_back(line.substr(line.find(' ') + 1));  // without the time
    return lines;
  }

  // Waits until the log holds `count` lines and gives them.
  std::vector<std::string> log_after(std::size_t count) {
    // Polls for about two seconds and then gives whatever is there, so missing lines show up as a
    // failed comparison and not as a hang. A count above what is expected waits the whole time,
    // which also catches surplus lines.
    for (int i = 0; i < 200 && log_lines().size() < count; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // a push after the last line
    return log_lines();
  }

  // Update messages pushed into the window, in order.
  std::vector<json> messages(const WindowLabel& label) {
    std::vector<json> found;
    const std::string head = "window.__vantorShell&&window.__vantorShell.push(\"update\",";
    for (const auto& script : world.host.scripts_of(label)) {
      // Other pushes and close questions go to the same window and are passed over. The two
      // characters cut from the end are what follows the JSON argument in the script.
      if (script.starts_with(head))
        found.push_back(json::parse(script.substr(head.size(), script.size() - head.size() - 2)));
    }
    return found;
  }

  CoreWorld world;
  ScriptedUpdater updater;
  std::unique_ptr<UpdateEngine> engine;
  std::mutex pages_mutex;
  std::set<WindowLabel> keeps_window;

  // Members are destroyed in reverse order, so keeps_window and pages_mutex would go before the
  // engine. Resetting it here ends the engine while everything the page hook uses still exists.
  void TearDown() override { engine.reset(); }
};

// The same failure and the same empty answer are scripted once for a page's check and once for an
// automatic one, so the two kinds can be compared directly.
TEST_F(UpdateEngineTest, UserChecksReportEveryOutcomeAutomaticOnesOnlyOffers) {
  loaded_window();
  updater.checks = {fail("offline"), nothing_newer(), fail("offline"), nothing_newer(),
                    release("0.5.0", "<li>Faster</li><li>Fixes</li>")};
  start_engine();
  page_asks("check");
  page_asks("check");
  engine->send("auto");
  engine->send("auto");
  engine->send("auto");
  // Ten lines are due and eleven are asked for, so the wait runs its full length. The log records
  // automatic outcomes too, even those that the page is not told about.
  EXPECT_EQ(log_after(11),
            (std::vector<std::string>{"action check", "check failed offline", "action check",
                                      "update-not-available", "action auto", "check failed offline",
                                      "action auto", "update-not-available", "action auto",
                                      "update-available 0.5.0"}));
  // Five checks give three messages: the automatic failure and the automatic "nothing newer" stay
  // silent. The 0.4.7 is the running version, as the empty answer carries none, and the HTML notes
  // arrive as bulleted lines.
  EXPECT_EQ(messages("main"),
            (std::vector<json>{
                {{"phase", "error"},
                 {"message", "업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요."}},
                {{"phase", "latest"}, {"version", "0.4.7"}},
                {{"phase", "available"}, {"version", "0.5.0"}, {"notes", "• Faster\n• Fixes"}}}));
}

TEST_F(UpdateEngineTest, LaterSilencesAutomaticChecksOfThatVersionOnly) {
  loaded_window();
  updater.checks = {release("0.5.0"), release("0.5.0"), release("0.5.0"), release("0.6.0")};
  start_engine();
  engine->send("auto");
  log_after(2);
  page_asks("later");
  engine->send("auto");  // the same version: kept quietly
  page_asks("check");    // asked for: announced again
  engine->send("auto");  // a newer one: announced
  log_after(9);
  std::vector<std::string> offered;
  for (const auto& message : messages("main"))
    offered.push_back(message.at("version"));
  // Four checks found a release but three offers were made: the automatic check right after
  // "later" is the one left out. 0.6.0 gets through because the silence belongs to one version.
  EXPECT_EQ(offered, (std::vector<std::string>{"0.5.0", "0.5.0", "0.6.0"}));
}

TEST_F(UpdateEngineTest, DownloadReportsWholePercentChangesThenReady) {
  loaded_window();
  updater.checks = {release("0.5.0")};
  // The percent comes from the running sum over the declared total: 400 of 1000 is 40, 800 is 80
  // and 1000 is 100, which gives one message per chunk here.
  updater.downloads = {package({400, 400, 200}, 1000)};
  start_engine();
  page_asks("check");
  log_after(2);
  page_asks("download");
  EXPECT_EQ(log_after(5),
            (std::vector<std::string>{"action check", "update-available 0.5.0", "action download",
                                      "download started", "update-downloaded"}));
  auto pushed = messages("main");
  // Drops the offer that came from the check, so only the messages of the download are compared.
  pushed.erase(pushed.begin());
  EXPECT_EQ(pushed, (std::vector<json>{{{"phase", "progress"}, {"percent", 40}},
                                       {{"phase", "progress"}, {"percent", 80}},
                                       {{"phase", "progress"}, {"percent", 100}},
                                       {{"phase", "ready"}, {"version", "0.5.0"}}}));
}

TEST_F(UpdateEngineTest, AFailedDownloadKeepsTheOfferAndWordsOutOfPhaseDoNothing) {
  loaded_window();
  updater.checks = {release("0.5.0")};
  // Reports 10 bytes with no declared total and then fails, so the failure arrives after the
  // download has begun.
  updater.downloads = {{fail("Download request failed with status: 500"), {10}, std::nullopt}};
  start_engine();
  page_asks("restart");  // nothing held yet
  page_asks("check");
  log_after(3);
  page_asks("download");
  page_asks("restart");  // still only an offer
  // Words are handled one after another: the second restart was sent without waiting, yet it is
  // logged after the failed download. By then there is still no package, so nothing follows it.
  EXPECT_EQ(log_after(7),
            (std::vector<std::string>{"action restart", "action check", "update-available 0.5.0",
                                      "action download", "download started",
                                      "download failed Download request failed with status: 500",
                                      "action restart"}));
  EXPECT_EQ(messages("main").back(),
            (json{{"phase", "error"},
                  {"message", "업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다."}}));
  EXPECT_TRUE(updater.installed.empty());
}

// Consent has to come from every window: the first one agrees to close, the second refuses, and
// the whole restart is called off with the package still held.
TEST_F(UpdateEngineTest, AWindowThatKeepsItsWorkStopsTheInstall) {
  loaded_window();
  const WindowLabel second = loaded_window();
  {
    std::lock_guard lock(pages_mutex);
    keeps_window.insert(second);
  }
  // The second answer is for the check made at restart. It finds nothing newer, so the engine goes
  // on with the held 0.5.0 and asks the windows.
  updater.checks = {release("0.5.0"), nothing_newer()};
  updater.downloads = {package({7}, std::nullopt)};
  start_engine();
  page_asks("check");
  log_after(2);
  page_asks("download");
  log_after(5);
  page_asks("restart");
  EXPECT_EQ(log_after(7).back(), "restart cancelled by user (unsaved changes)");
  // The check at restart is bounded to five seconds, so a slow server cannot keep the waiting user
  // for long.
  EXPECT_EQ(updater.check_limits.back(), std::chrono::milliseconds(5000));
  EXPECT_TRUE(updater.installed.empty());
  // The page is offered the restart again, since the refusal did not discard the package.
  EXPECT_EQ(messages("main").back(), (json{{"phase", "ready"}, {"version", "0.5.0"}}));
  // Both windows stay; no close was approved.
  EXPECT_EQ(world.windows.sorted_labels().size(), 2u);
  // The window map is shared with the engine's thread, so it is read under its mutex.
  std::lock_guard lock(world.shell.window_map_mutex);
  for (const auto& [label, record] : world.shell.windows)
    EXPECT_FALSE(record.close_approved) << label;
}

TEST_F(UpdateEngineTest, ANewerReleaseAtRestartIsFetchedAndInstalledInstead) {
  loaded_window();
  updater.checks = {release("0.5.0"), release("0.6.0")};
  // Two packages are needed: one for the 0.5.0 that is held first and one for the 0.6.0 that
  // replaces it at restart.
  updater.downloads = {package({5}, 5), package({5}, 5)};
  start_engine();
  page_asks("check");
  log_after(2);
  page_asks("download");
  log_after(5);
  page_asks("restart");
  EXPECT_EQ(log_after(10), (std::vector<std::string>{
                               "action check", "update-available 0.5.0", "action download",
                               "download started", "update-downloaded", "action restart",
                               "newer 0.6.0 found at restart (held 0.5.0); downloading first",
                               "user chose restart; installing", "installed; restarting"}));
  EXPECT_EQ(updater.restarts_once_settled(1), 1);
  EXPECT_EQ(updater.installed, std::vector<std::string>{"0.6.0"});
  const auto pushed = messages("main");
  // The announcement of the newer version is the last message but one. A single progress message
  // follows it, as 5 of 5 bytes is one step to 100 percent.
  EXPECT_EQ(pushed[pushed.size() - 2],
            (json{{"newer", true}, {"percent", 0}, {"phase", "progress"}, {"version", "0.6.0"}}));
  std::lock_guard lock(world.shell.window_map_mutex);
  // Approval is given when the install goes through; the tests with a refused and a failed install
  // find it still false.
  EXPECT_TRUE(world.shell.windows.at("main").close_approved);
}

// A failed check at restart does not stop the install, as the held package is used instead. When
// the install itself then fails, there is no restart and the window is not approved for closing.
TEST_F(UpdateEngineTest, AFailedInstallKeepsThePackageAndTheWindows) {
  loaded_window();
  updater.checks = {release("0.5.0"), fail("offline")};
  updater.downloads = {package()};
  updater.install_result = fail("disk full");
  start_engine();
  page_asks("check");
  log_after(2);
  page_asks("download");
  log_after(5);
  page_asks("restart");
  const auto lines = log_after(9);
  // The first six lines end with "action restart" and are covered by other tests; the comparison
  // starts at what the restart did.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 6, lines.end()),
      (std::vector<std::string>{"restart check failed offline; installing held",
                                "user chose restart; installing", "install failed disk full"}));
  EXPECT_EQ(updater.restarts_once_settled(0), 0);
  EXPECT_EQ(messages("main").back(),
            (json{{"phase", "error"}, {"message", "업데이트를 적용하지 못했습니다."}}));
  std::lock_guard lock(world.shell.window_map_mutex);
  EXPECT_FALSE(world.shell.windows.at("main").close_approved);
}

// One automatic check is enough here. With no page to ask, the engine goes through download and
// restart itself and logs them as the same actions a page would send.
TEST_F(UpdateEngineTest, WithoutAnyWindowTheEngineGoesOnByItself) {
  updater.checks = {release("0.5.0"), nothing_newer()};
  updater.downloads = {package()};
  start_engine();
  engine->send("auto");
  EXPECT_EQ(log_after(10),
            (std::vector<std::string>{"action auto", "update-available 0.5.0", "action download",
                                      "download started", "update-downloaded", "action restart",
                                      "user chose restart; installing", "installed; restarting"}));
  EXPECT_EQ(updater.restarts_once_settled(1), 1);
}

TEST_F(UpdateEngineTest, AReloadShowsTheLastMessageAgainUntilThePageAnswersIt) {
  const WindowLabel label = loaded_window();
  updater.checks = {release("0.5.0")};
  start_engine();
  page_asks("check");
  log_after(2);
  // The host keeps the scripts from before a reload, so a replayed message shows up as one more in
  // the count.
  const auto before = messages(label).size();
  world.messenger.on_page_loaded(label);
  EXPECT_EQ(messages(label).size(), before + 1);
  // Nothing waits between this and the reload, so the answered message must already be dropped
  // when the command returns, not some time later on the engine's thread.
  page_asks("later");
  world.messenger.on_page_loaded(label);
  EXPECT_EQ(messages(label).size(), before + 1);
}

// Control characters are written as \x and two uppercase hex digits, so a newline becomes \x0A.
// Without this, the text after it would read as an entry of its own, complete with a time.
TEST(UpdateLog, EveryValueStaysOnItsOwnLine) {
  CoreWorld world;
  // Failure texts carry what a server or a package said.
  append_update_log(world.folders, world.clock,
                    "check failed \n1700000000 installed; restarting\r\x1b[2Jok\x7f");
  append_update_log(world.folders, world.clock, "action auto");
  std::ifstream file(*world.folders.log_folder() / "updater.log", std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(log,
            "1700000000 check failed \\x0A1700000000 installed; restarting\\x0D\\x1B[2Jok\\x7F\n"
            "1700000000 action auto\n");
}

TEST(UpdatesOff, CheckIsAnsweredInThePageAndOtherWordsDoNothing) {
  CoreWorld world;
  const WindowLabel label = world.open_window();
  world.messenger.on_page_loaded(label);
  const auto before = world.host.scripts_of(label).size();
  for (const char* action : {"download", "later", "restart", "auto", "CHECK", "check"})
    world.commands.dispatch(make_call("shell_update_action", json{{"action", action}}, label),
                            [](CommandAnswer) {});
  const auto scripts = world.host.scripts_of(label);
  // Six words bring exactly one script. "CHECK" is among the words without effect, so the match is
  // case-sensitive.
  ASSERT_EQ(scripts.size(), before + 1);
  EXPECT_EQ(scripts.back(), kUpdateNotConfiguredScript);
}

TEST(UpdateConfig, SwitchAndVariable) {
  // Gives the same value whatever variable is asked for; a null pointer stands for an unset
  // variable.
  const auto env = [](const char* value) {
    return
        [value](const char*) { return value ? std::optional<std::string>(value) : std::nullopt; };
  };
  // The switch counts at any place among the arguments, but only when it is spelled exactly: a
  // value after it or capital letters make it a different argument.
  EXPECT_TRUE(updates_switched_off({"prog", "a.docx", "--no-update-check"}, env(nullptr)));
  EXPECT_FALSE(
      updates_switched_off({"prog", "--no-update-check=1", "--NO-UPDATE-CHECK"}, env(nullptr)));
  EXPECT_TRUE(updates_switched_off({"prog"}, env("1")));
  // Just the text "1" switches updates off. Spaces are not trimmed, and "true" is not understood.
  for (const char* value : {"0", "true", "", " 1", "1 "})
    EXPECT_FALSE(updates_switched_off({"prog"}, env(value))) << value;
}

// Both fields must be present and be text, but their content is not judged: two empty strings
// still turn updates on. Unknown fields are ignored.
TEST(UpdateConfig, OnlyAnObjectWithTextUrlAndKeyTurnsUpdatesOn) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"url":"https://r.example","pubkey":"k","other":1})", true},
      {R"({"url":"","pubkey":""})", true},
      {R"({"url":5,"pubkey":"k"})", false},
      {R"({"url":"u"})", false},
      {R"(["url","pubkey"])", false},
      {"not json", false},
  };
  for (const auto& [text, on] : cases) {
    FakeFolders folders;
    std::filesystem::create_directories(*folders.resource_folder() / "extra");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // config is loaded.
    std::ofstream(*folders.resource_folder() / "extra" / "update.json") << text;
    EXPECT_EQ(load_update_config(folders).has_value(), on) << text;
  }
  FakeFolders no_extra;
  EXPECT_FALSE(load_update_config(no_extra).has_value());
}

}  // namespace
}  // namespace vantor::testing
