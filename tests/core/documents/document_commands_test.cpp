/*
 * Runs the document commands a page can call (fetching opened bytes, the two pickers, saving,
 * printing) against fake dialogs and a fake host, with real files in a temporary folder. A test
 * builds a CommandCall for one window, queues the dialog's answer, passes the call to
 * commands.run, then checks both the answer and what it left behind: pending opens, the window's
 * tokens, recorded dialog calls and files on disk. Dialog answers have to be queued before the
 * command runs. Tokens belong to a single window, so many tests open a second window to show that
 * its tokens and bytes stay apart.
 */
#include <sys/stat.h>

#include "core/documents/saving.hpp"
#include "document_world.hpp"

namespace vantor::testing {
namespace {

// The order counts: the picker tests compare this whole vector with the filter's extensions, so a
// reordered list fails as surely as a missing type.
const std::vector<std::string> kDocumentTypes = {"hwp",  "hwpx", "docx", "odt",
                                                 "xlsx", "pdf",  "pptx"};

class DocumentCommandsTest : public DocumentWorld {
 protected:
  // Only for commands expected to answer with JSON: json_of records a test failure when the answer
  // is a CommandFailure. Tests that expect such a failure call commands.run themselves.
  nlohmann::json run_json(const CommandCall& c) { return json_of(commands.run(c)); }

  // Compared as a whole object, so a match also proves that the refusal carries no further field,
  // such as a token or the counts of the multiple picker.
  nlohmann::json refusal(const char* reason) { return {{"ok", false}, {"reason", reason}}; }
};

// --- Fetching opened bytes ---------------------------------------------------------

TEST_F(DocumentCommandsTest, OpenBytesHandsTheBytesOverOnceToTheirWindow) {
  const auto main = open_window();
  const auto other = open_window();
  const auto id = opener.register_open(main, "a.docx", make_bytes("document bytes"));
  auto fetch = [&](const WindowLabel& label) {
    CommandCall c = call("shell_open_bytes", label);
    c.arguments = nlohmann::json{{"id", id}};
    return commands.run(c);
  };

  // The wrong window asks first on purpose: its failed attempt must not use up the entry, which
  // the fetch from main then confirms.
  auto from_other = fetch(other);
  ASSERT_TRUE(std::holds_alternative<CommandFailure>(from_other));
  EXPECT_EQ(std::get<CommandFailure>(from_other).text, "none");

  auto bytes = fetch(main);
  ASSERT_TRUE(std::holds_alternative<SharedBytes>(bytes));
  EXPECT_EQ(text_of(*std::get<SharedBytes>(bytes)), "document bytes");

  // The first fetch removed the entry, so its own window now gets the same "none" as a foreign
  // one; the answer does not tell the two cases apart.
  auto again = fetch(main);
  ASSERT_TRUE(std::holds_alternative<CommandFailure>(again));
  EXPECT_EQ(std::get<CommandFailure>(again).text, "none");
}

TEST_F(DocumentCommandsTest, OpenBytesForAPageOfAnotherOriginFailsAndKeepsTheBytes) {
  const auto main = open_window();
  const auto id = opener.register_open(main, "a.docx", make_bytes("x"));
  // Only the host's URL for the window changes. The call below still carries the shell's own
  // frame_url, so the refusal has to come from where the window really is.
  navigate_away(main);
  CommandCall c = call("shell_open_bytes", main);
  c.arguments = nlohmann::json{{"id", id}};

  auto answer = commands.run(c);

  ASSERT_TRUE(std::holds_alternative<CommandFailure>(answer));
  EXPECT_EQ(std::get<CommandFailure>(answer).text, "origin");
  // The origin is checked before the bytes are taken, so the entry is still there for a later
  // fetch.
  EXPECT_EQ(pending_ids_of(main).size(), 1u);
}

// --- Pickers ----------------------------------------------------------------------

TEST_F(DocumentCommandsTest, SinglePickerOpensIntoTheCallingPage) {
  const auto main = open_window();
  const auto caller = open_window();
  const auto path = document("a.docx", "picked");
  // Another window already shows the file; the caller still gets it.
  page_shows(main, opener.issue_token(*record(main).tokens, path));
  dialogs.open_answers.push_back(std::vector<std::string>{path});

  const auto answer = run_json(call("shell_pick_file", caller));

  ASSERT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["name"], "a.docx");
  const auto token = answer["token"].get<std::string>();
  // Tokens hold resolved paths. The expected path goes through resolve_path as well, or the test
  // would fail wherever the temporary folder lies behind a link.
  EXPECT_EQ(record(caller).tokens->find(token), resolve_path(files, path));
  EXPECT_EQ(text_of(**opener.take_pending_open(caller, answer["id"].get<std::uint64_t>())),
            "picked");
  // Nothing is pushed, titled or marked: the page fetches the bytes itself.
  EXPECT_TRUE(host.scripts_of(caller).empty());
  EXPECT_FALSE(record(caller).recent_open.has_value());

  ASSERT_EQ(dialogs.open_calls.size(), 1u);
  const auto& options = dialogs.open_calls[0];
  EXPECT_EQ(options.owner, caller);
  EXPECT_FALSE(options.multiple);
  ASSERT_TRUE(options.filter.has_value());
  EXPECT_EQ(options.filter->name, "문서");
  EXPECT_EQ(options.filter->extensions, kDocumentTypes);
}

TEST_F(DocumentCommandsTest, SinglePickerRefusals) {
  const auto main = open_window();
  // A folder with a supported extension gets past the type check, so its refusal comes from the
  // attempt to read it.
  std::filesystem::create_directory(dir / "folder.docx");
  struct Case {
    std::optional<std::vector<std::string>> chosen;
    const char* reason;
  };
  // Choosing nothing and closing the dialog count as the same cancellation. A folder, a missing
  // file and an oversized one all become "unreadable" here, although read_document has separate
  // words for the first and the last.
  const std::vector<Case> cases = {
      {std::nullopt, "cancelled"},
      {std::vector<std::string>{}, "cancelled"},
      {std::vector<std::string>{document("report.txt")}, "unsupported"},
      {std::vector<std::string>{path_text(dir / "folder.docx")}, "unreadable"},
      {std::vector<std::string>{path_text(dir / "missing.pdf")}, "unreadable"},
      {std::vector<std::string>{sparse_file("huge.docx", 2 * kDocumentSizeLimit)}, "unreadable"},
  };
  for (const Case& c : cases) {
    dialogs.open_answers.push_back(c.chosen);
    EXPECT_EQ(run_json(call("shell_pick_file", main)), refusal(c.reason)) << c.reason;
  }
  // Checked once after the loop, since the cases share one shell: a pending open left by any of
  // them would still be listed here.
  EXPECT_TRUE(shell.pending_opens.empty());
  EXPECT_TRUE(host.built_labels() == std::vector<std::string>{main});
}

TEST_F(DocumentCommandsTest, MultiplePickerOpensEachSupportedFileInAWindow) {
  const auto main = open_window();
  dialogs.open_answers.push_back(
      std::vector<std::string>{document("a.docx"), document("b.txt"), document("c.pdf")});

  const auto answer = run_json(call("shell_pick_files", main));

  // Three files were chosen, but b.txt appears in no count: unsupported types are dropped before
  // opening and are not failures. That leaves opened 2 and failed 0.
  EXPECT_EQ(
      answer,
      (nlohmann::json{{"ok", true}, {"reason", ""}, {"opened", 2}, {"focused", 0}, {"failed", 0}}));
  // The calling window, which shows no document yet, takes the first file; the next one gets a new
  // window, "w1".
  EXPECT_EQ(pending_name(pending_ids_of(main).at(0)), "a.docx");
  EXPECT_EQ(pending_name(pending_ids_of("w1").at(0)), "c.pdf");
  ASSERT_EQ(dialogs.open_calls.size(), 1u);
  EXPECT_TRUE(dialogs.open_calls[0].multiple);
  EXPECT_EQ(dialogs.open_calls[0].filter->extensions, kDocumentTypes);
}

TEST_F(DocumentCommandsTest, MultiplePickerBringsForwardAWindowShowingTheFile) {
  const auto main = open_window();
  const auto caller = open_window();
  const auto path = document("a.docx");
  page_shows(main, opener.issue_token(*record(main).tokens, path));
  dialogs.open_answers.push_back(std::vector<std::string>{path});

  // Bringing a window forward counts as success, so ok is true with opened at 0. The single picker
  // differs: there the caller gets the file even when another window shows it.
  EXPECT_EQ(
      run_json(call("shell_pick_files", caller)),
      (nlohmann::json{{"ok", true}, {"reason", ""}, {"opened", 0}, {"focused", 1}, {"failed", 0}}));
  EXPECT_EQ(host.focus_calls, std::vector<std::string>{main});
}

TEST_F(DocumentCommandsTest, MultiplePickerReportsFailuresOnlyInItsAnswer) {
  const auto main = open_window();
  dialogs.open_answers.push_back(
      std::vector<std::string>{path_text(dir / "gone.docx"), path_text(dir / "gone.hwp")});

  // Both names have supported types, so they pass the filter and fail only when read. With nothing
  // opened or focused, ok turns false, yet the counts still come along, unlike in a plain refusal.
  EXPECT_EQ(
      run_json(call("shell_pick_files", main)),
      (nlohmann::json{
          {"ok", false}, {"reason", "unreadable"}, {"opened", 0}, {"focused", 0}, {"failed", 2}}));

  // A loud run afterwards is the yardstick: only its box may appear.
  opener.open_paths({path_text(dir / "gone.pdf")}, std::nullopt, false);
  // Warnings can arrive late, so an empty list right after the picker would prove little. Waiting
  // for the box about gone.pdf gives a fixed point at which to count them.
  ASSERT_TRUE(dialogs.wait_for_warnings(1));
  std::lock_guard lock(dialogs.mutex);
  EXPECT_EQ(dialogs.warnings.size(), 1u);
}

TEST_F(DocumentCommandsTest, MultiplePickerRefusals) {
  const auto main = open_window();
  dialogs.open_answers.push_back(std::nullopt);
  EXPECT_EQ(run_json(call("shell_pick_files", main)), refusal("cancelled"));

  // Neither file has a supported type ("b" has no extension at all), so nothing is left to open
  // and the answer is a refusal without counts.
  dialogs.open_answers.push_back(std::vector<std::string>{document("a.txt"), document("b")});
  EXPECT_EQ(run_json(call("shell_pick_files", main)), refusal("unsupported"));
  EXPECT_TRUE(shell.pending_opens.empty());
}

TEST_F(DocumentCommandsTest, PickersRefuseOtherOriginsBeforeShowingAnything) {
  const auto main = open_window();
  navigate_away(main);
  EXPECT_EQ(run_json(call("shell_pick_file", main)), refusal("sender"));
  EXPECT_EQ(run_json(call("shell_pick_files", main)), refusal("sender"));
  // No dialog answer was queued, and none is needed: the sender is checked before a dialog is
  // shown.
  EXPECT_TRUE(dialogs.open_calls.empty());
}

// --- Saving -----------------------------------------------------------------------

class SaveTest : public DocumentCommandsTest {
 protected:
  // Runs before each test, so every one starts with b.docx holding "old" and a token for it in
  // main's table only. The second window serves the cases where a token belongs to someone else.
  void SetUp() override {
    main = open_window();
    other = open_window();
    target = document("b.docx", "old");
    token = opener.issue_token(*record(main).tokens, target);
  }

  // The token chooses the file to write; x_name only has to agree with it in type. The defaults
  // make a save that succeeds, so a test changes just the part it is about.
  CommandCall save_file(SharedBytes body, const std::string& header_token,
                        const std::string& x_name = "b.docx") {
    return save_call("shell_save_file", main, std::move(body),
                     {{"x-token", header_token}, {"x-name", x_name}});
  }

  // The x-copy-only header is left out entirely unless a copy is wanted. Without it the page's
  // token moves to the chosen file; with it the token stays where it was.
  CommandCall save_as(SharedBytes body, const std::string& header_token, const std::string& x_name,
                      bool copy = false) {
    std::map<std::string, std::string> headers = {{"x-token", header_token}, {"x-name", x_name}};
    if (copy)
      headers["x-copy-only"] = "1";
    return save_call("shell_save_as", main, std::move(body), std::move(headers));
  }

  // Fits plain saves and copies, whose answers carry no token. A save-as that moves the page to
  // another file also returns a token and is compared separately.
  nlohmann::json saved(const char* name) { return {{"ok", true}, {"name", name}}; }

  WindowLabel main;
  WindowLabel other;
  std::string target;
  std::string token;
};

TEST_F(SaveTest, SaveFileAnswers) {
  // Valid for the very same file, but issued to the other window: its refusal below shows that the
  // lookup goes by window and not by file.
  const std::string other_token = opener.issue_token(*record(other).tokens, target);
  std::string upper_token = token;
  std::ranges::transform(upper_token, upper_token.begin(), ::toupper);
  const auto body = make_bytes("new");

  struct Case {
    const char* what;
    CommandCall call;
    nlohmann::json answer;
  };
  // Built now but run last, because navigate_away leaves main on a foreign page and would disturb
  // the cases in between.
  CommandCall from_elsewhere = save_file(body, token);
  CommandCall as_json = save_file(body, token);
  // Without a raw body, the bytes arrive as a JSON array in the arguments. Such a call is refused
  // as "bridge" even though its token and name are good.
  as_json.raw_body = nullptr;
  as_json.arguments = nlohmann::json{{"bytes", {1, 2, 3}}};
  // Each case spoils one thing in an otherwise good save, so the reason points at that thing.
  // HugeBytes fails the test if it is read, so the limit has to be judged from size() alone.
  const std::vector<Case> refused = {
      {"json body", as_json, refusal("bridge")},
      {"short token", save_file(body, token.substr(1)), refusal("unknown-token")},
      {"upper-case token", save_file(body, upper_token), refusal("unknown-token")},
      {"other window's token", save_file(body, other_token), refusal("unknown-token")},
      {"no token", save_file(body, ""), refusal("unknown-token")},
      {"empty body", save_file(make_bytes(""), token), refusal("empty")},
      {"above the limit", save_file(std::make_shared<HugeBytes>(kDocumentSizeLimit + 1), token),
       refusal("too-large")},
      {"other type", save_file(body, token, "a.pdf"), refusal("ext-mismatch")},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(run_json(c.call), c.answer) << c.what;
    // The disk is checked after each case, as a refusal in the answer would not by itself prove
    // that the file was left alone.
    EXPECT_EQ(read_file(target), "old") << c.what;
  }

  navigate_away(main);
  EXPECT_EQ(run_json(from_elsewhere), refusal("sender"));
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(SaveTest, SaveFileWritesOverTheTokensFileWhateverCaseThePageUses) {
  EXPECT_EQ(run_json(save_file(make_bytes("new content"), token, "folder/b.DOCX")),
            saved("b.docx"));
  EXPECT_EQ(read_file(target), "new content");
  // Nothing but the document may remain in the folder, so a temporary file left by the save would
  // show up here.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, target)) << "the token stays";
}

TEST_F(SaveTest, SaveFileRecreatesADeletedTarget) {
  // A token stands for a path and not for an open file, so deleting b.docx does not void it, and
  // the next save creates the file anew.
  std::filesystem::remove(target);
  EXPECT_EQ(run_json(save_file(make_bytes("again"), token)), saved("b.docx"));
  EXPECT_EQ(read_file(target), "again");
}

TEST_F(SaveTest, SaveFileKeepsAReadOnlyTarget) {
  // Checked on the permission bits, so it holds for the superuser too.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  // On POSIX, renaming a file over a read-only one needs rights on the folder only. A save that
  // swaps in a finished file must therefore look at the target's own permission bits.
  EXPECT_EQ(run_json(save_file(make_bytes("new"), token)), refusal("EACCES"));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
}

TEST_F(SaveTest, SaveAsRefusesEmptyBodiesWithoutADialog) {
  EXPECT_EQ(run_json(save_as(make_bytes(""), token, "b.docx")), refusal("empty"));
  navigate_away(main);
  EXPECT_EQ(run_json(save_as(make_bytes("x"), token, "b.docx")), refusal("sender"));
  // Covers both refusals above: an empty body and a foreign page are turned down before the user
  // is asked for a place.
  EXPECT_TRUE(dialogs.save_calls.empty());
}

TEST_F(SaveTest, SaveAsChecksTheSizeAfterTheChoice) {
  dialogs.save_answers.push_back(path_text(dir / "c.docx"));
  // Unlike an empty body, one above the limit is refused only after the user has chosen. The
  // chosen path must still not come into being, not even as an empty file.
  EXPECT_EQ(run_json(save_as(std::make_shared<HugeBytes>(kDocumentSizeLimit + 1), token, "b.docx")),
            refusal("too-large"));
  EXPECT_EQ(dialogs.save_calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.docx"));
}

TEST_F(SaveTest, CancelledSaveAsWritesNothing) {
  dialogs.save_answers.push_back(std::nullopt);
  EXPECT_EQ(run_json(save_as(make_bytes("x"), token, "b.docx")), refusal("cancelled"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
}

TEST_F(SaveTest, SaveDialogProposesASafeNameWithItsTypeAsFilter) {
  struct Case {
    std::string x_name;
    std::string file_name;
    std::optional<FileFilter> filter;
  };
  // The name is decoded first, then cut to its last component, then cleaned: "a%3Ab%3F.docx"
  // becomes "a:b?.docx" and then "a_b_.docx", while "dir%2Fx.pdf" loses its folder only because
  // the slash is decoded before the cut. The file name keeps its letter case, but the filter's
  // extension is lower case. With no extension there is no filter.
  const std::vector<Case> cases = {
      // As the page sends them: percent-encoded.
      {"a%3Ab%3F.docx", "a_b_.docx", FileFilter{"DOCX", {"docx"}}},
      {"", "document", std::nullopt},
      {"%EB%B3%B4%EA%B3%A0%EC%84%9C.Docx", "보고서.Docx", FileFilter{"DOCX", {"docx"}}},
      {"dir%2Fx.pdf", "x.pdf", FileFilter{"PDF", {"pdf"}}},
  };
  for (const Case& c : cases) {
    // Every round is cancelled, so nothing is written, and the answer is ignored because only the
    // options passed to the dialog matter.
    dialogs.save_answers.push_back(std::nullopt);
    run_json(save_as(make_bytes("x"), token, c.x_name));
    const SaveDialogOptions options = dialogs.save_calls.back();
    EXPECT_EQ(options.title, "다른 이름으로 저장");
    EXPECT_EQ(options.owner, main);
    EXPECT_EQ(options.file_name, c.file_name) << c.x_name;
    EXPECT_EQ(options.filter.has_value(), c.filter.has_value()) << c.x_name;
    // A mismatch in presence has already been reported by the check above, which does not stop the
    // test; this guard keeps an empty optional from being dereferenced.
    if (options.filter && c.filter) {
      EXPECT_EQ(options.filter->name, c.filter->name);
      EXPECT_EQ(options.filter->extensions, c.filter->extensions);
    }
  }
}

TEST_F(SaveTest, SaveDialogStartsBesideTheDocumentElseInDocuments) {
  // All three dialogs are cancelled, so no save moves the token or writes a file between the
  // calls.
  dialogs.save_answers = {std::nullopt, std::nullopt, std::nullopt};
  run_json(save_as(make_bytes("x"), token, "b.docx"));
  run_json(save_as(make_bytes("x"), "", "b.docx"));
  run_json(save_as(make_bytes("x"), opener.issue_token(*record(other).tokens, target), "b.docx"));

  ASSERT_EQ(dialogs.save_calls.size(), 3u);
  EXPECT_EQ(dialogs.save_calls[0].start_folder, path_text(resolve_path(files, dir.path())));
  EXPECT_EQ(dialogs.save_calls[1].start_folder, path_text(*folders.documents_folder()));
  EXPECT_EQ(dialogs.save_calls[2].start_folder, path_text(*folders.documents_folder()))
      << "a token of another window names nothing here";
}

TEST_F(SaveTest, SaveAsMovesThePagesTokenToTheNewFile) {
  const auto chosen = dir / "c.docx";
  dialogs.save_answers.push_back(path_text(chosen));

  // The page gets back the token it sent: the string stays the same, and only the path behind it
  // changes.
  EXPECT_EQ(run_json(save_as(make_bytes("as c"), token, "b.docx")),
            (nlohmann::json{{"ok", true}, {"name", "c.docx"}, {"token", token}}));
  EXPECT_EQ(read_file(chosen), "as c");

  // The next plain save goes to the new file; the old one is left alone.
  EXPECT_EQ(run_json(save_file(make_bytes("c again"), token, "c.docx")), saved("c.docx"));
  EXPECT_EQ(read_file(chosen), "c again");
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(SaveTest, SaveAsWithoutAKnownTokenIssuesANewOne) {
  // Has the form of a token but was not issued to this window, so it passes is_document_token and
  // fails only at the lookup.
  const std::string unknown(32, 'a');
  for (const std::string& given : {std::string(), unknown}) {
    // Named after the length of the token, giving new0.docx and new32.docx, so the second round
    // does not write over the first.
    const auto chosen = dir / ("new" + std::to_string(given.size()) + ".docx");
    dialogs.save_answers.push_back(path_text(chosen));

    const auto answer = run_json(save_as(make_bytes("fresh"), given, "x.docx"));

    ASSERT_EQ(answer["ok"], true);
    const auto issued = answer["token"].get<std::string>();
    EXPECT_TRUE(is_document_token(issued));
    EXPECT_NE(issued, given);
    EXPECT_EQ(record(main).tokens->find(issued), resolve_path(files, chosen));
  }
  // Issuing new tokens leaves the existing one on its old file.
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, target));
}

TEST_F(SaveTest, SaveAsOntoALinkWritesTheFileItPointsAt) {
#if defined(_WIN32)
  GTEST_SKIP() << "this standard library makes no links on Windows";
#endif
  const auto real = dir / "real.docx";
  write_file(real, "real old");
  const auto link = dir / "link.docx";
  // A relative link target is looked up from the link's own folder, so this works whatever the
  // current directory is.
  std::filesystem::create_symlink("real.docx", link);
  dialogs.save_answers.push_back(path_text(link));

  const auto answer = run_json(save_as(make_bytes("through the link"), token, "b.docx"));

  EXPECT_EQ(answer, (nlohmann::json{{"ok", true}, {"name", "link.docx"}, {"token", token}}));
  // Replacing the chosen path itself would turn the link into a plain file and leave real.docx
  // old. The answer names the link the user picked, while the token holds the file behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "through the link");
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, real));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.docx", "link.docx", "real.docx"}));
}

TEST_F(SaveTest, CopyNeverReplacesAFile) {
  dialogs.save_answers.push_back(target);
  // The copy mode refuses even a path the dialog has returned. Its word is "already-exists" and
  // not the "EEXIST" that reason_for gives for an existing file.
  EXPECT_EQ(run_json(save_as(make_bytes("copy"), token, "b.docx", true)),
            refusal("already-exists"));
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(SaveTest, CopyLeavesThePageOnItsFile) {
  const auto copy = dir / "copy.docx";
  dialogs.save_answers.push_back(path_text(copy));

  // A copy's answer has no token, as the page goes on working with b.docx.
  EXPECT_EQ(run_json(save_as(make_bytes("copied"), token, "b.docx", true)), saved("copy.docx"));
  EXPECT_EQ(read_file(copy), "copied");
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, target));
}

TEST_F(SaveTest, SaveIntoAMissingFolderAnswersTheSystemsWord) {
  // One answer for each mode. The missing folder is not created, and the error comes back as the
  // same word whether or not the save is a copy.
  dialogs.save_answers = {path_text(dir / "no" / "c.docx"), path_text(dir / "no" / "d.docx")};
  EXPECT_EQ(run_json(save_as(make_bytes("x"), token, "b.docx")), refusal("ENOENT"));
  EXPECT_EQ(run_json(save_as(make_bytes("x"), token, "b.docx", true)), refusal("ENOENT"));
}

TEST_F(SaveTest, BodyWrittenByThePageLandsInTheFile) {
  const auto copy = dir / "copy.docx";
  dialogs.save_answers.push_back(path_text(copy));

  // The announced size equals the length of the text: 9 for "from page", 4 for "copy".
  // WrittenElsewhere fails the test if view() is called, so both saves have to go through
  // write_into.
  EXPECT_EQ(run_json(save_file(std::make_shared<WrittenElsewhere>(9, "from page"), token)),
            saved("b.docx"));
  EXPECT_EQ(run_json(save_as(std::make_shared<WrittenElsewhere>(4, "copy"), token, "b.docx", true)),
            saved("copy.docx"));

  EXPECT_EQ(read_file(target), "from page");
  EXPECT_EQ(read_file(copy), "copy");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.docx", "copy.docx"}));
}

// The page's process may die, or its page go away, half way through writing its bytes.
TEST_F(SaveTest, WriterThatGivesUpMidWayLeavesTheTargetAndNoPartialFile) {
  const auto gone = std::make_error_code(std::errc::io_error);
  const auto copy = dir / "copy.docx";
  const auto elsewhere = dir / "elsewhere.docx";
  // Two answers are enough for three saves, since the plain save shows no dialog.
  dialogs.save_answers = {path_text(copy), path_text(elsewhere)};
  // Announces 8 bytes, writes the 4 of "half" and then reports an error, so part of the content
  // has really reached the output file when the save fails.
  auto half = [&] { return std::make_shared<WrittenElsewhere>(8, "half", gone); };

  EXPECT_EQ(run_json(save_file(half(), token)), refusal("write-failed"));
  EXPECT_EQ(run_json(save_as(half(), token, "b.docx", true)), refusal("write-failed"));
  EXPECT_EQ(run_json(save_as(half(), token, "b.docx")), refusal("write-failed"));

  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.docx"});
  // The token may move only once the write has succeeded; otherwise the page would be tied to
  // elsewhere.docx, which was never finished.
  EXPECT_EQ(record(main).tokens->find(token), resolve_path(files, target));
}

TEST_F(SaveTest, RefusedSaveNeverAsksThePageForItsBytes) {
  const auto body = std::make_shared<WrittenElsewhere>(3, "new");
  // The first pair spells out its type because a bare braced pair gives the compiler nothing to
  // deduce the list's element type from.
  for (const auto& [header_token, name] :
       {std::pair<std::string, std::string>{"", "b.docx"}, {token, "b.pdf"}}) {
    EXPECT_EQ(run_json(save_file(body, header_token, name))["ok"], false);
  }
  ::chmod(target.c_str(), 0444);
  EXPECT_EQ(run_json(save_file(body, token)), refusal("EACCES"));
  // One body is shared by all three refusals, so this single counter shows that the token, the
  // type and the target's permissions are each checked before write_into is called.
  EXPECT_EQ(body->writes, 0);
}

// --- Printing ---------------------------------------------------------------------

TEST_F(DocumentCommandsTest, PrintHandsTheRequestToTheWebView) {
  const auto main = open_window();
  EXPECT_EQ(run_json(call("shell_print", main)), (nlohmann::json{{"ok", true}, {"reason", ""}}));
  EXPECT_EQ(host.window(main)->print_requests, 1);
}

TEST_F(DocumentCommandsTest, PrintRefusals) {
  const auto main = open_window();
  host.refuse_print = true;
  // A web view that cannot print gives a CommandFailure with a message, so run_json would not do
  // here; a foreign page gets an ordinary JSON refusal instead.
  auto refused = commands.run(call("shell_print", main));
  ASSERT_TRUE(std::holds_alternative<CommandFailure>(refused));
  EXPECT_EQ(std::get<CommandFailure>(refused).text, "printing is not available");

  // Cleared so that the next refusal can come only from the page's origin.
  host.refuse_print = false;
  navigate_away(main);
  EXPECT_EQ(run_json(call("shell_print", main)), refusal("origin"));
  EXPECT_EQ(host.window(main)->print_requests, 0);
}

}  // namespace
}  // namespace vantor::testing
