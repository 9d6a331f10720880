/*
 * Checks the hand-over of an exported data folder to the new program: the rules for the manifest
 * and body names, the offer at start-up, the three commands the page calls, and the documents held
 * back meanwhile. Tests of the whole path write an export, call start(), open a window, take the
 * manifest, read bodies and report with done(). Taking the manifest is what makes a window the
 * owner, so manifest() has to come before blob(). The state file carries the attempt count and the
 * result from one start to the next, while shell.migration.pending holds the offer of the current
 * run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/app_identity.hpp"
#include "core/migrate/export_check.hpp"
#include "document_world.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json valid_manifest() {
  return json{{"format", "vantor-office-migration"},
              {"version", 1},
              {"electronVersion", "1.8.2"},
              {"recent", json::array({json{{"item", {{"id", "r1"}}}, {"blob", "r1.bin"}}})},
              {"drafts", json::array({json{{"meta", {{"id", "d1"}}}, {"blob", "d1.bin"}}})},
              {"settings", json{{"vantor-office.theme", "dark"}}},
              {"extra", "passed on unchanged"}};
}

// Makes a list of any length for the count limits. The key is "item" for recent entries and "meta"
// for drafts: entries(2, "meta", true) gives ids "0" and "1" with the bodies b0.bin and b1.bin.
json entries(std::size_t count, const char* key, bool with_blob) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // The JSON library turns a braced list of pairs into an object when the first part of each
    // pair is a string, so this is {"item": {"id": "0"}} and not nested arrays.
    json entry{{key, {{"id", std::to_string(i)}}}};
    if (with_blob)
      entry["blob"] = "b" + std::to_string(i) + ".bin";
    list.push_back(entry);
  }
  return list;
}

// The limit counts the whole name, ending included: 60 letters plus the four bytes of ".bin" make
// 64 and pass, one letter more fails. A bare ".bin" passes, yet two dots in a row are refused
// anywhere, even where no separator makes them a parent folder.
TEST(BlobName, OnlyPlainNamesEndingInBinInsideTheBlobsFolder) {
  // The last name needs its explicit length of 6, because a string built from the literal alone
  // would end at the zero byte and test "a" instead.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.bin", true},
      {".bin", true},
      {"Draft_1-2.x.bin", true},
      {std::string(60, 'a') + ".bin", true},   // 64 bytes
      {std::string(61, 'a') + ".bin", false},  // 65 bytes
      {"bin", false},
      {"", false},
      {"x..y.bin", false},
      {"...bin", false},
      {"a b.bin", false},
      {"a.BIN", false},
      {"a.bin.txt", false},
      {"../a.bin", false},
      {"a/b.bin", false},
      {"a\\b.bin", false},
      {"\xc3\xa9.bin", false},
      {std::string("a\0.bin", 6), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_blob_name(c.name), c.valid) << c.name;
}

// "version" must be the integer 1. The row with 1.0 matters because the JSON library compares
// numbers across types and finds 1.0 equal to 1, so a check by value alone would let it through. A
// recent entry may lack its body, a draft may not.
TEST(Manifest, RulesOfTheExport) {
  using Change = std::function<void(json&)>;
  const struct {
    const char* what;
    Change change;
    bool valid;
  } cases[] = {
      {"as written", [](json&) {}, true},
      {"64 recent", [](json& m) { m["recent"] = entries(64, "item", true); }, true},
      {"65 recent", [](json& m) { m["recent"] = entries(65, "item", true); }, false},
      {"2000 drafts", [](json& m) { m["drafts"] = entries(2000, "meta", true); }, true},
      {"2001 drafts", [](json& m) { m["drafts"] = entries(2001, "meta", true); }, false},
      {"version 1.0", [](json& m) { m["version"] = 1.0; }, false},
      {"version 2", [](json& m) { m["version"] = 2; }, false},
      {"version text", [](json& m) { m["version"] = "1"; }, false},
      {"no version", [](json& m) { m.erase("version"); }, false},
      {"other format", [](json& m) { m["format"] = "vantor-office-migration "; }, false},
      {"recent blob null", [](json& m) { m["recent"][0]["blob"] = nullptr; }, true},
      {"recent blob absent", [](json& m) { m["recent"][0].erase("blob"); }, true},
      {"recent blob bad name", [](json& m) { m["recent"][0]["blob"] = "../x.bin"; }, false},
      {"recent blob number", [](json& m) { m["recent"][0]["blob"] = 5; }, false},
      {"recent item not object", [](json& m) { m["recent"][0]["item"] = "r1"; }, false},
      {"recent entry not object", [](json& m) { m["recent"][0] = 1; }, false},
      {"draft without blob", [](json& m) { m["drafts"][0].erase("blob"); }, false},
      {"draft blob null", [](json& m) { m["drafts"][0]["blob"] = nullptr; }, false},
      {"draft without meta", [](json& m) { m["drafts"][0].erase("meta"); }, false},
      {"no drafts", [](json& m) { m.erase("drafts"); }, false},
      {"recent an object", [](json& m) { m["recent"] = json::object(); }, false},
      {"settings an array", [](json& m) { m["settings"] = json::array(); }, false},
      {"no settings", [](json& m) { m.erase("settings"); }, false},
      {"version number instead", [](json& m) { m["electronVersion"] = 3; }, true},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each row keeps the changes from adding up, so a refusal can only come
    // from the change in that row.
    json manifest = valid_manifest();
    c.change(manifest);
    EXPECT_EQ(check_manifest(manifest).has_value(), c.valid) << c.what;
  }
  // The top level has to be an object too; an empty array is refused, not read as a manifest
  // without keys.
  EXPECT_FALSE(check_manifest(json::array()).has_value());
}

// The result has two layers: the outer one says whether the manifest is valid, the inner one holds
// the version, if there is one.
TEST(Manifest, PreviousVersionIsCutTo32Characters) {
  json manifest = valid_manifest();
  EXPECT_EQ(check_manifest(manifest).value(), "1.8.2");
  // This is 33 characters but 39 bytes, as each Korean syllable takes three bytes in UTF-8.
  // Cutting after 32 characters keeps two syllables, 36 bytes in all; cutting after 32 bytes would
  // split the first syllable and leave invalid text.
  manifest["electronVersion"] = std::string(30, '1') + "가나다";
  EXPECT_EQ(check_manifest(manifest).value(), std::string(30, '1') + "가나");
  // An absent version and a null one both leave the manifest valid, with nothing in the inner
  // layer.
  manifest.erase("electronVersion");
  EXPECT_EQ(check_manifest(manifest).value(), std::nullopt);
  manifest["electronVersion"] = nullptr;
  EXPECT_EQ(check_manifest(manifest).value(), std::nullopt);
}

// The export folder and state file of a test user.
class MigrationWorld : public DocumentWorld {
 protected:
  // Success is recorded at once here; one test below waits as the program does.
  MigrationWorld() { page_commands.migration.settle_storage_for(std::chrono::milliseconds(0)); }

  fs::path export_folder() { return export_folder_in(*folders.roaming_folder()); }
  fs::path blobs() { return export_folder() / "blobs"; }
  fs::path state_path() { return *folders.app_data_folder() / "migration-state.json"; }

  // Creates the blobs folder even when no bodies are given, so a test can add special files to it
  // afterwards. Files from an earlier call stay unless the test removes them.
  void write_export(const std::string& manifest_text,
                    const std::map<std::string, std::string>& bodies = {}) {
    fs::create_directories(blobs());
    write_file(export_folder() / "manifest.json", manifest_text);
    for (const auto& [name, body] : bodies)
      write_file(blobs() / name, body);
  }

  void write_state(const std::string& text) {
    fs::create_directories(state_path().parent_path());
    write_file(state_path(), text);
  }

  // Start-up as the setup step runs it.
  void start() { shell.migration.pending = check_migration(folders, files); }

  // Runs the command directly and returns its answer, with no dispatch in between. "main" is the
  // label of the first window a test opens, and the next one is "w1".
  CommandAnswer run(const std::string& name, json arguments, const WindowLabel& label = "main") {
    CommandCall c = call(name, label);
    c.arguments = std::move(arguments);
    return commands.run(c);
  }
  // Gives the answer as short text: "bytes:" and the length for a body, "failure:" and the reason
  // otherwise.
  std::string blob(const std::string& name, const WindowLabel& label = "main") {
    return describe(run("shell_migration_blob", {{"name", name}}, label));
  }
  // Asking has a side effect: the first window to ask becomes the owner. The answer is a JSON
  // string holding the manifest's text, or null when there is nothing for this window.
  json manifest(const WindowLabel& label = "main") {
    return json_of(run("shell_migration_manifest", json::object(), label));
  }
  // The answer is null even when the caller is not the owner and the report is ignored, so a test
  // has to look at the state or the folders to see what it did.
  void done(bool ok, const WindowLabel& label = "main") {
    EXPECT_EQ(describe(run("shell_migration_done", {{"ok", ok}}, label)), "json:null");
  }
};

// The count goes up when the export is offered, not when the import ends, so a run that dies
// midway still uses up one of the three attempts.
TEST_F(MigrationWorld, StartUpCountsOffersAndStopsAfterThree) {
  // The indented form shows that the text is passed on as it was read: parsing and writing it
  // again would lose the line breaks and fail the comparison below.
  const std::string manifest_text = valid_manifest().dump(2);
  // A count that is not a non-negative integer (-5, 2.0, "2") starts again from zero and is
  // written as 1, as is a file that holds no JSON object. Only a literal true under "done" ends
  // the offers, so "done": 1 does not. Other keys survive, and the library writes them in sorted
  // order.
  const struct {
    std::optional<std::string> state_before;
    bool pending;
    std::optional<std::string> state_after;  // nothing: the file is as it was
  } cases[] = {
      {std::nullopt, true, "{\"attempts\":1}\n"},
      {"{\"attempts\":1}", true, "{\"attempts\":2}\n"},
      {"{\"attempts\":2,\"zeta\":[1],\"alpha\":\"kept\"}", true,
       "{\"alpha\":\"kept\",\"attempts\":3,\"zeta\":[1]}\n"},
      {"{\"attempts\":3}", false, std::nullopt},
      {"{\"attempts\":40}", false, std::nullopt},
      {"{\"done\":true,\"attempts\":1}", false, std::nullopt},
      {"{\"done\":1}", true, "{\"attempts\":1,\"done\":1}\n"},
      {"{\"attempts\":-5}", true, "{\"attempts\":1}\n"},
      {"{\"attempts\":2.0}", true, "{\"attempts\":1}\n"},
      {"{\"attempts\":\"2\"}", true, "{\"attempts\":1}\n"},
      {"not json", true, "{\"attempts\":1}\n"},
      {"[3]", true, "{\"attempts\":1}\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(*folders.app_data_folder());
    if (c.state_before)
      write_state(*c.state_before);
    write_export(manifest_text);
    start();
    // ASSERT and not EXPECT, since the block below reads through the optional and must not run
    // when it is empty.
    ASSERT_EQ(shell.migration.pending.has_value(), c.pending) << c.state_before.value_or("-");
    if (c.pending) {
      EXPECT_EQ(shell.migration.pending->manifest_text, manifest_text);
      EXPECT_EQ(shell.migration.pending->previous_version, "1.8.2");
      EXPECT_EQ(shell.migration.pending->export_folder, export_folder());
    }
    EXPECT_EQ(read_file(state_path()), c.state_after ? *c.state_after : c.state_before.value_or(""))
        << c.state_before.value_or("-");
  }
}

// Each export here must be turned down without raising the count, so that a broken export does not
// use up the attempts of a later good one.
TEST_F(MigrationWorld, BadOrMissingExportIsNotAnAttempt) {
  // The nested brackets add up to 8,000,000 bytes, below the limit of 8,388,608, so the size check
  // does not stop them and the reader has to cope with the depth itself.
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
    {"no export", [] {}},
    {"manifest is a folder", [&] { fs::create_directories(export_folder() / "manifest.json"); }},
#if !defined(_WIN32)
    {"manifest is a pipe",
     [&] {
       // Opening a pipe for reading normally blocks until someone writes to it, so a plain open
       // would hang start-up here.
       fs::create_directories(export_folder());
       ASSERT_EQ(::mkfifo((export_folder() / "manifest.json").c_str(), 0600), 0);
     }},
    {"manifest is a link to a device",
     [&] {
       // The device behind this link delivers zeros without end, so reading until the end of the
       // file would not finish.
       fs::create_directories(export_folder());
       fs::create_symlink("/dev/zero", export_folder() / "manifest.json");
     }},
#endif
    {"manifest over 8 MiB",
     [&] {
       json manifest = valid_manifest();
       // The filler alone is 8 MiB, so the other keys push the file over the limit.
       manifest["extra"] = std::string(8'388'608, 'x');
       write_export(manifest.dump());
     }},
    {"not JSON", [&] { write_export("{\"format\":"); }},
    {"deeply nested",
     [&] { write_export(std::string(4'000'000, '[') + std::string(4'000'000, ']')); }},
    {"invalid UTF-8", [&] { write_export("{\"format\":\"\xff\"}"); }},
    {"breaks a rule",
     [&] {
       json manifest = valid_manifest();
       manifest["version"] = 2;
       write_export(manifest.dump());
     }},
  };
  for (const auto& c : cases) {
    fs::remove_all(*folders.roaming_folder());
    // A count of 1 still permits an offer, so the refusal has to come from the export and not from
    // the state file.
    write_state("{\"attempts\":1}");
    c.make();
    start();
    EXPECT_FALSE(shell.migration.pending.has_value()) << c.what;
    EXPECT_EQ(read_file(state_path()), "{\"attempts\":1}") << c.what;
  }
}

TEST_F(MigrationWorld, ManifestAt8MiBExactlyIsRead) {
  json manifest = valid_manifest();
  manifest["extra"] = "";
  // Measured with "extra" present but empty, so its key and quotes are already counted. Each 'x'
  // then adds exactly one byte, as it needs no escape, and the file ends up at the limit itself.
  const auto base = manifest.dump().size();
  manifest["extra"] = std::string(8'388'608 - base, 'x');
  write_export(manifest.dump());
  ASSERT_EQ(fs::file_size(export_folder() / "manifest.json"), 8'388'608u);
  start();
  EXPECT_TRUE(shell.migration.pending.has_value());
}

TEST_F(MigrationWorld, FirstWindowToAskOwnsTheHandOverAndOnlyItMayReadAndReport) {
  write_export(valid_manifest().dump(), {{"r1.bin", "recent body"}, {"d1.bin", "draft"}});
  start();
  open_window();
  open_window();  // w1

  // w1 asks before main does, which shows that ownership goes by who asks first and not by which
  // window was opened first.
  EXPECT_EQ(manifest("w1"), json(valid_manifest().dump()));
  EXPECT_EQ(manifest("main"), json(nullptr));
  EXPECT_EQ(manifest("w1"), json(valid_manifest().dump()));  // the owner may ask again
  EXPECT_EQ(blob("r1.bin", "main"), "failure:origin");
  EXPECT_EQ(blob("r1.bin", "w1"), "bytes:11");

  done(true, "main");  // not the owner: nothing happens
  EXPECT_TRUE(shell.migration.pending.has_value());
  EXPECT_TRUE(fs::exists(export_folder()));

  // A page of another origin in the owner window gets nothing.
  CommandCall foreign = call("shell_migration_blob", "w1");
  // The call still carries the start page's address as its frame_url; only the window's own
  // address changes. A refusal therefore shows that the window is looked at, and not just what the
  // call says. The manifest command answers null here, where the blob command reports a failure.
  foreign.arguments = json{{"name", "r1.bin"}};
  host.window("w1")->url = "https://example.com/";
  EXPECT_EQ(describe(commands.run(foreign)), "failure:origin");
  foreign.name = "shell_migration_manifest";
  foreign.arguments = json::object();
  EXPECT_EQ(describe(commands.run(foreign)), "json:null");
  host.window("w1")->url = std::string(kStartUrl);
}

TEST_F(MigrationWorld, BlobBytesTravelAsRawBytes) {
  // A zero byte and 0xff would not survive as JSON text: the first is easily taken for the end of
  // a string and the second is not valid UTF-8.
  write_export(valid_manifest().dump(), {{"r1.bin", std::string("\0\x01\xff", 3)}});
  start();
  open_window();
  manifest();
  const auto answer = run("shell_migration_blob", {{"name", "r1.bin"}});
  ASSERT_TRUE(std::holds_alternative<SharedBytes>(answer));
  EXPECT_EQ(text_of(*std::get<SharedBytes>(answer)), std::string("\0\x01\xff", 3));
}

TEST_F(MigrationWorld, BlobsFromOutsideTheBlobsFolderAreNeverHandedOut) {
#if defined(_WIN32)
  GTEST_SKIP() << "made of POSIX links, a device and a pipe";
#endif
  write_export(valid_manifest().dump(), {{"good.bin", "good"}});
  write_file(dir / "secret.bin", "secret");
  // The name starts with "blobs", so a check that merely compares the beginning of the path as
  // text would take this folder for the real one.
  fs::create_directories(export_folder() / "blobs-old");
  write_file(export_folder() / "blobs-old" / "old.bin", "old");
  fs::create_symlink(dir / "secret.bin", blobs() / "out.bin");
  // A relative link is resolved from the folder it lies in, so this one leads out of blobs and
  // back into the export folder.
  fs::create_symlink("../blobs-old/old.bin", blobs() / "sibling.bin");
  fs::create_symlink(dir / "missing.bin", blobs() / "dangling.bin");
  fs::create_symlink("good.bin", blobs() / "alias.bin");
  fs::create_symlink("/dev/zero", blobs() / "zero.bin");
  fs::create_directories(blobs() / "folder.bin");
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo((blobs() / "pipe.bin").c_str(), 0600), 0);
#endif
  start();
  open_window();

  EXPECT_EQ(blob("good.bin"), "failure:origin");  // nobody took the manifest yet
  manifest();
  // No link is followed at all, not even one that stays inside: the body is opened beneath
  // the export folder in one step, so nothing swapped in after a check can redirect it.
  const struct {
    // The name is checked before the disk is touched, hence "failure:name" for the last two. A
    // folder and a pipe have acceptable names but are not regular files, and they get the same
    // answer as a body that is too large.
    const char* name;
    const char* answer;
  } cases[] = {
      {"good.bin", "bytes:4"},           {"alias.bin", "failure:path"},
      {"out.bin", "failure:path"},       {"sibling.bin", "failure:path"},
      {"zero.bin", "failure:path"},      {"dangling.bin", "failure:path"},
      {"absent.bin", "failure:none"},    {"folder.bin", "failure:size"},
      {"pipe.bin", "failure:size"},  // opened without blocking, so nothing stalls
      {"../secret.bin", "failure:name"}, {"good.txt", "failure:name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blob(c.name), c.answer) << c.name;
}

TEST_F(MigrationWorld, BlobSizeLimitIs300MiB) {
  write_export(valid_manifest().dump());
  // 300 MiB is 300 * 1024 * 1024 = 314,572,800 bytes. The limit itself is allowed and one byte
  // more is not. Resizing an empty file sets the length without writing that many bytes.
  for (const auto& [name, size] :
       {std::pair{"limit.bin", 314'572'800ull}, std::pair{"over.bin", 314'572'801ull}}) {
    write_file(blobs() / name, "");
    fs::resize_file(blobs() / name, size);
  }
  start();
  open_window();
  manifest();
  EXPECT_EQ(blob("limit.bin"), "bytes:314572800");
  EXPECT_EQ(blob("over.bin"), "failure:size");
}

TEST_F(MigrationWorld, BlobsFolderThatIsALinkIsRefusedAndLeftAlone) {
#if defined(_WIN32)
  GTEST_SKIP() << "this standard library makes no links on Windows";
#endif
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "a.bin", "abc");
  // The files are laid out by hand because write_export() would create blobs as a real folder,
  // leaving no room for the link.
  fs::create_directories(export_folder());
  write_file(export_folder() / "manifest.json", valid_manifest().dump());
  fs::create_symlink(dir / "elsewhere", blobs());
  start();
  open_window();
  manifest();
  EXPECT_EQ(blob("a.bin"), "failure:path");
  // Putting the export aside must move the link itself and not reach through it: the file it leads
  // to keeps its content.
  done(true);
  EXPECT_EQ(read_file(dir / "elsewhere" / "a.bin"), "abc");
  EXPECT_TRUE(fs::is_symlink(export_folder().parent_path() / "electron-export.imported" / "blobs"));
}

// The command runs where blocking work belongs: not on the thread that dispatches the
// page's calls (the UI thread), which would freeze the window for a 300 MiB body.
TEST_F(MigrationWorld, BodiesAreReadOffTheDispatchingThread) {
  write_export(valid_manifest().dump(), {{"d1.bin", "draft"}});
  start();
  open_window();
  manifest();
  std::promise<std::pair<std::thread::id, std::string>> answered;
  // dispatch() hands the answer to a callback, unlike the run() helper, which calls the command on
  // the test's own thread and could not show where the work is done.
  commands.dispatch(make_call("shell_migration_blob", json{{"name", "d1.bin"}}),
                    [&answered](CommandAnswer answer) {
                      answered.set_value({std::this_thread::get_id(), describe(answer)});
                    });
  auto future = answered.get_future();
  // The limit turns an answer that does not come into a failed test instead of an endless wait in
  // get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [thread, answer] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(answer, "bytes:5");
}

TEST_F(MigrationWorld, SuccessIsRecordedOnceAndTheExportIsPutAside) {
  // start() raises this 2 to 3, the last permitted offer, which is why the record below says 3.
  // "note" shows that recording success adds to the file and does not replace it.
  write_state("{\"attempts\":2,\"note\":\"kept\"}");
  write_export(valid_manifest().dump(), {{"r1.bin", "r"}, {"d1.bin", "d"}});
  start();
  open_window();
  manifest();
  EXPECT_EQ(blob("r1.bin"), "bytes:1");
  EXPECT_EQ(blob("d1.bin"), "bytes:1");
  done(true);

  EXPECT_EQ(read_file(state_path()),
            "{\"attempts\":3,\"done\":true,\"electronVersion\":\"1.8.2\",\"from\":\"electron\","
            "\"note\":\"kept\"}\n");
  // The folder is renamed, not deleted. Both bodies were received, so nothing is left to keep in
  // blobs and it goes too, while the manifest stays.
  EXPECT_FALSE(fs::exists(export_folder()));
  const auto imported = export_folder().parent_path() / "electron-export.imported";
  EXPECT_TRUE(fs::exists(imported / "manifest.json"));
  EXPECT_FALSE(fs::exists(imported / "blobs"));
  EXPECT_EQ(shell.pending_whats_new_version, "1.8.2");
  EXPECT_EQ(manifest(), json(nullptr));
  EXPECT_EQ(blob("r1.bin"), "failure:none");

  // The next start finds nothing, even with the state file lost.
  fs::remove(state_path());
  start();
  EXPECT_FALSE(shell.migration.pending.has_value());
}

// The page skips a draft whose body it could not get and still reports success: that body
// may be the only copy of unsaved work, so only the bodies the page received are deleted.
TEST_F(MigrationWorld, BodiesThePageNeverReceivedOutliveTheHandOver) {
  // Each draft has a different fate: d1.bin is received, big.bin is one byte over the size limit,
  // locked.bin cannot be read, and known.bin is not asked for at all.
  json m = valid_manifest();
  m["drafts"] = json::array({json{{"meta", {{"id", "d1"}}}, {"blob", "d1.bin"}},
                             json{{"meta", {{"id", "d2"}}}, {"blob", "big.bin"}},
                             json{{"meta", {{"id", "d3"}}}, {"blob", "locked.bin"}},
                             json{{"meta", {{"id", "d4"}}}, {"blob", "known.bin"}}});
  write_export(m.dump(), {{"r1.bin", "r"},
                          {"d1.bin", "d"},
                          {"locked.bin", "draft nobody may read"},
                          {"known.bin", "a draft whose id the page already had"}});
  write_file(blobs() / "big.bin", "");
  fs::resize_file(blobs() / "big.bin", 314'572'801);
  fs::permissions(blobs() / "locked.bin", fs::perms::none);
  start();
  open_window();
  manifest();
  EXPECT_EQ(blob("r1.bin"), "bytes:1");
  EXPECT_EQ(blob("d1.bin"), "bytes:1");
  EXPECT_EQ(blob("big.bin"), "failure:size");
#if !defined(_WIN32)       // Windows' permissions are not mode bits: only a read-only attribute
  if (::geteuid() != 0) {  // the superuser reads anything
    EXPECT_EQ(blob("locked.bin"), "failure:read");
  }
#endif
  done(true);

  // Only the bodies that were answered with bytes are gone. A refused request does not count as
  // received, and neither does a body nobody requested.
  const auto kept = export_folder().parent_path() / "electron-export.imported" / "blobs";
  EXPECT_FALSE(fs::exists(kept / "r1.bin"));
  EXPECT_FALSE(fs::exists(kept / "d1.bin"));
  EXPECT_EQ(fs::file_size(kept / "big.bin"), 314'572'801u);
  EXPECT_TRUE(fs::exists(kept / "locked.bin"));
  fs::permissions(kept / "locked.bin", fs::perms::owner_read);
  EXPECT_EQ(read_file(kept / "known.bin"), "a draft whose id the page already had");
  EXPECT_NE(read_file(state_path()).find("\"done\":true"), std::string::npos);
}

TEST_F(MigrationWorld, SuccessIsRecordedOnlyOnceThePageStorageHadTimeToReachTheDisk) {
  page_commands.migration.settle_storage_for(std::chrono::milliseconds(300));
  write_export(valid_manifest().dump(), {{"d1.bin", "d"}});
  start();
  open_window();
  manifest();
  // The report returns before the waiting time is over. The page already sees the offer as
  // finished, but the state file and the export are still as start() left them.
  done(true);
  // Killed now, the next start would offer the export again, bodies and all.
  EXPECT_EQ(shell.pending_whats_new_version, "1.8.2");
  EXPECT_EQ(manifest(), json(nullptr));
  EXPECT_EQ(read_file(state_path()), "{\"attempts\":1}\n");
  EXPECT_TRUE(fs::exists(blobs() / "d1.bin"));

  // The record is made later without the test's help, so the loop looks again every 20 ms and
  // gives up after 20 seconds instead of trusting one fixed sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(export_folder()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(export_folder()));
  // Read after the folder has gone, so this also depends on success being written before the
  // export is moved.
  EXPECT_NE(read_file(state_path()).find("\"done\":true"), std::string::npos);
}

// A missing version must not block the announcement: the shell gets "0.0.0" to compare with, while
// the state file records null.
TEST_F(MigrationWorld, SuccessWithoutAVersionAnnouncesZero) {
  json m = valid_manifest();
  m.erase("electronVersion");
  write_export(m.dump());
  start();
  open_window();
  manifest();
  done(true);
  EXPECT_EQ(shell.pending_whats_new_version, "0.0.0");
  EXPECT_NE(read_file(state_path()).find("\"electronVersion\":null"), std::string::npos);
}

TEST_F(MigrationWorld, FailureLeavesTheExportForALaterStart) {
  write_export(valid_manifest().dump(), {{"r1.bin", "r"}});
  start();
  open_window();
  manifest();
  // A failed import ends the offer for this run but does not add to the count, which start() has
  // already raised. The next start makes it 2.
  done(false);
  EXPECT_FALSE(shell.migration.pending.has_value());
  EXPECT_EQ(read_file(state_path()), "{\"attempts\":1}\n");
  EXPECT_TRUE(fs::exists(blobs() / "r1.bin"));
  EXPECT_FALSE(shell.pending_whats_new_version.has_value());
  start();
  EXPECT_TRUE(shell.migration.pending.has_value());
  EXPECT_EQ(read_file(state_path()), "{\"attempts\":2}\n");
}

// The documents named at start-up and the page that imports first.
class HeldOpens : public MigrationWorld {
 protected:
  // The export is offered before the window exists, and the window's page has not loaded yet, so
  // each test decides whether the page asks for the manifest before or after on_page_loaded().
  void SetUp() override {
    write_export(valid_manifest().dump());
    start();
    label = open_window(false);
  }

  // Picks out the scripts that hand over a document, since the shell sends the page other scripts
  // too, such as the announcement of the new version.
  std::vector<std::string> open_pushes() {
    std::vector<std::string> pushes;
    for (const auto& script : host.scripts_of(label)) {
      if (script.find("push(\"open\"") != std::string::npos)
        pushes.push_back(script);
    }
    return pushes;
  }

  WindowLabel label;
};

TEST_F(HeldOpens, DocumentWaitsForThePageThatComesBackAfterTheImport) {
  // Asking before the page has loaded is what starts the holding. A document sent to this page
  // would be lost in the reload that follows the import.
  manifest(label);  // the import script asks at document start
  opener.open_paths({document("a.docx")}, std::nullopt, true);
  messenger.on_page_loaded(label);
  EXPECT_TRUE(open_pushes().empty());

  done(true, label);
  EXPECT_TRUE(open_pushes().empty());  // the page is about to reload
  // The second load is the one that releases the document. The announcement goes out after it,
  // which is why it is looked for in the last script.
  messenger.on_page_loaded(label);
  const auto pushes = open_pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_NE(pushes[0].find("a.docx"), std::string::npos);
  EXPECT_NE(host.scripts_of(label).back().find("{\"since\":\"1.8.2\"}"), std::string::npos);
}

TEST_F(HeldOpens, FailedImportReleasesTheDocumentsAtOnce) {
  manifest(label);
  opener.open_paths({document("a.docx")}, std::nullopt, true);
  messenger.on_page_loaded(label);
  EXPECT_TRUE(open_pushes().empty());
  // After a failure no reload follows, so waiting for one would hold the documents for good. The
  // later load must not send them a second time.
  done(false, label);
  EXPECT_EQ(open_pushes().size(), 1u);
  messenger.on_page_loaded(label);
  EXPECT_EQ(open_pushes().size(), 1u);
}

// Here the page has its document before it asks, so there is nothing left to hold, and the load
// after the import must not send it again.
TEST_F(HeldOpens, NothingIsHeldWhenThePageAskedAfterItsLoad) {
  opener.open_paths({document("a.docx")}, std::nullopt, true);
  messenger.on_page_loaded(label);
  EXPECT_EQ(open_pushes().size(), 1u);
  EXPECT_EQ(manifest(label), json(valid_manifest().dump()));
  done(true, label);
  messenger.on_page_loaded(label);
  EXPECT_EQ(open_pushes().size(), 1u);
}

TEST_F(HeldOpens, OtherWindowsAreNeverHeld) {
  manifest(label);
  const auto other = open_window(false);
  opener.open_paths({document("a.docx")}, other, true);
  messenger.on_page_loaded(other);
  // Counts all scripts and not just the opens, so an announcement sent to the wrong window would
  // fail here as well.
  EXPECT_EQ(host.scripts_of(other).size(), 1u);
}

}  // namespace
}  // namespace vantor::testing
