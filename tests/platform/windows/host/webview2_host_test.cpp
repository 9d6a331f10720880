// The web view host against the stand-in runtime: the SDK's objects without a browser. The
// test's main thread is the UI thread; the stand-in plays the page and reports what the host
// did with its web views.
#include "platform/windows/webview/webview2_host.hpp"

#include <gtest/gtest.h>
#include <ole2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/text/path_text.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/file_drop.hpp"
#include "standin/runtime.hpp"

namespace vantor::windows_edition {
namespace {

namespace fs = std::filesystem;
using standin::Json;
using namespace std::chrono_literals;

// Drives the web view host through whole windows, from building to closing, on a runtime that
// records what it is asked to do. The fixture collects the runtime's reports and the attachments'
// calls in one list, and the host's events in counters and lists beside it. Much of the work
// arrives through messages, so a test starts something with perform or a host call and pumps the
// message loop until the effect shows. Operations such as navigate, processFailed and endSession
// play the page, the browser and the system. Views are numbered from 1 in the order they are
// created, across all windows.
constexpr char kStartUrl[] = "https://vantor.localhost/index.html";

// Keeps every folder below one temporary root. App data is the roaming subfolder, which is where
// saved_window_state looks, while roaming_folder is the root itself. SetUp creates only the root,
// so whoever writes further down has to make the subfolder.
class TemporaryFolders final : public Folders {
 public:
  explicit TemporaryFolders(fs::path root) : root_(std::move(root)) {}
  std::optional<fs::path> resource_folder() override { return root_ / "program"; }
  std::optional<fs::path> app_data_folder() override { return root_ / "roaming"; }
  std::optional<fs::path> log_folder() override { return root_ / "logs"; }
  std::optional<fs::path> documents_folder() override { return root_ / "documents"; }
  std::optional<fs::path> roaming_folder() override { return root_; }

 private:
  fs::path root_;
};

// One call of the download callback: the window that asks and the file name it offers.
struct DownloadQuestion {
  HWND owner = nullptr;
  std::string proposed;
};

// Owns the host together with all it depends on. GoogleTest makes a new fixture for each test, so
// counters and recorded events start empty every time.
class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering a drop target needs OLE on the window's thread, so this comes before any window
    // and is undone after the last one.
    ASSERT_TRUE(SUCCEEDED(::OleInitialize(nullptr)));
    wchar_t temporary[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temporary);
    // The process id keeps runs at the same time apart. Ids are reused, so a folder left by an
    // earlier run is removed first; its window state could otherwise pass for saved geometry.
    root_ = fs::path(temporary) / ("vantor-host-test-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    folders_ = std::make_unique<TemporaryFolders>(root_);
    ui_ = std::make_unique<UiDispatcher>();
    // Runtime reports and the attachment entries below share one list and the same event key, so a
    // test can compare their order and events_named finds both.
    runtime_ =
        std::make_unique<standin::Runtime>([this](const Json& event) { seen_.push_back(event); });

    // Creation answers through a callback, and the host takes the finished environment in its
    // constructor, so it is waited for here.
    ComRef<ICoreWebView2Environment> environment = make_environment();
    ASSERT_TRUE(environment);

    // An empty answer refuses the download, and download_answer_ starts empty. The lock covers the
    // question list and the answer together.
    host_ = std::make_unique<WebView2Host>(
        *ui_, *folders_, environment,
        [this](HWND owner, const std::string& proposed) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          questions_.push_back({owner, proposed});
          return download_answer_;
        });
    WebViewAttachments attachments;
    attachments.invoke_script = "/* invoke */ window.__vantorInvoke = function () {};";
    attachments.attach_scheme = [this](ICoreWebView2* view, const WindowLabel& label) {
      EXPECT_NE(view, nullptr);
      seen_.push_back({{"event", "attachScheme"}, {"label", label}});
    };
    attachments.attach_bridge = [this](ICoreWebView2* view, const WindowLabel& label) {
      EXPECT_NE(view, nullptr);
      seen_.push_back({{"event", "attachBridge"}, {"label", label}});
    };
    attachments.page_changed = [this](const WindowLabel& label) {
      seen_.push_back({{"event", "pageChanged"}, {"label", label}});
    };
    attachments.detach_bridge = [this](const WindowLabel& label) {
      seen_.push_back({{"event", "detachBridge"}, {"label", label}});
    };
    // Attachments and events are in place before any window is built, since a window attaches its
    // scheme and bridge ahead of its first script.
    host_->set_attachments(std::move(attachments));
    host_->set_events(HostEvents{
        .page_committed = [this](const WindowLabel& label) { ++committed_[label]; },
        .page_loaded = [this](const WindowLabel& label) { ++loaded_[label]; },
        .window_event =
            [this](const WindowLabel& label, const WindowEvent& event) {
              window_events_.emplace_back(label, event.kind);
              // Only a close request gets the test's decision. Other kinds are told to proceed, so
              // setting close_decision_ to prevent affects nothing else.
              return event.kind == WindowEvent::Kind::close_requested ? close_decision_
                                                                      : CloseDecision::proceed;
            },
        .page_ended =
            [this](const WindowLabel& label) {
              ended_.push_back(label);
              return page_end_action_;
            },
        .whats_new = {},
        .session_ending = [this] { ++session_endings_; },
        .last_window_closed = [this] { ++last_window_closed_; },
    });
  }

  void TearDown() override {
    // The host goes first, while the runtime, the dispatcher and the folders it was given still
    // exist. OLE ends after the windows are gone, and the folder is removed with an error code so
    // that a file still in use does not throw.
    host_.reset();
    runtime_.reset();
    ui_.reset();
    ::OleUninitialize();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A new environment of the stand-in, waited for in this thread's message loop.
  ComRef<ICoreWebView2Environment> make_environment() {
    ComRef<ICoreWebView2Environment> environment;
    // Kept apart from the pointer, so a creation that fails with a null environment also ends the
    // wait and is reported at once.
    bool made = false;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&](HRESULT result, ICoreWebView2Environment* created) {
          EXPECT_EQ(result, S_OK);
          // By COM's rules the argument is only lent for the length of the call, so keeping it
          // longer takes a reference of its own.
          environment = ComRef<ICoreWebView2Environment>::share(created);
          made = true;
          return S_OK;
        });
    EXPECT_EQ(runtime_->create_environment((root_ / "webview").c_str(), handler.get()), S_OK);
    EXPECT_TRUE(pump([&] { return made; }));
    return environment;
  }

  // False means the time ran out. The limit is an upper bound only: the wait ends as soon as done
  // holds.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return standin::Runtime::pump_until(done, limit);
  }

  // Runs a stand-in operation and waits for its reply.
  Json perform(Json op) {
    // The callback just stores the answer, so it makes no difference whether it runs inside the
    // runtime's perform or later from the message loop.
    std::optional<Json> reply;
    runtime_->perform(op, [&](const Json& answer) { reply = answer; });
    EXPECT_TRUE(pump([&] { return reply.has_value(); })) << op.dump();
    return reply.value_or(Json::object());
  }

  WindowSettings settings(const WindowLabel& label) const {
    WindowSettings settings;
    settings.label = label;
    settings.title = "반토르 오피스";
    settings.url = kStartUrl;
    // The opening comment of each text makes it recognisable in the reports. Only the first is for
    // all frames; the other two are expected to arrive wrapped in a check of the frame.
    settings.scripts = {{"/* compat */ (function () {})();", InjectedScript::Frames::all},
                        {"/* bridge */ (function () {})();", InjectedScript::Frames::main_only},
                        {"/* import */ (function () {})();", InjectedScript::Frames::main_only}};
    return settings;
  }

  // Runs `work` on a thread of its own while the UI thread turns, as the shell's workers do.
  void on_worker(const std::function<void()>& work) {
    // Joining at once could block for ever, because the work may itself wait for the UI thread.
    // The loop turns until the work is done and only then joins.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      // Set before the post, so the condition already holds when the posted task wakes the loop.
      done = true;
      ui_->post([] {});  // wakes the UI thread to see it
    });
    EXPECT_TRUE(pump([&] { return done.load(); }));
    worker.join();
  }

  // Builds a window and waits for its first page.
  void open(const WindowLabel& label) {
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_TRUE(host_->build_window(settings(label)));
    // The count is never reset, so this waits only for the first page of a label. Opening the same
    // label again would find it above zero and return at once.
    ASSERT_TRUE(pump([&] { return loaded_[label] > 0; }));
  }

  // Keeps the order of arrival: front is the oldest report, back the latest.
  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& event : seen_) {
      if (event.value("event", "") == name)
        found.push_back(event);
    }
    return found;
  }

  int count(const WindowLabel& label, WindowEvent::Kind kind) const {
    int n = 0;
    for (const auto& [l, k] : window_events_)
      n += l == label && k == kind ? 1 : 0;
    return n;
  }

  Json saved_window_state() const {
    std::ifstream file(root_ / "roaming" / ".window-state.json");
    std::stringstream text;
    text << file.rdbuf();
    // Exceptions are off, so a missing or broken file gives a discarded value instead of throwing,
    // and the caller's check for an object or a key fails with a readable message.
    return Json::parse(text.str(), nullptr, false);
  }

  fs::path root_;
  std::unique_ptr<TemporaryFolders> folders_;
  std::unique_ptr<UiDispatcher> ui_;
  std::unique_ptr<standin::Runtime> runtime_;
  // The lists and counters below are destroyed before this member would be, yet the host's
  // callbacks write to them. TearDown therefore resets the host itself and does not leave it to
  // the destructor.
  std::unique_ptr<WebView2Host> host_;
  std::vector<Json> seen_;
  std::map<WindowLabel, int> committed_;
  std::map<WindowLabel, int> loaded_;
  std::vector<std::pair<WindowLabel, WindowEvent::Kind>> window_events_;
  std::vector<WindowLabel> ended_;
  CloseDecision close_decision_ = CloseDecision::proceed;
  PageEndAction page_end_action_ = PageEndAction::reload;
  int session_endings_ = 0;
  int last_window_closed_ = 0;
  std::mutex mutex_;
  std::vector<DownloadQuestion> questions_;
  std::optional<std::string> download_answer_;
};

TEST_F(WebView2HostTest, AWindowGetsItsScriptsInOrderBeforeItsStartPage) {
  open("main");
  EXPECT_TRUE(host_->window_exists("main"));

  // The site and the transport first, then the invoke function, then the window's scripts in
  // their order; main-frame-only ones check the frame themselves.
  std::vector<std::string> order;
  for (const auto& event : seen_) {
    const std::string name = event.value("event", "");
    if (name == "attachScheme" || name == "attachBridge" || name == "navigation")
      order.push_back(name);
    if (name == "scriptAdded")
      order.push_back(event.value("firstLine", ""));
  }
  // Two attachments, the invoke script, three window scripts and one navigation make seven. The
  // assertion also guards the indexing below.
  ASSERT_GE(order.size(), 7u);
  EXPECT_EQ(order[0], "attachScheme");
  EXPECT_EQ(order[1], "attachBridge");
  EXPECT_EQ(order[2], "/* invoke */ window.__vantorInvoke = function () {};");
  EXPECT_EQ(order[3], "/* compat */ (function () {})();");
  EXPECT_EQ(order[4], "if (window.top === window) {");
  EXPECT_EQ(order[5], "if (window.top === window) {");
  EXPECT_EQ(order[6], "navigation");
  const auto scripts = events_named("scriptAdded");
  ASSERT_EQ(scripts.size(), 4u);
  // The added scripts are invoke, compat, bridge and import, so index 2 is the bridge. Wrapped
  // scripts share their first line, so the size is what checks the rest of the text.
  EXPECT_EQ(scripts[2]["size"], main_frame_only("/* bridge */ (function () {})();").size());

  const auto navigation = events_named("navigation").front();
  EXPECT_EQ(navigation["url"], kStartUrl);
  EXPECT_EQ(navigation["cancelled"], false);
  EXPECT_EQ(committed_["main"], 1);
  EXPECT_EQ(loaded_["main"], 1);
  EXPECT_EQ(events_named("pageChanged").size(), 1u);
  EXPECT_EQ(host_->current_url("main"), std::optional<std::string>(kStartUrl));

  const Json state = perform({{"op", "state"}, {"view", 1}});
  EXPECT_EQ(state["title"], "반토르 오피스");
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["allowExternalDrop"], false);
  EXPECT_EQ(state["settings"]["AreDevToolsEnabled"], false);
  EXPECT_EQ(state["settings"]["IsStatusBarEnabled"], false);
  EXPECT_EQ(state["settings"]["AreHostObjectsAllowed"], false);
  EXPECT_EQ(state["settings"]["IsWebMessageEnabled"], true);
  // The web view fills the window's client area.
  RECT client{};
  ::GetClientRect(host_->window_handle("main"), &client);
  EXPECT_EQ(state["bounds"], (Json{0, 0, client.right, client.bottom}));
  const auto placement = host_->placement("main");
  ASSERT_TRUE(placement && placement->inner_size);
  EXPECT_EQ(placement->inner_size->width, client.right);
  // Files dropped on the window reach the window's own drop target, which holds it.
  auto* other = new FileDropTarget([](const WindowEvent&) {});
  EXPECT_EQ(::RegisterDragDrop(host_->window_handle("main"), other), DRAGDROP_E_ALREADYREGISTERED);
  other->Release();
  // Nothing the host asked for is missing from the runtime.
  EXPECT_TRUE(events_named("notImplemented").empty());
  EXPECT_TRUE(events_named("noInterface").empty());
}

TEST_F(WebView2HostTest, APageStaysInsideTheApp) {
  open("main");
  struct Case {
    const char* url;
    bool cancelled;
  };
  // Scheme, host and port must all match, whatever the path, and about:blank is let through as
  // well. The refused addresses include the right host with another port and the right host over
  // plain http.
  const Case cases[] = {
      {"https://example.com/", true},
      {"https://vantor.localhost:8443/index.html", true},
      {"http://vantor.localhost/index.html", true},
      {"file:///C:/Users/u/a.docx", true},
      {"https://vantor.localhost/other.html", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    // The totals run on through the loop, so each case is measured from its own starting point.
    const int loads_before = loaded_["main"];
    const int commits_before = committed_["main"];
    const Json reply = perform({{"op", "navigate"}, {"view", 1}, {"url", c.url}});
    EXPECT_EQ(reply["cancelled"], c.cancelled) << c.url;
    // A cancelled navigation leaves the page as it was: no new page, no new load.
    EXPECT_EQ(committed_["main"] - commits_before, c.cancelled ? 0 : 1) << c.url;
    EXPECT_EQ(loaded_["main"] - loads_before, c.cancelled ? 0 : 1) << c.url;
    // A frame of the page is held to the same rule, and the page's load is not its business.
    const Json frame = perform({{"op", "frameNavigate"}, {"view", 1}, {"url", c.url}});
    EXPECT_EQ(frame["cancelled"], c.cancelled) << c.url;
    // Still measured from before the page's own navigation: an allowed case expects one load in
    // all, and a load wrongly counted for the frame would make it two.
    EXPECT_EQ(loaded_["main"] - loads_before, c.cancelled ? 0 : 1) << c.url;
  }
}

TEST_F(WebView2HostTest, NewWindowRequestsOpenNothing) {
  open("main");
  const Json reply = perform({{"op", "newWindow"}, {"view", 1}, {"url", "https://example.com/"}});
  // Marking the request as handled is what stops the runtime from opening a popup of its own.
  EXPECT_EQ(reply["handled"], true);
  EXPECT_EQ(reply["popupOpened"], false);
  EXPECT_EQ(runtime_->view_count(), 1);
}

TEST_F(WebView2HostTest, ADownloadGoesWhereTheUserSaysOrNowhere) {
  open("main");
  struct Case {
    const char* suggested;
    std::optional<std::string> answer;
    const char* proposed;
  };
  // The name offered is what follows the last backslash of the suggested path. A path ending in a
  // backslash leaves nothing, as does an empty one, and both offer "document".
  const Case cases[] = {
      {"C:\\Users\\u\\Downloads\\보고서.pdf", "C:\\Users\\u\\Desktop\\report.pdf", "보고서.pdf"},
      {"C:\\Users\\u\\Downloads\\", std::nullopt, "document"},
      {"", "C:\\out\\document", "document"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope gives the lock back before perform. The callback takes the same mutex
      // while perform pumps, and a std::mutex still held on this thread would block it.
      std::lock_guard lock(mutex_);
      questions_.clear();
      download_answer_ = c.answer;
    }
    const Json reply = perform({{"op", "download"},
                                {"view", 1},
                                {"url", "blob:https://vantor.localhost/1"},
                                {"suggestedPath", c.suggested}});
    // Handled even when the user refuses, which keeps the runtime's own download dialog away in
    // both cases.
    EXPECT_EQ(reply["handled"], true) << c.suggested;
    EXPECT_EQ(reply["cancelled"], !c.answer.has_value()) << c.suggested;
    if (c.answer) {
      EXPECT_EQ(reply["resultFilePath"], *c.answer);
    }
    std::lock_guard lock(mutex_);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].proposed, c.proposed);
    EXPECT_EQ(questions_[0].owner, host_->window_handle("main"));
  }
}

TEST_F(WebView2HostTest, ACloseThePageRefusesKeepsTheWindow) {
  open("main");
  close_decision_ = CloseDecision::prevent;
  perform({{"op", "closeWindow"}, {"view", 1}});
  pump([&] { return count("main", WindowEvent::Kind::close_requested) > 0; });
  EXPECT_EQ(count("main", WindowEvent::Kind::close_requested), 1);
  EXPECT_TRUE(host_->window_exists("main"));
  EXPECT_TRUE(events_named("controllerClosed").empty());

  // Agreed: the window goes, its web view with it, and its geometry is kept.
  close_decision_ = CloseDecision::proceed;
  // The first request came through the runtime, this one through the host's own call. The count of
  // two below shows that both ways ask the page.
  host_->close_window("main");
  // Once this event has come, the web view must be closed, the bridge detached and the state file
  // written, as the checks below do not wait again.
  ASSERT_TRUE(pump([&] { return last_window_closed_ > 0; }));
  EXPECT_EQ(count("main", WindowEvent::Kind::close_requested), 2);
  EXPECT_EQ(count("main", WindowEvent::Kind::destroyed), 1);
  EXPECT_FALSE(host_->window_exists("main"));
  EXPECT_EQ(events_named("controllerClosed").size(), 1u);
  EXPECT_EQ(events_named("detachBridge").size(), 1u);
  EXPECT_EQ(host_->window_handle("main"), nullptr);
  const Json state = saved_window_state();
  ASSERT_TRUE(state.is_object()) << state.dump();
  EXPECT_TRUE(state.contains("main")) << state.dump();
}

TEST_F(WebView2HostTest, TheEndOfTheSessionClosesEveryWindowAskingNoPage) {
  open("main");
  open("w1");
  close_decision_ = CloseDecision::prevent;  // a page that would refuse is not asked
  const Json reply = perform({{"op", "endSession"}, {"lParam", ENDSESSION_LOGOFF}});
  EXPECT_EQ(reply["ended"], true);
  EXPECT_EQ(session_endings_, 1);
  EXPECT_EQ(count("main", WindowEvent::Kind::close_requested), 0);
  EXPECT_EQ(count("w1", WindowEvent::Kind::close_requested), 0);
  EXPECT_EQ(count("main", WindowEvent::Kind::destroyed), 1);
  EXPECT_EQ(count("w1", WindowEvent::Kind::destroyed), 1);
  // Reported once for the whole set of windows, not once for each.
  EXPECT_EQ(last_window_closed_, 1);
  EXPECT_FALSE(host_->window_exists("main"));
  EXPECT_FALSE(host_->window_exists("w1"));
  const Json state = saved_window_state();
  // Both labels must be there: saving one window may not replace the entry of the other.
  EXPECT_TRUE(state.contains("main") && state.contains("w1")) << state.dump();
  // No window may be built any more.
  EXPECT_FALSE(host_->build_window(settings("w2")));
}

TEST_F(WebView2HostTest, AnEndedPageIsShownAgainOrGivenUp) {
  open("main");
  // Processes the runtime restarts itself cost the page nothing.
  for (const char* kind : {"gpuProcessExited", "frameRenderProcessExited", "utilityProcessExited",
                           "renderProcessUnresponsive"}) {
    perform({{"op", "processFailed"}, {"view", 1}, {"kind", kind}});
  }
  EXPECT_TRUE(ended_.empty());

  page_end_action_ = PageEndAction::reload;
  // Opening the window has already caused a navigation, so the reload is recognised by the count
  // growing.
  const std::size_t navigations = events_named("navigation").size();
  perform({{"op", "processFailed"}, {"view", 1}, {"kind", "renderProcessExited"}});
  ASSERT_TRUE(pump([&] { return events_named("navigation").size() > navigations; }));
  EXPECT_EQ(ended_, (std::vector<WindowLabel>{"main"}));
  EXPECT_EQ(events_named("navigation").back()["url"], kStartUrl);

  page_end_action_ = PageEndAction::show_error;
  perform({{"op", "processFailed"}, {"view", 1}, {"kind", "renderProcessExited"}});
  // A hidden web view is the sign that the error text has taken its place. The state is asked for
  // afresh on each turn, so the pump inside perform runs nested in this one.
  ASSERT_TRUE(pump([&] { return perform({{"op", "state"}, {"view", 1}})["visible"] == false; }));
  EXPECT_EQ(ended_.size(), 2u);
}

TEST_F(WebView2HostTest, WindowsOutliveTheBrowserProcessInANewEnvironment) {
  int environments_made = 0;
  // The source pumps messages while it waits, so other messages can reach the host before it
  // returns. The counter shows that the two windows still share one new environment.
  host_->set_environment_source([&]() -> Result<ComRef<ICoreWebView2Environment>> {
    ++environments_made;
    return make_environment();
  });
  open("main");
  open("w1");
  const HWND main_window = host_->window_handle("main");
  const HWND second_window = host_->window_handle("w1");
  const std::size_t scripts_before = events_named("scriptAdded").size();

  const Json lost =
      perform({{"op", "processFailed"}, {"view", 1}, {"kind", "browserProcessExited"}});
  // Both views run on the same browser process, so a failure reported on view 1 takes view 2 with
  // it.
  EXPECT_EQ(lost["views"], Json::array({1, 2}));
  ASSERT_TRUE(pump([&] { return loaded_["main"] > 1 && loaded_["w1"] > 1; })) << Json(seen_).dump();

  // One new environment for both; each window has a new web view of its own, in its own frame,
  // with the same scripts and attachments, on its start page.
  EXPECT_EQ(environments_made, 1);
  EXPECT_EQ(ended_, (std::vector<WindowLabel>{"main", "w1"}));
  const auto controllers = events_named("controller");
  // Two controllers from opening and two from the recovery; indexes 2 and 3 therefore belong to
  // views 3 and 4. Two different parents in the set show that the new views did not land in the
  // same window.
  ASSERT_EQ(controllers.size(), 4u);
  std::set<std::string> parents;
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(controllers[i]["view"], static_cast<int>(i) + 1);
    parents.insert(controllers[i]["topLevel"].get<std::string>());
  }
  EXPECT_EQ(parents.size(), 2u);
  EXPECT_EQ(host_->window_handle("main"), main_window);
  EXPECT_EQ(host_->window_handle("w1"), second_window);
  EXPECT_EQ(events_named("scriptAdded").size(), 2 * scripts_before);
  EXPECT_EQ(events_named("detachBridge").size(), 2u);
  EXPECT_EQ(events_named("attachScheme").size(), 4u);
  for (int view : {3, 4}) {
    const Json state = perform({{"op", "state"}, {"view", view}});
    EXPECT_EQ(state["source"], kStartUrl);
    EXPECT_EQ(state["allowExternalDrop"], false);
  }
  EXPECT_TRUE(host_->evaluate_script("main", "still()"));
  ASSERT_TRUE(pump([&] { return !events_named("scriptExecuted").empty(); }));
  // The main window is recovered first and gets view 3. A script still sent to the lost view would
  // report 1.
  EXPECT_EQ(events_named("scriptExecuted").back()["view"], 3);
}

TEST_F(WebView2HostTest, WithoutANewEnvironmentAWindowWhoseBrowserEndedShowsTheErrorText) {
  host_->set_environment_source(
      []() -> Result<ComRef<ICoreWebView2Environment>> { return fail("no runtime any more"); });
  open("main");
  perform({{"op", "processFailed"}, {"view", 1}, {"kind", "browserProcessExited"}});
  ASSERT_TRUE(pump([&] { return perform({{"op", "state"}, {"view", 1}})["visible"] == false; }));
  // No second controller is attempted without an environment, yet the window itself stays.
  EXPECT_EQ(events_named("controller").size(), 1u);
  EXPECT_TRUE(host_->window_exists("main"));
}

TEST_F(WebView2HostTest, ScriptsAreEvaluatedInTheOrderAskedFromAnyThread) {
  open("main");
  on_worker([&] {
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(host_->evaluate_script("main", "step(" + std::to_string(i) + ")"));
    EXPECT_FALSE(host_->evaluate_script("w9", "step()"));
  });
  // A true result does not mean that the script has run, so the reports are waited for after the
  // worker has ended.
  ASSERT_TRUE(pump([&] { return events_named("scriptExecuted").size() == 20; }));
  const auto executed = events_named("scriptExecuted");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(executed[static_cast<std::size_t>(i)]["script"], "step(" + std::to_string(i) + ")");
}

TEST_F(WebView2HostTest, PrintingShowsThePrintUiOfThatWindow) {
  open("main");
  std::optional<Result<void>> printed;
  on_worker([&] { printed = host_->print("main"); });
  // Two layers: the optional tells that the call returned on the worker, the result inside it
  // whether printing succeeded.
  ASSERT_TRUE(printed);
  EXPECT_TRUE(*printed);
  EXPECT_EQ(events_named("printUI").size(), 1u);
  EXPECT_FALSE(host_->print("w7"));
}

TEST_F(WebView2HostTest, WindowOperationsFromAWorkerReachTheWindow) {
  open("main");
  on_worker([&] {
    host_->set_title("main", "보고서.hwpx - 반토르 오피스");
    host_->show("main");
    host_->unminimize("main");
    host_->focus("main");
  });
  EXPECT_EQ(perform({{"op", "state"}, {"view", 1}})["title"], "보고서.hwpx - 반토르 오피스");
  // Unknown labels are ignored.
  host_->set_title("w5", "x");
  EXPECT_FALSE(host_->placement("w5"));
}

}  // namespace
}  // namespace vantor::windows_edition
