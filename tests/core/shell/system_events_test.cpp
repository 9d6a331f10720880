/*
 * Feeds window events and repeated launches into the shell and checks what remains in its state,
 * in the scripts sent to the page and in the warnings shown. SystemEventsTest uses a ShellHarness,
 * whose services are already assembled, and calls the event handler directly. SecondLaunchTest
 * builds an Application on the ports of a CoreWorld and drives it through on_second_launch and
 * setup. Files are opened asynchronously, so those tests wait for a warning or poll pending_opens,
 * and they read shared state under its own mutex.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/app/startup.hpp"
#include "core/app/system_events.hpp"
#include "core/bridge/messages.hpp"
#include "core/text/path_text.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using Kind = WindowEvent::Kind;

// Compared as a whole, newline included, so a message that went on to list file names would not
// match.
constexpr const char* kCannotOpen = "파일을 열 수 없습니다.\n";

// The temporary stream closes at the end of the statement, so the content is written out before
// the caller goes on.
void write(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Copies each pending open as "label:name" while holding the lock, so the caller can compare the
// result without it. The caller must not hold pending_opens_mutex already.
std::vector<std::string> pending_labels(Shell& shell) {
  std::lock_guard lock(shell.pending_opens_mutex);
  std::vector<std::string> labels;
  for (const auto& [id, pending] : shell.pending_opens)
    labels.push_back(pending.label + ":" + pending.name);
  return labels;
}

class SystemEventsTest : public ::testing::Test {
 protected:
  // Reports the page as loaded, the state in which these tests expect drag scripts to arrive and a
  // close request to be held back.
  WindowLabel loaded_window() {
    const WindowLabel label = h.open_window();
    h.messenger.on_page_loaded(label);
    return label;
  }
  CloseDecision event(const WindowLabel& label, Kind kind, std::vector<std::string> paths = {}) {
    return h.events.on_window_event(label, WindowEvent{kind, std::move(paths)});
  }

  ShellHarness h;
  TempDir dir;
};

// Every trace of the destroyed window has to go: its pending open, focus label, update window and
// waiting asker. The second window shows that the cleanup goes by label and does not clear
// everything.
TEST_F(SystemEventsTest, DestroyedWindowLeavesNothingBehind) {
  const WindowLabel gone = loaded_window();
  const WindowLabel stays = loaded_window();
  h.opener.register_open(gone, "a.docx", make_bytes(std::string_view("a")));
  h.opener.register_open(stays, "b.docx", make_bytes(std::string_view("b")));
  event(gone, Kind::focus_gained);
  {
    std::lock_guard lock(h.shell.update_mutex);
    h.shell.update_window = gone;
  }
  // Someone waits to close it; the page is silent.
  auto waiting = std::async(std::launch::async, [&] { return h.close_handshake.ask_close(gone); });
  // Running into the timeout proves that the ask is really blocked, so the answer further down can
  // be put down to the destruction.
  ASSERT_EQ(waiting.wait_for(500ms), std::future_status::timeout);

  h.destroy_window(gone);

  // Destruction answers for the silent page: the asker is released, and with true.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready) << "the asker kept waiting";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(h.windows.sorted_labels(), std::vector<WindowLabel>{stays});
  EXPECT_EQ(pending_labels(h.shell), std::vector<std::string>{stays + ":b.docx"});
  EXPECT_FALSE(h.shell.last_focused.has_value());
  EXPECT_FALSE(h.shell.update_window.has_value());
  // A window the shell never knew changes nothing, and its focus is still noted.
  h.destroy_window("w77");
  event("w77", Kind::focus_gained);
  EXPECT_EQ(h.shell.last_focused, "w77");
  // The noted label w77 has no record, so the choice falls to the only window that has one.
  EXPECT_EQ(h.windows.active_window(), stays);
}

TEST_F(SystemEventsTest, OnlyCloseRequestsCanBePrevented) {
  const WindowLabel label = loaded_window();
  for (Kind kind : {Kind::focus_gained, Kind::focus_lost, Kind::files_entered, Kind::files_over,
                    Kind::files_left, Kind::other})
    EXPECT_EQ(event(label, kind), CloseDecision::proceed);
  // The page is asked first, so the request itself does not close the window and the test destroys
  // it.
  EXPECT_EQ(event(label, Kind::close_requested), CloseDecision::prevent);
  h.destroy_window(label);
}

TEST_F(SystemEventsTest, DragStateFollowsFilesInAndOutOfTheWindow) {
  const WindowLabel label = loaded_window();
  // Loading the page may already have sent scripts, so the test counts from here.
  const auto before = h.host.scripts_of(label).size();
  event(label, Kind::files_entered);
  event(label, Kind::files_over);
  event(label, Kind::files_over);
  event(label, Kind::files_left);
  const auto scripts = h.host.scripts_of(label);
  // Four events give two scripts: entering sends true and leaving sends false, while the repeated
  // files_over events send nothing.
  ASSERT_EQ(scripts.size(), before + 2);
  EXPECT_EQ(scripts[before], drag_state_script(true));
  EXPECT_EQ(scripts[before + 1], drag_state_script(false));
}

// Of the six dropped paths only report.docx is opened. The other five share a single warning
// instead of raising one each.
TEST_F(SystemEventsTest, DroppedFilesOpenIntoTheWindowAndTheRestAreReportedOnce) {
  const WindowLabel label = loaded_window();
  write(dir / "report.docx", "docx bytes");
  write(dir / "notes.txt", "text");
  std::filesystem::create_directory(dir / "folder.docx");
#if defined(_WIN32)
  // Windows' counterpart of a pipe where a document was expected: a device's name.
  const auto pipe = dir / "nul.docx";
#else
  const auto pipe = dir / "pipe.docx";
  // Opening a pipe for reading blocks until a writer appears, and here none does, so a loader that
  // simply opened it would hang.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
#endif

  const auto started = std::chrono::steady_clock::now();
  event(label, Kind::files_entered);
  event(
      label, Kind::files_dropped,
      {path_text(dir / "report.docx"), path_text(dir / "notes.txt"), path_text(dir / "folder.docx"),
       path_text(pipe), "/dev/null", "https://example.com/a.docx"});
  // The UI thread is never held up by reading the files.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  ASSERT_TRUE(h.dialogs.wait_for_warnings(1));
  // The wait above ends with the first warning. The pause gives a wrong second one time to show up
  // before the count is checked.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(h.dialogs.mutex);
  ASSERT_EQ(h.dialogs.warnings.size(), 1u);
  EXPECT_EQ(h.dialogs.warnings[0].second, kCannotOpen);
  EXPECT_EQ(pending_labels(h.shell), std::vector<std::string>{label + ":report.docx"});
  const auto scripts = h.host.scripts_of(label);
  // No files_left follows a drop, so the drop itself has to switch the drag state off.
  EXPECT_NE(std::ranges::find(scripts, drag_state_script(false)), scripts.end());
}

// The program as a whole, for what happens before and after its setup step.
class SecondLaunchTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the page exists before setup is called but not
  // yet when application is constructed.
  SecondLaunchTest() {
    std::filesystem::create_directories(*h.folders.resource_folder() / "site");
    write(*h.folders.resource_folder() / "site" / "index.html", "<!doctype html>");
  }

  std::vector<std::string> opened_names() {
    std::vector<std::string> names;
    for (const auto& entry : pending_labels(h.shell))
      names.push_back(entry.substr(entry.find(':') + 1));
    std::ranges::sort(names);
    return names;
  }

  // h and site_root must stay above application, because its initialiser uses them and members are
  // built in declaration order.
  CoreWorld h;  // only its ports: the application assembles its own core on them
  SiteRoot site_root;
  Application application{h.ports, PageScripts{}, site_root};
  TempDir dir;
};

// Each relative path belongs to the folder passed with its own launch: third.pdf is found in sub,
// while sub/second.docx starts from dir. The flag and x.txt neither open nor cause a warning.
TEST_F(SecondLaunchTest, DocumentsOpenRelativeToTheFolderOfTheirOwnLaunch) {
  write(dir / "first.hwpx", "a");
  std::filesystem::create_directory(dir / "sub");
  write(dir / "sub" / "second.docx", "b");
  // Before the setup step the paths wait for it.
  application.on_second_launch({"/usr/bin/vantor-office", "first.hwpx"}, path_text(dir.path()));
  write(dir / "sub" / "third.pdf", "c");
  ASSERT_TRUE(
      application.setup({"/opt/vantor-office/vantor-office", "third.pdf"}, path_text(dir / "sub"))
          .has_value());
  application.on_second_launch({"vantor-office", "--flag", "sub/second.docx", "x.txt"},
                               path_text(dir.path()));

  Shell& shell = *application.shell();
  // Polls for at most 100 times 50 ms, five seconds. The lambda holds the lock just for the size
  // check, so opens can register between rounds. If time runs out, the comparison of names fails.
  for (int i = 0; i < 100 &&
                  [&] {
                    std::lock_guard lock(shell.pending_opens_mutex);
                    return shell.pending_opens.size() < 3;
                  }();
       ++i)
    std::this_thread::sleep_for(50ms);
  std::vector<std::string> names;
  for (const auto& entry : pending_labels(shell))
    names.push_back(entry.substr(entry.find(':') + 1));
  // The opens may finish in any order, so the names are sorted before comparing.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"first.hwpx", "second.docx", "third.pdf"}));
  std::lock_guard lock(h.dialogs.mutex);
  EXPECT_TRUE(h.dialogs.warnings.empty());
}

TEST_F(SecondLaunchTest, WithoutDocumentsTheActiveWindowComesForward) {
  // Before the setup step there is no window to bring forward, and nothing breaks.
  application.on_second_launch({"vantor-office"}, "/");
  ASSERT_TRUE(application.setup({"vantor-office"}).has_value());
  // Drops the focus calls made during setup, so that what is counted comes from the second launch.
  h.host.focus_calls.clear();
  // None of these arguments counts as a document: two flags, an empty string and a .txt name.
  application.on_second_launch({"vantor-office", "-x", "--new-window", "", "notes.txt"}, "/");
  h.host.pump();
  EXPECT_EQ(h.host.focus_calls, std::vector<std::string>{"main"});
}

// The names end in .docx and so pass as documents, but none exists in dir. All 300 failures must
// be gathered into one warning.
TEST_F(SecondLaunchTest, HundredsOfMissingDocumentsGiveOneMessage) {
  ASSERT_TRUE(application.setup({"vantor-office"}).has_value());
  std::vector<std::string> command_line{"vantor-office"};
  for (int i = 0; i < 300; ++i)
    command_line.push_back("missing-" + std::to_string(i) + ".docx");
  application.on_second_launch(command_line, path_text(dir.path()));
  ASSERT_TRUE(h.dialogs.wait_for_warnings(1));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(h.dialogs.mutex);
  EXPECT_EQ(h.dialogs.warnings.size(), 1u);
}

}  // namespace
}  // namespace vantor::testing
