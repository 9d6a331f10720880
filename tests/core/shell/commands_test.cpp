/*
 * Sends commands through `Commands` to the harness's fake ports and compares each answer as one
 * text, such as `json:null` or `failure:origin`. The tests fix the order of refusals: permission,
 * judged by window label and frame URL, comes before the name and the arguments are looked at.
 * They also fix which thread answers and whether the answer arrives before dispatch returns. Since
 * some refusals look like success to the page, titles, files, dialogs and print requests are
 * checked as well. The last tests cover header decoding and the origin rule without a harness.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/app_identity.hpp"
#include "core/bridge/commands.hpp"
#include "shell_harness.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;

const char* const kForeignUrl = "https://evil.example/index.html";
// The app's own scheme and host with a port added, which has to count as foreign.
const std::string kOtherPortUrl = std::string(kAppOrigin) + ":8080/index.html";

class CommandsTest : public ::testing::Test {
 protected:
  // Two windows let a test tell an effect on the calling window from one on its neighbour.
  void SetUp() override {
    h.open_window();
    h.open_window();  // w1
  }

  // `std::nullopt` sends no JSON arguments at all, which is a different case from an empty object.
  Dispatched call(const std::string& name, std::optional<json> arguments,
                  const WindowLabel& label = "main") {
    return dispatch_and_wait(h.commands, make_call(name, std::move(arguments), label));
  }

  // Changes the URL the host reports for the window, not the `frame_url` in the call. Such calls
  // therefore pass the permission check and are refused later, as coming from a foreign sender.
  void make_page_foreign(const WindowLabel& label = "main") {
    h.host.window(label)->url = kForeignUrl;
  }

  std::filesystem::path language_file() { return *h.folders.app_data_folder() / "language.json"; }
  std::filesystem::path open_log() { return *h.folders.log_folder() / "document-open.log"; }

  ShellHarness h;
};

// Accepted by the log command as it stands, so a test that changes one member knows what caused
// the refusal. `wasmBytes` may be null; `message` may not.
json valid_record() {
  return {{"stage", "loadFile"}, {"errorName", "Error"}, {"message", "x"},
          {"inputBytes", 512},   {"wasmBytes", nullptr}, {"elapsedMs", 300}};
}

// Case counts, and `main` has to match as a whole: `mainx` is refused, while `w` may be followed
// by more than one digit.
TEST(PermissionRule, LabelsMainAndW) {
  EXPECT_TRUE(label_has_permission("main"));
  EXPECT_TRUE(label_has_permission("w1"));
  EXPECT_TRUE(label_has_permission("w10"));
  EXPECT_FALSE(label_has_permission("x1"));
  EXPECT_FALSE(label_has_permission("Main"));
  EXPECT_FALSE(label_has_permission("W1"));
  EXPECT_FALSE(label_has_permission("mainx"));
  EXPECT_FALSE(label_has_permission(""));
}

TEST_F(CommandsTest, PermissionIsRefusedBeforeAnythingElse) {
  struct Case {
    const char* label;
    const char* frame_url;
  };
  // The first case fails on its label alone, with the app's start URL; the others have a permitted
  // label and fail on the frame URL alone.
  const Case cases[] = {
      {"x1", kStartUrl.data()}, {"main", kForeignUrl}, {"main", kOtherPortUrl.c_str()},
      {"main", "about:blank"},  {"main", ""},
  };
  for (const auto& c : cases) {
    // Even an unknown name or a broken argument gets the permission refusal.
    for (const auto& name : {"shell_app_version", "shell_nope"}) {
      auto request = make_call(name, json{{"lang", 5}}, c.label);
      request.frame_url = c.frame_url;
      EXPECT_EQ(dispatch_and_wait(h.commands, request).answer, "failure:not allowed")
          << c.label << " " << c.frame_url << " " << name;
    }
  }
}

TEST_F(CommandsTest, UnknownAndNotYetAvailableNamesAreRefusedAlike) {
  // Names have to match exactly: a changed case or a trailing space makes a name unknown.
  for (const char* name : {"shell_nope", "SHELL_APP_VERSION", "shell_App_version",
                           "shell_app_version ", "", "SHELL_MIGRATION_DONE"}) {
    const auto result = call(name, json::object());
    EXPECT_EQ(result.answer, "failure:unknown command") << name;
    EXPECT_TRUE(result.answered_before_return) << name;
    // `run` is called here without `dispatch` in front of it, so it has to refuse the name too.
    EXPECT_EQ(describe(h.commands.run(make_call(name, json::object()))), "failure:unknown command")
        << name;
  }
}

// A registry of the test's own making: each subsystem adds its commands the same way.
CommandEntry probe_entry(std::string_view name, Availability availability, CommandBody body) {
  // Fixes what the registry tests do not vary, so that they state just the name, the availability
  // and the body.
  return {name,         RunsOn::ui,     Body::json, {}, SenderRefusal::failure_origin,
          availability, std::move(body)};
}

TEST_F(CommandsTest, ANameAddedTwiceIsAWiringMistakeAndTheFirstEntryStays) {
  Commands registry(h.ports);
  // The two bodies answer with different texts, so the final check can tell which entry was kept.
  const auto answering = [](std::string text) {
    return [text](const CommandCall&) -> CommandAnswer { return json(text); };
  };
  registry.add(probe_entry("probe", Availability::built, answering("first")));
  EXPECT_THROW(registry.add(probe_entry("probe", Availability::built, answering("second"))),
               std::logic_error);
  EXPECT_EQ(dispatch_and_wait(registry, make_call("probe", json::object())).answer,
            "json:\"first\"");
}

TEST_F(CommandsTest, ACommandNotYetAvailableIsRefusedLikeAnUnknownOneAndNeverRuns) {
  Commands registry(h.ports);
  // The refusal text alone would not prove that the body was skipped, so the body leaves a mark
  // when it runs.
  bool ran = false;
  registry.add(probe_entry("probe", Availability::not_yet, [&ran](const CommandCall&) {
    ran = true;
    return CommandAnswer(json(nullptr));
  }));
  EXPECT_EQ(dispatch_and_wait(registry, make_call("probe", json::object())).answer,
            "failure:unknown command");
  EXPECT_EQ(describe(registry.run(make_call("probe", json::object()))), "failure:unknown command");
  EXPECT_FALSE(ran);
}

TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  // An accepted `shell_doc_state` from the cases below would replace this title, so finding it
  // unchanged at the end shows that none took effect.
  h.windows.set_title("main", "kept.hwp");
  // The valid record with one member replaced, or removed when given nothing.
  auto record_with = [](const char* member, std::optional<json> value) {
    // A fresh copy for each case, so one broken member does not carry over into the next.
    json record = valid_record();
    if (value) {
      record[member] = std::move(*value);
    } else {
      record.erase(member);
    }
    return json{{"record", record}};
  };
  struct Case {
    const char* name;
    std::optional<json> arguments;
  };
  // Numbers are judged by JSON type, not by value: 7.0 is whole but still a floating-point number.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so the parser
  // stores it as floating point as well. The `json::array` case passes the language by position
  // instead of by name.
  const std::vector<Case> cases = {
      {"shell_set_language", json::object()},
      {"shell_set_language", json{{"lang", 5}}},
      {"shell_set_language", json{{"lang", nullptr}}},
      {"shell_set_language", json::array({"ko"})},
      {"shell_set_language", std::nullopt},
      {"shell_doc_state", json{{"hasDoc", "true"}, {"name", "a.hwp"}}},
      {"shell_doc_state", json{{"hasDoc", true}}},
      {"shell_doc_state", json{{"hasDoc", true}, {"name", "a.hwp"}, {"token", 5}}},
      {"shell_open_bytes", json{{"id", "7"}}},
      {"shell_open_bytes", json{{"id", -1}}},
      {"shell_open_bytes", json{{"id", 1.5}}},
      {"shell_open_bytes", json{{"id", 7.0}}},
      {"shell_open_bytes", json::parse("{\"id\":18446744073709551616}")},
      {"shell_log_open_failure", json::object()},
      {"shell_log_open_failure", json{{"record", "x"}}},
      {"shell_log_open_failure", record_with("elapsedMs", 12.5)},
      {"shell_log_open_failure", record_with("inputBytes", -1)},
      {"shell_log_open_failure", record_with("wasmBytes", "1")},
      {"shell_log_open_failure", record_with("stage", std::nullopt)},
      {"shell_log_open_failure", record_with("message", nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.arguments).answer, "failure:invalid argument")
        << c.name << " " << (c.arguments ? c.arguments->dump() : "none");
  }
  // Checked once after the loop: a file written by any of the cases would still be there.
  EXPECT_FALSE(std::filesystem::exists(language_file()));
  EXPECT_FALSE(std::filesystem::exists(open_log()));
  EXPECT_EQ(h.title_of("main"), "kept.hwp - 반토르 오피스");
}

TEST_F(CommandsTest, JsonCommandGivenRawBytesIsAnInvalidArgument) {
  // This command accepts missing arguments, so the raw body alone is the reason for the refusal.
  auto request = make_call("shell_app_version", std::nullopt);
  request.raw_body = make_bytes("0.4.7");
  EXPECT_EQ(dispatch_and_wait(h.commands, request).answer, "failure:invalid argument");
}

TEST_F(CommandsTest, OptionalArgumentsMayBeAbsentOrNullAndExtrasAreIgnored) {
  EXPECT_EQ(call("shell_doc_state", json{{"hasDoc", true}, {"name", "a.hwp"}}).answer, "json:null");
  EXPECT_EQ(
      call("shell_doc_state", json{{"hasDoc", true}, {"name", "b.hwp"}, {"token", nullptr}}).answer,
      "json:null");
  // The second report took effect, so a null token did not cause it to be dropped quietly behind
  // the `json:null`.
  EXPECT_EQ(h.title_of("main"), "b.hwp - 반토르 오피스");
  EXPECT_EQ(call("shell_app_version", json{{"extra", 1}}).answer, "json:\"0.4.7\"");
  EXPECT_EQ(call("shell_app_version", std::nullopt).answer, "json:\"0.4.7\"");
}

TEST_F(CommandsTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, json>>{
           {"shell_app_version", json::object()},
           {"shell_set_language", json{{"lang", "ko"}}},
           {"shell_doc_state", json{{"hasDoc", false}, {"name", ""}}},
           {"shell_log_open_failure", json{{"record", valid_record()}}},
           {"shell_open_bytes", json{{"id", 99}}}}) {
    // The answer's text is not compared, so a command may fail here as long as it does so at once
    // and on the calling thread.
    const auto result = call(name, arguments);
    EXPECT_TRUE(result.answered_before_return) << name;
    EXPECT_TRUE(result.answered_on_calling_thread) << name;
  }
}

TEST_F(CommandsTest, ForeignPageGetsEachCommandsOwnRefusal) {
  make_page_foreign();
  struct Case {
    const char* name;
    std::optional<json> arguments;
    const char* answer;
    bool on_worker;
  };
  // The refusal takes the shape each command's caller expects: `failure:origin`, a result with
  // `ok` false and a reason, or plain `json:null` for reports that have nothing to return.
  const Case cases[] = {
      {"shell_app_version", json::object(), "failure:origin", false},
      {"shell_open_bytes", json{{"id", 1}}, "failure:origin", false},
      {"shell_pick_file", json::object(), R"(json:{"ok":false,"reason":"sender"})", true},
      {"shell_pick_files", json::object(), R"(json:{"ok":false,"reason":"sender"})", true},
      {"shell_save_file", std::nullopt, R"(json:{"ok":false,"reason":"sender"})", true},
      {"shell_save_as", std::nullopt, R"(json:{"ok":false,"reason":"sender"})", true},
      // A JSON body from a foreign page is still a sender refusal first.
      {"shell_save_file", json::object(), R"(json:{"ok":false,"reason":"sender"})", true},
      {"shell_print", json::object(), R"(json:{"ok":false,"reason":"origin"})", true},
      {"shell_doc_state", json{{"hasDoc", true}, {"name", "evil.hwp"}}, "json:null", false},
      {"shell_set_language", json{{"lang", "en"}}, "json:null", false},
      {"shell_log_open_failure", json{{"record", valid_record()}}, "json:null", false},
  };
  for (const auto& c : cases) {
    auto request = make_call(c.name, c.arguments);
    // Cases without arguments stand for calls with a raw body, the form in which the save commands
    // take their document.
    if (!c.arguments)
      request.raw_body = make_bytes("PK");
    const auto result = dispatch_and_wait(h.commands, request);
    EXPECT_EQ(result.answer, c.answer) << c.name;
    // Being refused does not move a command to another thread: those marked `on_worker` still
    // answer away from the caller.
    EXPECT_EQ(result.answered_on_calling_thread, !c.on_worker) << c.name;
  }
  // `json:null` is also the answer to success, so these checks are what show that the foreign page
  // achieved nothing.
  EXPECT_TRUE(h.dialogs.open_calls.empty());
  EXPECT_TRUE(h.dialogs.save_calls.empty());
  EXPECT_EQ(h.host.window("main")->print_requests, 0);
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
  EXPECT_FALSE(std::filesystem::exists(language_file()));
  EXPECT_FALSE(std::filesystem::exists(open_log()));
}

TEST_F(CommandsTest, SenderIsAskedOnEveryCallForTheCallingWindow) {
  EXPECT_EQ(call("shell_app_version", json::object()).answer, "json:\"0.4.7\"");
  make_page_foreign();
  EXPECT_EQ(call("shell_app_version", json::object()).answer, "failure:origin");
  EXPECT_EQ(call("shell_app_version", json::object(), "w1").answer, "json:\"0.4.7\"");
  // The path plays no part in the origin. This call passing right after a refusal also shows that
  // the earlier verdict was not remembered for the window.
  h.host.window("main")->url = std::string(kAppOrigin) + "/other.html";
  EXPECT_EQ(call("shell_app_version", json::object()).answer, "json:\"0.4.7\"");
  h.host.window("main")->url = "about:blank";
  EXPECT_EQ(call("shell_app_version", json::object()).answer, "failure:origin");

  // A label the host has no window for cannot pass.
  EXPECT_EQ(call("shell_app_version", json::object(), "w7").answer, "failure:origin");
}

TEST_F(CommandsTest, SaveWithJsonArgumentsAnswersBridge) {
  for (const char* name : {"shell_save_file", "shell_save_as"}) {
    // The save commands want raw bytes, so a JSON array of numbers gets the reason `bridge`
    // instead of `failure:invalid argument`, and still from another thread.
    const auto result = call(name, json{{"bytes", json::array({1, 2, 3})}});
    EXPECT_EQ(result.answer, R"(json:{"ok":false,"reason":"bridge"})") << name;
    EXPECT_FALSE(result.answered_on_calling_thread) << name;
  }
  EXPECT_TRUE(h.dialogs.save_calls.empty());
}

TEST_F(CommandsTest, DocStateCommandReportsForTheCallingWindow) {
  EXPECT_EQ(call("shell_doc_state", json{{"hasDoc", true}, {"name", "r.xlsx"}}, "w1").answer,
            "json:null");
  EXPECT_EQ(h.title_of("w1"), "r.xlsx - 반토르 오피스");
  EXPECT_EQ(h.title_of("main"), "반토르 오피스");
}

TEST_F(CommandsTest, SetLanguageCommandWritesOnlyKnownCodes) {
  EXPECT_EQ(call("shell_set_language", json{{"lang", "en"}}).answer, "json:null");
  // A string that is not a known code is ignored, not refused: the answer is `json:null` and the
  // file keeps `en`. A value of the wrong type would be an invalid argument.
  EXPECT_EQ(call("shell_set_language", json{{"lang", "EN"}}).answer, "json:null");
  std::ifstream file(language_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"({"lang":"en"})");
}

TEST_F(CommandsTest, LogCommandWritesOneLine) {
  EXPECT_EQ(call("shell_log_open_failure", json{{"record", valid_record()}}).answer, "json:null");
  // Opened in binary mode so that the comparison sees the line ending as written, without
  // translation on Windows.
  std::ifstream file(open_log(), std::ios::binary);
  // The record's message `x` is replaced by a fixed text, so what the page put there does not
  // reach the log. The members stand in alphabetical order because `nlohmann::json` sorts its
  // keys.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
            R"({"failure":{"elapsedMs":300,"errorName":"Error","inputBytes":512,)"
            R"("message":"Error details omitted","stage":"loadFile","wasmBytes":null},)"
            R"("unixMs":1700000000000})"
            "\n");
}

TEST(HeaderDecoding, VisibleAsciiOnlyThenPercentDecodedUtf8) {
  struct Case {
    std::string value;
    std::string decoded;
  };
  // A forbidden raw character empties the whole value, while a malformed escape such as `%zz`
  // stays as text and `+` is not turned into a space. Invalid UTF-8 becomes U+FFFD: `%ED%A0%80`
  // gives three, since ED may not be followed by A0 and each byte fails alone, but `%E2%82` gives
  // one, being the cut-off start of a valid sequence.
  const Case cases[] = {
      {"report.hwp", "report.hwp"},
      {"%EB%B3%B4%EA%B3%A0%EC%84%9C.hwp", "보고서.hwp"},
      {"a%20b+c", "a b+c"},
      {"tab\there", "tab\there"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%41%4a%4A", "AJJ"},
      {"%FF.hwp", "\xEF\xBF\xBD.hwp"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"%E2%82", "\xEF\xBF\xBD"},
      {"보고서.hwp", ""},  // raw non-ASCII bytes
      {"a\nb", ""},
      {"a\x7f", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_header({{"x-name", c.value}}, "x-name"), c.decoded) << c.value;
  }
  // An absent header reads as empty, just like a rejected one, so the result does not tell the two
  // apart.
  EXPECT_EQ(decode_header({{"x-name", "a"}}, "x-token"), "");
}

TEST(AppOrigin, SchemeAndHostExactlyWithoutPort) {
#if defined(_WIN32)
  // Windows serves the app under an https host, other platforms under the `vantor` scheme, and
  // each refuses the other's form. The host has to match whole, so a subdomain fails, and so does
  // a blob URL that merely contains the origin.
  EXPECT_TRUE(has_app_origin("https://vantor.localhost/index.html"));
  EXPECT_TRUE(has_app_origin("https://vantor.localhost"));
  EXPECT_FALSE(has_app_origin("https://vantor.localhost:1/"));
  EXPECT_FALSE(has_app_origin("http://vantor.localhost/"));
  EXPECT_FALSE(has_app_origin("vantor://localhost/"));
  EXPECT_FALSE(has_app_origin("https://localhost/"));
  EXPECT_FALSE(has_app_origin("https://x.vantor.localhost/"));
  EXPECT_FALSE(has_app_origin("blob:https://vantor.localhost/1"));
#else
  EXPECT_TRUE(has_app_origin("vantor://localhost/index.html"));
  EXPECT_TRUE(has_app_origin("vantor://localhost"));
  EXPECT_FALSE(has_app_origin("vantor://localhost:1/"));
  EXPECT_FALSE(has_app_origin("https://vantor.localhost/"));
  EXPECT_FALSE(has_app_origin("blob:vantor://localhost/1"));
  // `[::1]` is the loopback address, but the host is compared as text and this is not `localhost`.
  EXPECT_FALSE(has_app_origin("vantor://[::1]/"));
#endif
  EXPECT_FALSE(has_app_origin("about:blank"));
}

}  // namespace
}  // namespace vantor::testing
