/*
 * Checks how the shell labels, places, titles and forgets its windows, and which addresses and
 * download names it accepts. A window test works on a fresh ShellHarness: it opens windows, steers
 * the fake host's entry for a window (placement, focused, minimized) or the hand-moved clock,
 * calls h.windows, and reads the outcome back. The host's entry and the shell's WindowRecord are
 * separate, so a label can exist in one without the other, and some tests rely on that. Labels
 * follow the order of opening (main, w1, w2), so adding or removing an open changes the literal
 * labels further down. The title, navigation and download rules are plain functions checked from
 * tables.
 */
#include <gtest/gtest.h>

#include "core/app_identity.hpp"
#include "core/shell/windows.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using std::chrono::milliseconds;

// Follows a document's name in a title; with an empty name the title is the application name
// alone, without the dash.
constexpr const char* kTitleSuffix = " - 반토르 오피스";

// The tests count on the window's record being gone when this returns: they read sorted_labels or
// open the next window straight away.
void close_window(ShellHarness& h, const WindowLabel& label) {
  h.destroy_window(label);
}

// Closing w2 does not free its number, so the next window is w4. The label main is different: it
// is given again once no window holds it, and doing so uses up no number, which is why w5 directly
// follows w4.
TEST(WindowLabels, MainFirstThenNumberedWindowsNeverReused) {
  ShellHarness h;
  EXPECT_EQ(h.open_window(), "main");
  EXPECT_EQ(h.open_window(), "w1");
  EXPECT_EQ(h.open_window(), "w2");
  EXPECT_EQ(h.open_window(), "w3");

  close_window(h, "w2");
  EXPECT_EQ(h.open_window(), "w4");

  // With the main window gone, the next window takes its place.
  close_window(h, "main");
  EXPECT_EQ(h.open_window(), "main");
  EXPECT_EQ(h.open_window(), "w5");
  EXPECT_EQ(h.windows.sorted_labels(), (std::vector<WindowLabel>{"main", "w1", "w3", "w4", "w5"}));
}

// The number is taken before the host builds the window. The failed attempt used w1, so the next
// success is w2, while the list of records still holds main alone.
TEST(WindowLabels, FailedBuildLeavesNoRecordAndUsesUpItsNumber) {
  ShellHarness h;
  h.open_window();
  h.host.fail_next_build = true;
  auto failed = h.windows.create_window();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "the window could not be built");
  EXPECT_EQ(h.windows.sorted_labels(), std::vector<WindowLabel>{"main"});
  EXPECT_EQ(h.open_window(), "w2");
}

// The order matters as well as the content: the scripts arrive as compatibility, bridge, import,
// and only the first goes into all frames. A first window has no other to follow, so it gets the
// default 1440 x 900 and no position.
TEST(WindowCreation, EveryWindowGetsTheSettingsAndScriptsInOrder) {
  ShellHarness h(PageScripts{"COMPAT", "BRIDGE", "IMPORT"});
  h.open_window();
  const WindowSettings& settings = h.host.window("main")->settings;
  EXPECT_EQ(settings.label, "main");
  EXPECT_EQ(settings.title, "반토르 오피스");
  EXPECT_EQ(settings.url, kStartUrl);
  EXPECT_EQ(settings.inner_size.width, 1440);
  EXPECT_EQ(settings.inner_size.height, 900);
  EXPECT_EQ(settings.min_inner_size.width, 900);
  EXPECT_EQ(settings.min_inner_size.height, 600);
  EXPECT_FALSE(settings.position.has_value());
  // Stops the test on a wrong count, since the lines below index the vector without a bounds
  // check.
  ASSERT_EQ(settings.scripts.size(), 3u);
  EXPECT_EQ(settings.scripts[0].source, "COMPAT");
  EXPECT_EQ(settings.scripts[0].frames, InjectedScript::Frames::all);
  EXPECT_EQ(settings.scripts[1].source, "BRIDGE");
  EXPECT_EQ(settings.scripts[1].frames, InjectedScript::Frames::main_only);
  EXPECT_EQ(settings.scripts[2].source, "IMPORT");
  EXPECT_EQ(settings.scripts[2].frames, InjectedScript::Frames::main_only);
}

TEST(WindowCreation, AnEmptyImportScriptIsNotInjected) {
  ShellHarness h(PageScripts{"COMPAT", "BRIDGE", ""});
  h.open_window();
  const auto& scripts = h.host.window("main")->settings.scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1].source, "BRIDGE");
}

// One row of the placement table: the state of the window already open, and the size and position
// the next one must get. The reference is in physical pixels, the expected values in logical ones;
// they differ only where the scale is not 1.
struct CascadeCase {
  const char* what;
  WindowPlacement reference;
  LogicalSize size;
  // Empty means the settings must carry no position at all, which is not the same as a position of
  // 0, 0.
  std::optional<Point> position;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CascadeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CascadeCase& c, std::ostream* os) {
  *os << c.what;
}

class Cascade : public ::testing::TestWithParam<CascadeCase> {};

TEST_P(Cascade, NewWindowPlacementFollowsTheActiveWindow) {
  const CascadeCase& c = GetParam();
  ShellHarness h;
  h.open_window();
  // Has to be set before the second window opens, because the placement is worked out while that
  // window is being created.
  h.host.window("main")->placement = c.reference;
  EXPECT_EQ(h.open_window(), "w1");
  const WindowSettings& settings = h.host.window("w1")->settings;
  EXPECT_EQ(settings.inner_size.width, c.size.width) << c.what;
  EXPECT_EQ(settings.inner_size.height, c.size.height) << c.what;
  // Fatal on a mismatch, so that the dereferences below are reached only when both positions are
  // present.
  ASSERT_EQ(settings.position.has_value(), c.position.has_value()) << c.what;
  if (c.position) {
    EXPECT_EQ(settings.position->x, c.position->x) << c.what;
    EXPECT_EQ(settings.position->y, c.position->y) << c.what;
  }
}

// The default monitor is 1920 x 1080 at the origin; pass std::nullopt for a host that cannot tell
// which monitor the window is on.
WindowPlacement placed(Point position, LogicalSize size, double scale,
                       std::optional<Rect> monitor = Rect{0, 0, 1920, 1080}) {
  WindowPlacement p;
  p.outer_position = position;
  p.inner_size = size;
  p.scale_factor = scale;
  p.monitor = monitor;
  return p;
}

// The size differs from the default on purpose: if the flag were ignored, the new window would
// take over 1920 x 1050 instead of 1440 x 900.
WindowPlacement maximized() {
  auto p = placed({0, 0}, {1920, 1050}, 1);
  p.maximized = true;
  return p;
}

WindowPlacement fullscreen() {
  auto p = placed({0, 0}, {1920, 1080}, 1);
  p.fullscreen = true;
  return p;
}

// Same numbers as the first table row, which cascades to 130, 80, so the missing scale is the only
// reason for falling back to the defaults.
WindowPlacement without_scale() {
  auto p = placed({100, 50}, {1200, 800}, 1);
  p.scale_factor.reset();
  return p;
}

// The reference is divided by its scale, then moved by 30 both ways; if the result passes the
// monitor's right or bottom edge, the window goes 20 in from that monitor's corner. From x 700,
// 700 + 30 + 1200 = 1930 exceeds 1920 and wraps; from 690 the sum is exactly 1920 and stays. At
// scale 2, x 1500 becomes 750, and 750 + 30 + 1200 = 1980 passes the logical width of 1920. On the
// second monitor the corner is 1920 + 20 = 1940.
INSTANTIATE_TEST_SUITE_P(
    Placements, Cascade,
    ::testing::Values(
        CascadeCase{
            "30 px down and right", placed({100, 50}, {1200, 800}, 1), {1200, 800}, Point{130, 80}},
        CascadeCase{
            "past the right edge", placed({700, 50}, {1200, 800}, 1), {1200, 800}, Point{20, 20}},
        CascadeCase{
            "past the bottom edge", placed({100, 260}, {1200, 800}, 1), {1200, 800}, Point{20, 20}},
        CascadeCase{"exactly at the right edge stays",
                    placed({690, 50}, {1200, 800}, 1),
                    {1200, 800},
                    Point{720, 80}},
        CascadeCase{"second monitor's corner",
                    placed({3000, 100}, {1200, 800}, 1, Rect{1920, 0, 1920, 1080}),
                    {1200, 800},
                    Point{1940, 20}},
        CascadeCase{"unknown monitor never wraps",
                    placed({3000, 100}, {1200, 800}, 1, std::nullopt),
                    {1200, 800},
                    Point{3030, 130}},
        CascadeCase{"scale 2 in logical pixels",
                    placed({200, 100}, {2400, 1600}, 2, Rect{0, 0, 3840, 2160}),
                    {1200, 800},
                    Point{130, 80}},
        CascadeCase{"scale 2 past the right edge",
                    placed({1500, 100}, {2400, 1600}, 2, Rect{0, 0, 3840, 2160}),
                    {1200, 800},
                    Point{20, 20}},
        CascadeCase{"maximised reference", maximized(), {1440, 900}, std::nullopt},
        CascadeCase{"full-screen reference", fullscreen(), {1440, 900}, std::nullopt},
        CascadeCase{"unknown scale", without_scale(), {1440, 900}, std::nullopt}));

TEST(WindowCreation, NoPlacementFromTheHostGivesTheDefaults) {
  ShellHarness h;
  h.open_window();  // the fake reports no placement for it
  h.open_window();
  const WindowSettings& settings = h.host.window("w1")->settings;
  EXPECT_EQ(settings.inner_size.width, 1440);
  EXPECT_EQ(settings.inner_size.height, 900);
  EXPECT_FALSE(settings.position.has_value());
}

// Both windows have a usable placement, so the numbers tell which was followed: w1 gives 300 + 30
// = 330 and width 1000, main would have given 130 and 1200.
TEST(WindowCreation, CascadeFollowsTheFocusedWindowNotMain) {
  ShellHarness h;
  h.open_window();
  h.open_window();
  h.host.window("main")->placement = placed({100, 100}, {1200, 800}, 1);
  h.host.window("w1")->placement = placed({300, 100}, {1000, 700}, 1);
  h.host.focus("w1");
  h.open_window();
  const WindowSettings& settings = h.host.window("w2")->settings;
  ASSERT_TRUE(settings.position.has_value());
  EXPECT_EQ(settings.position->x, 330);
  EXPECT_EQ(settings.inner_size.width, 1000);
}

// Each step adds a stronger candidate or removes one, so the order of the steps is the order of
// precedence being checked.
TEST(ActiveWindow, FocusedThenLastFocusedThenMainThenLowestLabel) {
  ShellHarness h;
  EXPECT_EQ(h.windows.active_window(), std::nullopt);
  for (int i = 0; i < 3; ++i)
    h.open_window();  // main, w1, w2

  EXPECT_EQ(h.windows.active_window(), "main");

  // Only the shell hears of this focus; the host's own flag for w1 stays unset, so the answer
  // comes from the remembered label.
  h.windows.on_focus_gained("w1");
  EXPECT_EQ(h.windows.active_window(), "w1");

  // Now the host itself reports a focused window, which outranks the remembered w1.
  h.host.focus("w2");
  EXPECT_EQ(h.windows.active_window(), "w2");

  // Takes away both stronger candidates: the host's focus flag, and the remembered w1 together
  // with its window. That leaves main.
  h.host.window("w2")->focused = false;
  close_window(h, "w1");
  EXPECT_EQ(h.windows.active_window(), "main");
}

// Labels compare as text, not by number: w10 sorts before w2 because '1' is less than '2'.
TEST(ActiveWindow, WithoutMainTheLowestLabelInByteOrderWins) {
  ShellHarness h;
  for (int i = 0; i < 11; ++i)
    h.open_window();  // main, w1 ... w10
  for (const char* label : {"main", "w1", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}) {
    close_window(h, label);
  }
  EXPECT_EQ(h.windows.sorted_labels(), (std::vector<WindowLabel>{"w10", "w2"}));
  EXPECT_EQ(h.windows.active_window(), "w10");
}

// The remembered label is checked against the records before it is used, so a focus report for an
// unknown window cannot make it the active one.
TEST(ActiveWindow, ALastFocusedLabelWithoutRecordIsIgnored) {
  ShellHarness h;
  h.open_window();
  h.windows.on_focus_gained("w9");
  EXPECT_EQ(h.windows.active_window(), "main");
}

// The limit counts Unicode scalar values, not bytes or UTF-16 units: 가 takes three bytes in UTF-8,
// and the emoji takes four bytes and two UTF-16 units, yet 200 of either fit. In the mixed case,
// 199 letters and 가 make 200, so 나 is dropped. The suffix comes on top of the limit.
TEST(WindowTitle, NameCutAt200ScalarValues) {
  const std::string hangul_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
      s += "가";
    return s;
  }();
  const std::string emoji_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
      s += "😀";
    return s;
  }();
  struct Case {
    std::string name;
    std::string title;
  };
  const Case cases[] = {
      {"", "반토르 오피스"},
      {"a.hwp", std::string("a.hwp") + kTitleSuffix},
      {hangul_200, hangul_200 + kTitleSuffix},
      {hangul_200 + "나", hangul_200 + kTitleSuffix},
      {emoji_200 + "x", emoji_200 + kTitleSuffix},
      {std::string(199, 'a') + "가나", std::string(199, 'a') + "가" + kTitleSuffix},
      // A broken byte is shown as U+FFFD, which the toolkit can display.
      {"a\xff.hwp", std::string("a\xEF\xBF\xBD.hwp") + kTitleSuffix},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_title(c.name), c.title) << c.name;
}

TEST(WindowOperations, SetTitleAndBringToFrontActOnlyOnExistingWindows) {
  ShellHarness h;
  h.open_window();
  h.host.window("main")->minimized = true;
  h.windows.bring_to_front("main");
  EXPECT_FALSE(h.host.window("main")->minimized);
  EXPECT_TRUE(h.host.window("main")->shown);
  EXPECT_EQ(h.host.focus_calls, std::vector<std::string>{"main"});

  h.windows.set_title("main", "b.docx");
  EXPECT_EQ(h.title_of("main"), std::string("b.docx") + kTitleSuffix);
  h.windows.set_title("main", "");
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");

  // w7 was never opened. Both calls must return quietly, and the count of focus calls stays at the
  // one made for main.
  h.windows.bring_to_front("w7");
  h.windows.set_title("w7", "x.pdf");
  EXPECT_EQ(h.host.focus_calls.size(), 1u);
}

// Opens main before each test. GoogleTest builds a new fixture object per test, so marks, tokens
// and clock time do not carry over.
class DocState : public ::testing::Test {
 protected:
  void SetUp() override { h.open_window(); }

  // Writes the mark straight into the record, stamped with the present fake time, so its age is
  // exactly what the test later advances the clock by.
  void mark_recent_open(const std::string& token) {
    h.with_record("main", [&](WindowRecord& r) {
      r.recent_open = RecentOpenMark{"/docs/a.hwp", token, h.clock.steady_now()};
    });
  }
  bool has_mark() {
    return h.with_record("main", [](WindowRecord& r) { return r.recent_open.has_value(); });
  }
  std::optional<std::string> stored_token() {
    return h.with_record("main", [](WindowRecord& r) { return r.document_token; });
  }

  ShellHarness h;
  // Both tokens have the accepted form of 32 lower-case hexadecimal digits; a changed length or an
  // upper-case letter would make doc_state store none.
  const std::string token_a = std::string(32, 'a');
  const std::string token_b = "0123456789abcdef0123456789abcdef";
};

TEST_F(DocState, ShowingADocumentSetsTitleFlagAndToken) {
  h.windows.doc_state("main", true, "a.hwp", token_b);
  EXPECT_EQ(h.title_of("main"), std::string("a.hwp") + kTitleSuffix);
  EXPECT_TRUE(h.with_record("main", [](WindowRecord& r) { return r.has_document; }));
  EXPECT_EQ(stored_token(), token_b);
}

TEST_F(DocState, AnEmptyNameGivesThePlainTitle) {
  // Gives main a different title first, since a new window already has the plain one and the check
  // would pass without any change.
  h.windows.set_title("main", "old.hwp");
  h.windows.doc_state("main", true, "", token_a);
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

// The bad values are upper case, one digit short, one too long, a non-hexadecimal letter, and
// empty.
TEST_F(DocState, MalformedTokensAreStoredAsNone) {
  for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                                 std::string(31, 'a') + "g", std::string()}) {
    // Stores a valid token on each pass, so an empty result proves that the bad one replaced it
    // and did not merely leave an unset field alone.
    h.windows.doc_state("main", true, "a.hwp", token_a);
    h.windows.doc_state("main", true, "a.hwp", bad);
    EXPECT_EQ(stored_token(), std::nullopt) << bad;
  }
  h.windows.doc_state("main", true, "a.hwp", token_a);
  h.windows.doc_state("main", true, "a.hwp", std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);
}

// Another document's token leaves the mark, and so does the right token with its last letter in
// upper case. Only a report that shows a document and carries the exact token removes it.
TEST_F(DocState, OnlyTheMarksOwnTokenClearsIt) {
  mark_recent_open(token_a);
  h.windows.doc_state("main", true, "other.hwp", token_b);
  EXPECT_TRUE(has_mark());
  h.windows.doc_state("main", true, "a.hwp", token_a.substr(0, 31) + "A");
  EXPECT_TRUE(has_mark());
  h.windows.doc_state("main", false, "", token_a);  // no document: the mark stays
  EXPECT_TRUE(has_mark());
  h.windows.doc_state("main", true, "a.hwp", token_a);
  EXPECT_FALSE(has_mark());
}

// The limit is exclusive: at 14999 ms the title is kept, at 15000 ms it becomes plain. Only the
// title is held back; has_document turns false at once.
TEST_F(DocState, NoDocumentKeepsTheTitleWhileAnOpenIsUnder15sOld) {
  mark_recent_open(token_a);
  h.windows.set_title("main", "a.hwp");

  h.clock.advance(milliseconds(14999));
  h.windows.doc_state("main", false, "", std::nullopt);
  EXPECT_EQ(h.title_of("main"), std::string("a.hwp") + kTitleSuffix);
  EXPECT_FALSE(h.with_record("main", [](WindowRecord& r) { return r.has_document; }));

  h.clock.advance(milliseconds(1));
  h.windows.doc_state("main", false, "", std::nullopt);
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

TEST_F(DocState, NoDocumentWithoutMarkGivesThePlainTitle) {
  h.windows.set_title("main", "a.hwp");
  // The name passed along is ignored when no document is shown, so the title does not become a.hwp
  // again.
  h.windows.doc_state("main", false, "a.hwp", std::nullopt);
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

TEST_F(DocState, AWindowWithoutRecordIsLeftAlone) {
  // Built directly on the host, bypassing h.windows, which gives a window that exists but has no
  // record.
  h.host.build_window(WindowSettings{.label = "w5", .title = "kept"});
  h.windows.doc_state("w5", true, "a.hwp", token_a);
  EXPECT_EQ(h.title_of("w5"), "kept");
}

// A window is free when it shows no document and has no open mark younger than 15 s. An expired
// mark stops counting by age alone, without being cleared. The last report carries token_b, which
// does not match the mark, so it is the shown document that makes the window taken.
TEST_F(DocState, FreeWindowRule) {
  const auto free = [&] {
    return h.with_record("main", [&](WindowRecord& r) { return h.windows.is_free(r); });
  };
  EXPECT_TRUE(free());
  mark_recent_open(token_a);
  EXPECT_FALSE(free());
  h.clock.advance(milliseconds(15000));
  EXPECT_TRUE(free());
  h.windows.doc_state("main", true, "a.hwp", token_b);
  EXPECT_FALSE(free());
}

TEST(Navigation, OnlyTheAppOriginBlobAndAboutStay) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
#if defined(_WIN32)
    {"https://vantor.localhost/x", true},
    {"https://vantor.localhost/index.html?a=1#b", true},
    {"https://vantor.localhost", true},
    {"HTTPS://Vantor.LocalHost/x", true},       // parsers lower-case scheme and host
    {"https://vantor.localhost:443/x", false},  // any written port is refused
    {"https://vantor.localhost:8080/x", false},
    {"http://vantor.localhost/x", false},
    {"https://vantor.localhost.evil/x", false},
    {"https://vantor.localhost@evil/x", false},
    {"https://evil.vantor.localhost/x", false},
    {"vantor://localhost/x", false},
    {"https://localhost/", false},
    {"blob:https://vantor.localhost/1234", true},
#else
    {"vantor://localhost/x", true},
    {"vantor://localhost/index.html?a=1#b", true},
    {"vantor://localhost", true},
    {"VANTOR://LocalHost/x", true},  // parsers lower-case scheme and host
    {"  vantor://local\thost/x\n", true},
    {"vantor://localhost:/x", true},  // an empty port is no port
    {"vantor://localhost:8080/x", false},
    {"vantor://localhost:0/", false},
    {"vantor://other/x", false},
    {"vantor://localhost.evil/x", false},
    {"vantor://localhost@evil/x", false},
    {"vantor://evil@localhost/x", true},  // credentials are not part of the origin
    {"vantor://local%68ost/x", false},
    {"vantor:localhost/x", false},
    {"vantor:///x", false},
    {"https://vantor.localhost/index.html", false},
    {"https://localhost/", false},
    {"http://localhost/", false},
    {"blob:vantor://localhost/1234", true},
#endif
    {"file:///tmp/a.html", false},
    {"data:text/html,hi", false},
    {"javascript:alert(1)", false},
    {"BLOB:null/1", true},
    {"about:blank", true},
    {"about:srcdoc", true},
    {"aboutx:blank", false},
    {"/index.html", false},
    {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_allowed(c.url), c.allowed) << c.url;
}

// Both slash and backslash separate components on every platform, so the Windows path is checked
// in all builds. An empty last component or ".." gives the fallback name.
TEST(Downloads, ProposedNameIsTheFinalComponentOrDocument) {
  struct Case {
    const char* destination;
    const char* name;
  };
  const Case cases[] = {
      {"/home/u/Downloads/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\u\\보고서.hwp", "보고서.hwp"},
      {"/home/u/Downloads/", "document"},
      {"", "document"},
      {"/home/u/..", "document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.destination), c.name) << c.destination;
  }
}

TEST(WindowEvents, DestroyForgetsTheRecordFocusAndUpdateWindow) {
  ShellHarness h;
  h.open_window();
  h.open_window();
  h.windows.on_focus_gained("w1");
  {
    // The inner scope releases the mutex before close_window runs, because handling the
    // destruction changes update_window as well.
    std::lock_guard lock(h.shell.update_mutex);
    h.shell.update_window = "w1";
  }
  close_window(h, "w1");
  EXPECT_EQ(h.windows.sorted_labels(), std::vector<WindowLabel>{"main"});
  EXPECT_EQ(h.shell.last_focused, std::nullopt);
  EXPECT_EQ(h.shell.update_window, std::nullopt);

  // Another window's destruction leaves the focus label alone.
  h.open_window();
  h.windows.on_focus_gained("main");
  // The window opened just above is w2, since w1's number stays used after its destruction.
  close_window(h, "w2");
  EXPECT_EQ(h.shell.last_focused, "main");
}

}  // namespace
}  // namespace vantor::testing
