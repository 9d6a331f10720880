// The bridge channel: web messages turned into command calls, answers back to the page that
// asked, raw bodies pulled from the page's upload into a real file, byte answers fetched
// once, and every ticket refused unless its own window's page uses it once, rightly.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/files/win32_file_system.hpp"
#include "platform/windows/webview/upload_body.hpp"
#include "platform/windows/webview/web_message.hpp"
#include "transport_world.hpp"

namespace vantor::windows_edition::testing {
namespace {

using BridgeChannel_ = TransportWorld;
using nlohmann::json;

// The origin the app's own page sends. Uploads are refused with 403 without it, while a byte fetch
// may leave it out, as the last request of HandsByteAnswersOutOnceThroughATicket does.
const HeaderList kAppOriginHeader = {{"Origin", "https://vantor.localhost"}};

// The body field is only a count: 1000 announces a thousand bytes that the page will send later by
// upload. The null args leave the call with a raw body and no arguments.
std::string call_message(std::uint64_t id, const std::string& name, std::uint64_t body) {
  return json{
      {"vantor", 1}, {"id", id}, {"name", name}, {"args", nullptr}, {"headers", {{"x-token", ""}}},
      {"body", body}}
      .dump();
}

// Writes the call's raw body into a new file on a thread of its own, as a command's worker
// does: create, write_into, flush, close.
std::future<std::error_code> save_in_background(const CommandCall& call,
                                                const std::filesystem::path& path) {
  // Copied into the task along with the path, because the task runs on after this function has
  // returned and cannot lean on the caller's references.
  SharedBytes body = call.raw_body;
  // The async policy matters: a deferred task would start only at get(), on the test's own thread,
  // and would then wait there for an upload that the same thread has yet to make.
  return std::async(std::launch::async, [body, path]() -> std::error_code {
    Win32FileSystem files;
    auto created = files.create_new(path);
    if (!created)
      return created.error();
    // The first step that fails ends the save, and its error becomes the future's value. An empty
    // error_code means success, so the tests read EXPECT_FALSE(finish(...)) as a good save and
    // EXPECT_TRUE as a failed one.
    if (auto error = body->write_into(**created))
      return error;
    if (auto error = (*created)->sync())
      return error;
    return (*created)->close();
  });
}

// Pumps the UI until the background save is done.
std::error_code finish(TransportWorld& world, UiQueue& ui, std::future<std::error_code>& save) {
  (void)world;
  // A wait of zero only polls, which leaves this thread free to keep running the UI queue while
  // the save goes on.
  EXPECT_TRUE(ui.run_until(
      [&] { return save.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  // Takes the result out of the future, so finish can be called once per save.
  return save.get();
}

// Reads in pieces of 1 MiB, so the 64 MiB case never has to be held in memory whole.
bool file_holds_pattern(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  std::uint64_t offset = 0;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last, short read puts the stream into a failed state but gcount still tells what it
    // brought: a 5-byte file gives 5 here, is compared, and then ends the loop.
    const auto got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < got; ++i) {
      // The expected byte is worked out from the position in the file, not in the piece, so the
      // comparison carries on correctly across pieces.
      if (static_cast<std::byte>(piece[i]) != PatternStream::byte_at(offset + i))
        return false;
    }
    offset += got;
  }
  // The loop stops at the end of the file, so a file that is cut short but otherwise right is
  // caught only by this count.
  return offset == size;
}

TEST_F(BridgeChannel_, TurnsAMessageIntoACallAndAnswersThePageThatSentIt) {
  // Both windows use id 5 on purpose. Ids are only unique within a page, so an answer has to find
  // its way by window as well as by id.
  send("w1",
       R"({"vantor":1,"id":5,"name":"shell_doc_state","args":{"hasDoc":true,"name":"보고서"},)"
       R"("headers":{"X-Name":"a%20b"}})",
       "https://vantor.localhost/index.html?from=here");
  send("w2", R"({"vantor":1,"id":5,"name":"shell_app_version","args":null})",
       "https://elsewhere.example/page");
  ASSERT_EQ(calls.size(), 2u);
  const CommandCall& first = calls[0].call;
  EXPECT_EQ(first.name, "shell_doc_state");
  EXPECT_EQ(first.label, "w1");
  EXPECT_EQ(first.frame_url, "https://vantor.localhost/index.html?from=here");
  EXPECT_EQ(first.arguments, json({{"hasDoc", true}, {"name", "보고서"}}));
  // Header names arrive in lower case, while values stay as sent: "a%20b" is not decoded.
  EXPECT_EQ(first.headers, (std::map<std::string, std::string>{{"x-name", "a%20b"}}));
  EXPECT_FALSE(first.raw_body);
  // The sender's URL goes to the core as it is; the core judges it.
  EXPECT_EQ(calls[1].call.frame_url, "https://elsewhere.example/page");
  // Null args become an empty object here, unlike a call with a raw body, which has no arguments
  // at all.
  EXPECT_EQ(calls[1].call.arguments, json::object());

  // Answered in the opposite order to the calls, so an answer matched by order of arrival would
  // reach the wrong window.
  calls[1].respond(CommandFailure{"origin"});
  calls[0].respond(json{{"ok", true}});
  EXPECT_EQ(next_posted("w2"), json({{"vantor", 1}, {"id", 5}, {"error", "origin"}}));
  EXPECT_EQ(next_posted("w1"), json({{"vantor", 1}, {"id", 5}, {"json", {{"ok", true}}}}));
}

TEST_F(BridgeChannel_, RefusesMalformedMessagesWithoutRunningACommand) {
  // One character over the limit, the shortest name that has to be refused.
  const std::string long_name(web_message::kCommandNameLimit + 1, 'x');
  // Seventeen tiny headers test the limit on their number. The x-big case below tests the limit on
  // their size, where the value alone fills the limit and the name takes it over.
  json many_headers = json::object();
  for (int i = 0; i < 17; ++i)
    many_headers["h" + std::to_string(i)] = "v";
  struct Case {
    std::string message;
    std::uint64_t answered_id;  // 0: nothing to answer
  };
  // The first four have no usable version or id, so there is no call to answer and they are
  // dropped in silence. Once the version is 1 and the id is positive, whatever else is wrong is
  // answered under that id, so the page's call does not hang.
  const std::vector<Case> cases = {
      {"not json", 0},
      {R"({"vantor":2,"id":3,"name":"shell_x"})", 0},
      {R"({"vantor":1,"id":0,"name":"shell_x"})", 0},
      {R"({"vantor":1,"id":-4,"name":"shell_x"})", 0},
      {R"({"vantor":1,"id":3})", 3},
      {R"({"vantor":1,"id":3,"name":7})", 3},
      {json{{"vantor", 1}, {"id", 4}, {"name", long_name}}.dump(), 4},
      {json{{"vantor", 1}, {"id", 5}, {"name", "shell_x"}, {"headers", many_headers}}.dump(), 5},
      {json{{"vantor", 1},
            {"id", 6},
            {"name", "shell_x"},
            {"headers", {{"x-big", std::string(web_message::kHeadersSizeLimit, 'v')}}}}
           .dump(),
       6},
      {R"({"vantor":1,"id":7,"name":"shell_save_file","body":-1})", 7},
      {R"({"vantor":1,"id":8,"name":"shell_save_file","body":"5"})", 8},
      // Over the limit: refused unread, its id taken from the front where the page puts it.
      {R"({"vantor":1,"id":9,"name":"shell_x","args":{"a":")" +
           std::string(kArgumentTextLimit + web_message::kHeadersSizeLimit + 4096, 'a') + "\"}}",
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    // Messages pile up in posted over all the cases, so silence is shown by an unchanged count,
    // not by an empty list.
    const std::size_t before = posted["w1"].size();
    send("w1", c.message);
    if (c.answered_id != 0) {
      EXPECT_EQ(next_posted("w1"),
                json({{"vantor", 1}, {"id", c.answered_id}, {"error", "invalid argument"}}));
    } else {
      // Runs what is still queued first, so that an answer posted late would be counted.
      ui.drain();
      EXPECT_EQ(posted["w1"].size(), before);
    }
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeChannel_, KeepsAWindowsOrderWhenALargeMessageIsParsedOnAWorker) {
  // The record is 4 MiB (4,194,304 characters), which is enough to send the parsing to a worker.
  // The two small messages after it could overtake it.
  const std::string large = json{{"vantor", 1},
                                 {"id", 1},
                                 {"name", "shell_log_open_failure"},
                                 {"args", {{"record", std::string(4 << 20, 'r')}}}}
                                .dump();
  send("w1", large);
  send("w1", R"({"vantor":1,"id":2,"name":"shell_close_ack","args":{"id":"x"}})");
  send("w2", R"({"vantor":1,"id":1,"name":"shell_app_version","args":{}})");
  // The large call arrives only when its worker has finished, so the test waits for all three
  // before it looks at their order.
  ASSERT_TRUE(ui.run_until([&] { return calls.size() == 3; }));
  std::vector<std::string> order;
  for (const auto& dispatched : calls)
    order.push_back(dispatched.call.label + ":" + dispatched.call.name);
  // Another window's call does not wait for it; the window's own later call does.
  EXPECT_EQ(order, (std::vector<std::string>{"w2:shell_app_version", "w1:shell_log_open_failure",
                                             "w1:shell_close_ack"}));
  // The large call comes second in the expected order, and its record must have come through the
  // worker at full length.
  EXPECT_EQ(calls[1].call.arguments->at("record").get_ref<const std::string&>().size(), 4u << 20);
}

TEST_F(BridgeChannel_, PullsRawBodiesFromThePagesUploadIntoTheFile) {
  // Zero bytes need no upload at all, one byte is the smallest that does, and 64 MiB takes many
  // reads.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{64} << 20}) {
    SCOPED_TRACE(size);
    calls.clear();
    send("w1", call_message(1, "shell_save_file", size));
    // The command is dispatched on the message alone, before any byte of the body has been sent.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].call.raw_body);
    EXPECT_FALSE(calls[0].call.arguments);
    // The size is the announced count. The view is empty because the bytes are not in memory: they
    // can only be had through write_into.
    EXPECT_EQ(calls[0].call.raw_body->size(), size);
    EXPECT_TRUE(calls[0].call.raw_body->view().empty());

    const auto path = folder / ("saved-" + std::to_string(size));
    auto save = save_in_background(calls[0].call, path);
    // The request for an upload comes from the running save, so the save has to be started before
    // a ticket can be waited for. For an empty body the wait would be in vain.
    if (size > 0) {
      const json asked = next_posted("w1");
      ASSERT_EQ(asked["id"], 1);
      const std::string ticket = asked["upload"];
      auto body = make_double<PatternStream>(size, 256 * 1024);
      const Served served =
          request("w1", "POST", "https://vantor.localhost/.vantor/upload/" + ticket,
                  kAppOriginHeader, body);
      EXPECT_EQ(served.status, 204);
      // For 64 MiB this asks for at least 256 reads, which shows the body being taken in pieces.
      // For one byte the bound is 0 and asks nothing.
      EXPECT_GE(body->reads.load(), size / (256 * 1024));
    }
    EXPECT_FALSE(finish(*this, ui, save));
    EXPECT_TRUE(file_holds_pattern(path, size));
    ui.drain();
    EXPECT_EQ(posted["w1"].size(), taken["w1"]);  // no upload asked for an empty body
  }
}

TEST_F(BridgeChannel_, FailsASaveWhoseBodyIsNotExactlyTheAnnouncedCount) {
  struct Case {
    const char* name;
    std::uint64_t sent;
    std::optional<std::string> content_length;
  };
  // Each case is measured against the 1000 bytes announced below. In the third the bytes
  // themselves are right, and the header's 999 is enough to refuse them.
  const std::vector<Case> cases = {
      {"one byte short", 999, std::nullopt},
      {"one byte more", 1001, std::nullopt},
      {"a Content-Length that disagrees", 1000, "999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    send("w1", call_message(2, "shell_save_as", 1000));
    const auto path = folder / (std::string("wrong-") + c.name);
    auto save = save_in_background(calls.at(0).call, path);
    // The save is already waiting at this point, since the ticket is only posted once it asks for
    // the body.
    const std::string ticket = next_posted("w1")["upload"];
    HeaderList headers = kAppOriginHeader;
    if (c.content_length)
      headers.emplace_back("Content-Length", *c.content_length);
    const Served served = request("w1", "POST", "https://vantor.localhost/.vantor/upload/" + ticket,
                                  headers, make_double<PatternStream>(c.sent, 100));
    // Both ends have to learn of it: the page by the 400, and the command by an error from its
    // save, so that a file of the wrong length is not reported as saved.
    EXPECT_EQ(served.status, 400);
    EXPECT_TRUE(finish(*this, ui, save));
  }
}

TEST_F(BridgeChannel_, TakesAnUploadOnlyOnceFromItsOwnWindowsPageRightlyMade) {
  send("w1", call_message(3, "shell_save_file", 5));
  const auto path = folder / "once";
  auto save = save_in_background(calls.at(0).call, path);
  const std::string ticket = next_posted("w1")["upload"];
  const std::string address = "https://vantor.localhost/.vantor/upload/" + ticket;
  // Makes a new stream for each request, so none of them gets one that an earlier request has
  // already read from.
  auto body = [] { return make_double<PatternStream>(5, 5); };
  struct Refusal {
    const char* name;
    WindowLabel label;
    std::string method;
    std::string uri;
    HeaderList headers;
    int status;
  };
  // The status tells which rule refused: 403 for the origin, 405 for the method, 404 for a ticket
  // that is not valid for this window, spelling or address.
  const std::vector<Refusal> refusals = {
      {"another origin", "w1", "POST", address, {{"Origin", "https://evil.example"}}, 403},
      {"no origin", "w1", "POST", address, {}, 403},
      {"another method", "w1", "GET", address, kAppOriginHeader, 405},
      {"another window", "w2", "POST", address, kAppOriginHeader, 404},
      {"a forged ticket", "w1", "POST",
       "https://vantor.localhost/.vantor/upload/" + std::string(32, 'a'), kAppOriginHeader, 404},
      {"a ticket in capitals", "w1", "POST",
       "https://vantor.localhost/.vantor/upload/" +
           [&] {
             // Tickets are compared exactly, so the same ticket in capitals is an unknown one.
             std::string upper = ticket;
             for (char& ch : upper)
               ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return upper;
           }(),
       kAppOriginHeader, 404},
      {"a byte ticket's address", "w1", "GET", "https://vantor.localhost/.vantor/bytes/" + ticket,
       kAppOriginHeader, 404},
  };
  // These run while the save is still waiting. After a good upload the ticket would be spent, and
  // they could no longer show that a refusal leaves it usable.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(request(r.label, r.method, r.uri, r.headers, body()).status, r.status);
  }
  // None of those spent the ticket: the page's own upload still goes through, once.
  EXPECT_EQ(request("w1", "POST", address, kAppOriginHeader, body()).status, 204);
  EXPECT_FALSE(finish(*this, ui, save));
  EXPECT_TRUE(file_holds_pattern(path, 5));
  // The very request that got 204 now gets 404, because the ticket went with its first good use.
  EXPECT_EQ(request("w1", "POST", address, kAppOriginHeader, body()).status, 404);
}

TEST_F(BridgeChannel_, HandsByteAnswersOutOnceThroughATicket) {
  send("w1", R"({"vantor":1,"id":11,"name":"shell_open_bytes","args":{"id":1}})");
  send("w1", R"({"vantor":1,"id":12,"name":"shell_migration_blob","args":{"name":"x"}})");
  send("w1", R"({"vantor":1,"id":13,"name":"shell_open_bytes","args":{"id":2}})");
  ASSERT_EQ(calls.size(), 3u);
  const std::string document(300 * 1024, 'd');
  // Three different answers: real bytes, a null pointer, and bytes of length zero. Null is a
  // failure and reaches the page as the error "read", while zero bytes are a good answer with a
  // ticket of their own.
  calls[0].respond(make_bytes(document));
  calls[1].respond(SharedBytes{});
  calls[2].respond(make_bytes(std::string_view()));

  const json answer = next_posted("w1");
  EXPECT_EQ(answer["id"], 11);
  EXPECT_EQ(answer["size"], document.size());
  const std::string address =
      "https://vantor.localhost/.vantor/bytes/" + answer["bytes"].get<std::string>();
  EXPECT_EQ(next_posted("w1"), json({{"vantor", 1}, {"id", 12}, {"error", "read"}}));
  const json empty = next_posted("w1");
  EXPECT_EQ(empty["size"], 0);

  // Another window, a foreign origin and a wrong method are tried first. The 200 further down then
  // shows that none of them used up the ticket.
  EXPECT_EQ(request("w2", "GET", address).status, 404);
  EXPECT_EQ(request("w1", "GET", address, {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(request("w1", "POST", address, kAppOriginHeader).status, 405);
  const Served served = request("w1", "GET", address, kAppOriginHeader);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, document);
  EXPECT_EQ(served.header("Content-Length"), std::to_string(document.size()));
  EXPECT_EQ(served.header("Content-Type"), "application/octet-stream");
  // The bytes are handed out once, so a second fetch finds nothing.
  EXPECT_EQ(request("w1", "GET", address).status, 404);

  const Served nothing = request(
      "w1", "GET", "https://vantor.localhost/.vantor/bytes/" + empty["bytes"].get<std::string>());
  // An empty answer is still fetched like the others and gives 200 with no body, not 404.
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "");
}

TEST_F(BridgeChannel_, VoidsAPagesTicketsAndAnswersWhenThePageChanges) {
  // The three calls leave one thing of each kind behind for the page change: a call not yet
  // answered, a byte ticket not yet fetched, and a save waiting for its upload.
  send("w1", R"({"vantor":1,"id":1,"name":"shell_pick_file","args":{}})");
  send("w1", R"({"vantor":1,"id":2,"name":"shell_open_bytes","args":{"id":1}})");
  send("w1", call_message(3, "shell_save_file", 10));
  ASSERT_EQ(calls.size(), 3u);
  calls[1].respond(make_bytes("abc"));
  const std::string bytes_ticket = next_posted("w1")["bytes"];
  auto save = save_in_background(calls[2].call, folder / "left");
  const std::string upload_ticket = next_posted("w1")["upload"];

  channel.page_changed("w1");
  // The waiting save ends now, not when the page would have had to send.
  const auto started = std::chrono::steady_clock::now();
  // True means the save ended with an error, as its body can no longer come.
  EXPECT_TRUE(finish(*this, ui, save));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(request("w1", "GET", "https://vantor.localhost/.vantor/bytes/" + bytes_ticket).status,
            404);
  EXPECT_EQ(request("w1", "POST", "https://vantor.localhost/.vantor/upload/" + upload_ticket,
                    kAppOriginHeader, make_double<PatternStream>(10, 10))
                .status,
            404);
  // The old page's answer would settle the new page's call of the same id: it is dropped.
  calls[0].respond(json{{"ok", true}});
  // Lets an answer that was wrongly posted arrive before the counts are compared.
  ui.drain();
  EXPECT_EQ(posted["w1"].size(), taken["w1"]);

  // The new page is served as usual; a window that ends takes nothing more.
  send("w1", R"({"vantor":1,"id":1,"name":"shell_app_version","args":{}})");
  // The new page uses id 1 again, the id of the old page's unanswered call, and must get its own
  // answer under it.
  calls.back().respond(json("0.4.7"));
  EXPECT_EQ(next_posted("w1"), json({{"vantor", 1}, {"id", 1}, {"json", "0.4.7"}}));
  channel.detach("w1");
  send("w1", R"({"vantor":1,"id":2,"name":"shell_app_version","args":{}})");
  // Three calls from the old page and one from the new. The message sent after detach adds none.
  EXPECT_EQ(calls.size(), 4u);
}

TEST(UploadBody, GivesUpWhenThePageNeverSendsOrIsGone) {
  // Accepts everything it is given, so an error from write_into below can only come from the body
  // itself.
  struct NullFile final : OutputFile {
    std::error_code set_permissions(const FilePermissions&) override { return {}; }
    std::error_code write_all(const Bytes&) override { return {}; }
    std::error_code sync() override { return {}; }
    std::error_code close() override { return {}; }
  } out;
  // The slot exists but nobody ever fills it, so the wait runs out. The 50 milliseconds keep the
  // test short.
  const UploadBody never(
      10, [] { return std::make_shared<UploadSlot>(); }, std::chrono::milliseconds(50));
  EXPECT_EQ(never.write_into(out), std::errc::timed_out);
  // A null slot stands for a page that is gone. The test asks only for some error, not for a
  // particular one.
  const UploadBody gone(10, [] { return std::shared_ptr<UploadSlot>(); });
  EXPECT_TRUE(gone.write_into(out));
}

}  // namespace
}  // namespace vantor::windows_edition::testing
