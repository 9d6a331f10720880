/*
 * These tests drive sign-in mostly through handle_auth with the ops "start", "session" and
 * "logout", then compare the JSON answer with the traces left in AuthWorld: browser launches, HTTP
 * requests, receiver answers and stored records. A start runs the whole flow inside the call, so
 * the browser's behaviour is queued beforehand. Table tests build a fresh world for each row,
 * which keeps ports, cached discovery and credentials from leaking between rows. Some session
 * tests call the record functions directly, and the last test goes through the shell command to
 * cover window handling.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../shell/shell_harness.hpp"
#include "auth_world.hpp"
#include "core/auth/browser_signin.hpp"
#include "core/auth/session.hpp"
#include "core/auth/shell_auth.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;

// emplace does not overwrite, so a repeated name keeps its first value, the same rule FakeBrowser
// applies to its launches.
std::map<std::string, std::string> first_values(const std::string& form) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : parse_form(form))
    values.emplace(name, value);
  return values;
}

TEST(SignIn, HappyPathStoresTheSessionAndShowsThePageOnlyTheUser) {
  AuthWorld world;
  // The two requests ahead of the real one must not end the flow. The forged one even carries the
  // good code, so only its state can give it away.
  world.browser_redirects({"/favicon.ico", "/oauth2redirect?state=forged&code=good-code",
                           "/oauth2redirect?state={state}&code=good-code"});
  const json answer = handle_auth(world.state, world.ports(), "start", "google");
  EXPECT_EQ(answer,
            json({{"signedIn", true},
                  {"user",
                   {{"name", "홍길동"}, {"email", "hong@example.com"}, {"provider", "google"}}}}));

  // The authorization request: the endpoint's own query first, then the nine pairs.
  ASSERT_EQ(world.browser.launches.size(), 1u);
  const auto& launch = world.browser.launches[0];
  const std::string prefix =
      "https://id.example.com/auth?prompt=login&response_type=code&client_id=vantor-desktop"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A41000%2Foauth2redirect"
      "&scope=openid+profile+email&state=";
  // Only the prefix is compared because the random state follows it. 41000 is the first port
  // FakeLoopback gives out, and the redirect address appears percent-encoded.
  EXPECT_EQ(launch.url.substr(0, prefix.size()), prefix);
  EXPECT_NE(launch.url.find("&code_challenge_method=S256&kc_idp_hint=google"), std::string::npos);
  EXPECT_EQ(launch.query.at("state").size(), 22u);
  EXPECT_EQ(launch.query.at("nonce").size(), 22u);
  // The state ties the redirect to this flow and the nonce ties the id token to it, so one value
  // must not serve for both.
  EXPECT_NE(launch.query.at("state"), launch.query.at("nonce"));

  // The forged and stray requests were refused, the real one got the success page.
  const auto channel = world.loopback.channel(41000);
  // One answer per request, in order of arrival: the stray path gets 404, the wrong state 400 and
  // the real redirect 200.
  ASSERT_EQ(channel->answers.size(), 3u);
  EXPECT_EQ(channel->answers[0].status, 404);
  EXPECT_EQ(channel->answers[1].status, 400);
  EXPECT_EQ(channel->answers[2].status, 200);
  EXPECT_TRUE(channel->closed);

  // The token request proves the verifier behind the challenge.
  const auto requests = world.http.requests();
  // Index 0 is the discovery GET and index 1 the token POST; a successful sign-in makes no other
  // request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].url, "https://id.example.com/token");
  EXPECT_EQ(requests[1].limit, std::chrono::milliseconds(20000));
  EXPECT_TRUE(
      requests[1].body.starts_with("grant_type=authorization_code&code=good-code&redirect_uri="));
  EXPECT_NE(requests[1].body.find("&client_id=vantor-desktop&code_verifier="), std::string::npos);
  const auto token_form = first_values(requests[1].body);
  // The token request has to repeat the redirect address of the authorization request, port
  // included.
  EXPECT_EQ(token_form.at("redirect_uri"), "http://127.0.0.1:41000/oauth2redirect");
  // Hashing the verifier again must give the challenge the browser carried. This link is what lets
  // the provider tell that both requests come from the same client.
  EXPECT_EQ(code_challenge_of(token_form.at("code_verifier")), launch.query.at("code_challenge"));
  // 43 characters is the shortest verifier PKCE allows.
  EXPECT_EQ(token_form.at("code_verifier").size(), 43u);

  const std::string stored = world.credentials.items.at("login.kr.vantor.office|login");
  const json record = json::parse(stored);
  // Parsing and dumping again gives the same bytes only if the text was stored without spaces and
  // with sorted keys, since nlohmann::json keeps object members in key order.
  EXPECT_EQ(stored, record.dump());  // compact, members sorted
  EXPECT_EQ(record.at("issuer"), "https://id.example.com");
  EXPECT_EQ(record.at("refreshToken"), "rt-1");
  // The token's header starts with {" and those two bytes encode to "ey" in base64url, so this
  // shows that the raw token was stored and not its decoded claims.
  EXPECT_EQ(record.at("idToken").get<std::string>().substr(0, 2), "ey");
  EXPECT_FALSE(world.state.pending_flow);
  // The session op has to find the user in the record just saved; the state is the same but no
  // flow is running any more.
  EXPECT_EQ(handle_auth(world.state, world.ports(), "session", std::nullopt)["user"]["name"],
            "홍길동");
}

// Each row breaks one step of the flow. Whatever the step, the answer holds just signedIn and an
// error code, and nothing may be left behind: no record, no fallback, no pending flow, no open
// port.
TEST(SignIn, OutcomesThatAreNotASignIn) {
  struct Case {
    const char* what;
    std::function<void(AuthWorld&)> arrange;
    std::optional<std::string> provider = "google";
    // "cancel" is kept for the user's own choice, declining or walking away; the other rows of
    // this table expect "error".
    const char* code = "error";
    // False for rows that must stop before the browser is opened, such as an unknown provider or a
    // refused port.
    bool browser_opened = true;
    std::string issuer = "https://id.example.com";
  };
  const Case cases[] = {
      {"user declines",
       [](AuthWorld& w) {
         // access_denied is the one provider error here that reads as the user's decision;
         // server_error in the next row gives "error".
         w.browser_redirects({"/oauth2redirect?state={state}&error=access_denied"});
       },
       "google", "cancel"},
      {"provider error",
       [](AuthWorld& w) {
         w.browser_redirects({"/oauth2redirect?state={state}&error=server_error"});
       }},
      {"empty code",
       [](AuthWorld& w) { w.browser_redirects({"/oauth2redirect?state={state}&code="}); }},
      {"user walks away",
       [](AuthWorld& w) {
         // Large slices bring the manual clock to the flow's time limit after a few empty waits.
         // The empty redirect list makes this launch send nothing.
         w.loopback.slice_advance = std::chrono::seconds(20);
         w.browser_redirects({});
       },
       "google", "cancel"},
      {"provider not offered", [](AuthWorld&) {}, "apple", "error", false},
      {"no provider", [](AuthWorld&) {}, std::nullopt, "error", false},
      {"provider in other case", [](AuthWorld&) {}, "Google", "error", false},
      {"discovery fails", [](AuthWorld& w) { w.discovery["issuer"] = "https://other.example.com"; },
       "google", "error", false},
      {"no loopback port", [](AuthWorld& w) { w.loopback.refuse = true; }, "google", "error",
       false},
      {"no browser", [](AuthWorld& w) { w.browser.broken = true; }},
      {"authorization endpoint neither http nor https",
       [](AuthWorld& w) { w.browser_redirects({"/oauth2redirect?state={state}&code=good-code"}); },
       "google", "error", false, "ftp://127.0.0.1"},
      {"token request refused",
       [](AuthWorld& w) { w.browser_redirects({"/oauth2redirect?state={state}&code=bad-code"}); }},
      {"token response not JSON",
       [](AuthWorld& w) {
         // Replaces the token handler the world installed under the same key, so the status is 200
         // but the body cannot be parsed.
         w.http.on("POST https://id.example.com/token", [](const RecordedRequest&) {
           return Result<HttpResponse>(HttpResponse{200, "<html>"});
         });
         w.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
       }},
      {"id token for another nonce",
       [](AuthWorld& w) {
         // With a nonce already in claims the world does not fill in the flow's own, so the token
         // arrives with a foreign one.
         w.claims["nonce"] = "replayed";
         w.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
       }},
      {"id token expired",
       [](AuthWorld& w) {
         // An expiry equal to the current time already counts as expired; this row pins the
         // boundary.
         w.claims["exp"] = kNow;
         w.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
       }},
      {"id token for another client",
       [](AuthWorld& w) {
         w.claims["aud"] = "someone-else";
         w.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
       }},
  };
  for (const auto& c : cases) {
    // Only "google" is configured, which is why the "apple" row fails although AuthWorld offers it
    // by default.
    AuthWorld world(c.issuer, {"google"});
    c.arrange(world);
    const json answer = handle_auth(world.state, world.ports(), "start", c.provider);
    EXPECT_EQ(answer, json({{"signedIn", false}, {"error", c.code}})) << c.what;
    // The row with the broken browser still expects a launch, because FakeBrowser records it
    // before reporting failure.
    EXPECT_EQ(!world.browser.launches.empty(), c.browser_opened) << c.what;
    EXPECT_TRUE(world.credentials.items.empty()) << c.what;
    EXPECT_FALSE(world.state.session_fallback) << c.what;
    EXPECT_FALSE(world.state.pending_flow) << c.what;
    // Covers whatever ports were bound. The map is empty when the flow stopped before bind or bind
    // refused, and then there is nothing to check.
    for (const auto& [port, channel] : world.loopback.channels)
      EXPECT_TRUE(channel->closed) << c.what;
  }
}

// The first flow waits on its own thread while the second start runs on this one, both on the same
// state. The second must end the first as "cancel" and still complete with its own port, state and
// nonce.
TEST(SignIn, ANewerStartCancelsTheFlowThatWaits) {
  AuthWorld world;
  world.browser_redirects({});  // the first browser page is left alone
  // The manual clock stands still, so the first flow cannot time out. A timeout also answers
  // "cancel" and would hide a missing cancellation.
  world.loopback.slice_advance = std::chrono::milliseconds(0);
  auto first = std::async(std::launch::async, [&] {
    return handle_auth(world.state, world.ports(), "start", "google");
  });
  // A launch is recorded and its behaviour taken under the same lock, so after this wait the empty
  // behaviour is used up and the next one queued belongs to the second flow.
  ASSERT_TRUE(world.browser.wait_for_launches(1));
  world.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
  const json second = handle_auth(world.state, world.ports(), "start", "apple");
  // get() also joins the first flow, so launches can be read below without the lock.
  EXPECT_EQ(first.get(), json({{"signedIn", false}, {"error", "cancel"}}));
  EXPECT_EQ(second["signedIn"], true);
  EXPECT_EQ(second["user"]["provider"], "apple");
  ASSERT_EQ(world.browser.launches.size(), 2u);
  EXPECT_NE(world.browser.launches[0].port, world.browser.launches[1].port);
  EXPECT_NE(world.browser.launches[0].query["state"], world.browser.launches[1].query["state"]);
  EXPECT_NE(world.browser.launches[0].query["nonce"], world.browser.launches[1].query["nonce"]);
}

// Membership is demanded only for the issuer ending in /realms/vantor; /realms/vantor2 and an
// issuer without a realm admit users without it. One matching group is enough, but it must match
// exactly: "/vantor/Staff" and the parent "/vantor" do not count.
TEST(SignIn, GroupTestForRealmIssuers) {
  struct Case {
    std::string issuer;
    json groups;  // null: no claim
    bool admitted;
  };
  // Braces make a JSON array, while the bare "/vantor/staff" is a string; that row shows that a
  // claim of the wrong type is refused even when its text would match.
  const Case cases[] = {
      {"https://id.example.com/realms/vantor", {"/other", "/vantor/manager"}, true},
      {"https://id.example.com/realms/vantor", {"/vantor/staff"}, true},
      {"https://id.example.com/realms/vantor", {"/vantor/admin"}, true},
      {"https://id.example.com/realms/vantor", nullptr, false},
      {"https://id.example.com/realms/vantor", {"/vantor/Staff", "/vantor"}, false},
      {"https://id.example.com/realms/vantor", "/vantor/staff", false},
      {"https://id.example.com/realms/vantor2", nullptr, true},
      {"https://id.example.com", {"/other"}, true},
  };
  for (const auto& c : cases) {
    AuthWorld world(c.issuer);
    // A null row leaves the claim out instead of sending a null value.
    if (!c.groups.is_null())
      world.claims["groups"] = c.groups;
    world.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
    const json answer = handle_auth(world.state, world.ports(), "start", "google");
    EXPECT_EQ(answer["signedIn"], c.admitted) << c.issuer << " " << c.groups;
    const auto requests = world.http.requests();
    // Admitted users are done here; the checks below are for a refusal.
    if (c.admitted) {
      EXPECT_EQ(world.credentials.items.size(), 1u) << c.groups;
      continue;
    }
    EXPECT_EQ(answer, json({{"signedIn", false}, {"error", "denied"}}));
    EXPECT_TRUE(world.credentials.items.empty());
    EXPECT_FALSE(world.state.session_fallback);
    // The refusal comes after the code was exchanged, so the provider already has a session. The
    // third request ends it with the refresh token just received, since no record is kept that
    // could do so later.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].url, c.issuer + "/logout");
    EXPECT_EQ(requests[2].body, "client_id=vantor-desktop&refresh_token=rt-1");
    EXPECT_EQ(requests[2].limit, std::chrono::milliseconds(10000));
    EXPECT_TRUE(requests[2].headers.empty());
  }
}

TEST(SignIn, MissingRefreshTokenStillSignsIn) {
  AuthWorld world;
  // Makes the token response omit refresh_token altogether; the record still gets the member, as
  // an empty string.
  world.refresh_token.clear();
  world.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
  EXPECT_EQ(handle_auth(world.state, world.ports(), "start", "google")["signedIn"], true);
  EXPECT_EQ(json::parse(world.credentials.items.begin()->second)["refreshToken"], "");
}

TEST(Session, UserRecordFromClaims) {
  const std::string long_name(150, 'n');
  std::string long_korean;
  // Each "가" takes three bytes in UTF-8, so this is 150 characters in 450 bytes. It separates a
  // limit counted in characters from one counted in bytes.
  for (int i = 0; i < 150; ++i)
    long_korean += "가";
  const std::string long_email = std::string(245, 'e') + "@x.io";
  struct Case {
    json claims;
    std::string provider;
    json user;
  };
  // The name is the first non-empty string among name, preferred_username and email, then "사용자";
  // the number 5 is skipped like a missing claim. A provider such as "other" becomes empty, and
  // claims that are not an object count as no claims. Names are cut to 100 characters, which is
  // 300 bytes for the Korean one, and the 250-character email to 200.
  const Case cases[] = {
      {{{"name", "A"}, {"preferred_username", "b"}, {"email", "c@x"}},
       "google",
       {{"name", "A"}, {"email", "c@x"}, {"provider", "google"}}},
      {{{"name", ""}, {"preferred_username", "b"}},
       "apple",
       {{"name", "b"}, {"email", ""}, {"provider", "apple"}}},
      {{{"name", 5}, {"email", "c@x"}},
       "other",
       {{"name", "c@x"}, {"email", "c@x"}, {"provider", ""}}},
      {{{"email", ""}}, "", {{"name", "사용자"}, {"email", ""}, {"provider", ""}}},
      {json::array(), "google", {{"name", "사용자"}, {"email", ""}, {"provider", "google"}}},
      {{{"name", long_name}, {"email", long_email}},
       "google",
       {{"name", long_name.substr(0, 100)},
        {"email", long_email.substr(0, 200)},
        {"provider", "google"}}},
      {{{"name", long_korean}},
       "google",
       {{"name", long_korean.substr(0, 300)}, {"email", ""}, {"provider", "google"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_from_claims(c.claims, c.provider), c.user) << c.claims;
}

// The credential store is asked first and the in-memory fallback only when it gives no usable
// text. The record found must then name exactly the configured issuer and contain a user.
TEST(Session, StoredRecordsAndTheFallback) {
  const json user = {{"email", ""}, {"name", "n"}, {"provider", ""}};
  const json good = {
      {"idToken", "t"}, {"issuer", "https://id.example.com"}, {"refreshToken", ""}, {"user", user}};
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<json> fallback;
    bool unreachable = false;
    bool signed_in = false;
  };
  // The last two flags are unreachable and signed_in. Broken JSON in the store hides a good
  // fallback, while invalid UTF-8 counts as nothing stored and lets the fallback through. A
  // trailing slash is enough to make the issuer a different one.
  const Case cases[] = {
      {"stored record", good.dump(), std::nullopt, false, true},
      {"nothing anywhere", std::nullopt, std::nullopt},
      {"only the fallback", std::nullopt, good, false, true},
      {"store unreachable, fallback", std::nullopt, good, true, true},
      {"stored text not JSON hides the fallback", "{nope", good},
      {"stored text not UTF-8 reads the fallback", "{\"\xff\"", good, false, true},
      {"other issuer", json({{"issuer", "https://old.example.com"}, {"user", user}}).dump(),
       std::nullopt},
      {"issuer with a slash", json({{"issuer", "https://id.example.com/"}, {"user", user}}).dump(),
       std::nullopt},
      {"no user", json({{"issuer", "https://id.example.com"}}).dump(), std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    AuthWorld world;
    // Put straight into items, so that even text that is not UTF-8 reaches the reading code
    // unchanged.
    if (c.stored)
      world.credentials.items["login.kr.vantor.office|login"] = *c.stored;
    world.state.session_fallback = c.fallback;
    world.credentials.unreachable = c.unreachable;
    const json answer = handle_auth(world.state, world.ports(), "session", std::nullopt);
    if (c.signed_in)
      EXPECT_EQ(answer, json({{"signedIn", true}, {"user", user}})) << c.what;
    else
      EXPECT_EQ(answer, json({{"signedIn", false}, {"providers", {"google", "apple"}}})) << c.what;
    // Reading a session must work offline: neither outcome may contact the provider.
    EXPECT_TRUE(world.http.requests().empty()) << c.what;
  }
}

TEST(Session, RecordsBeyondTheCredentialLimitLiveInMemory) {
  struct Case {
    std::size_t units;
    bool in_store;
  };
  // A record of the given length in UTF-16 code units; "😀" counts two.
  for (const Case c : {Case{1280, true}, Case{1281, false}}) {
    AuthWorld world;
    json record = {
        {"idToken", ""}, {"issuer", "https://id.example.com"}, {"refreshToken", ""}, {"user", "😀"}};
    // Measured with an empty idToken. Each "x" then adds one unit and needs no escaping, so a base
    // of 100 would take 1180 of them to reach 1280.
    const std::size_t base = utf16_length(compact_record(record));
    record["idToken"] = std::string(c.units - base, 'x');
    ASSERT_EQ(utf16_length(compact_record(record)), c.units);
    // Stale data is planted in both places, because a save must clear the place it does not use.
    // An old stored record would otherwise be read ahead of the new fallback.
    world.state.session_fallback = json{{"old", true}};
    const json older = {{"issuer", "https://id.example.com"}, {"user", "older"}};
    world.credentials.items["login.kr.vantor.office|login"] = older.dump();
    save_session(world.state, world.credentials, record);
    EXPECT_EQ(world.credentials.items.size(), c.in_store ? 1u : 0u) << c.units;
    EXPECT_EQ(world.state.session_fallback, c.in_store ? std::nullopt : std::optional(record))
        << c.units;
    // Callers get the same record back whichever place holds it.
    EXPECT_EQ(load_session(world.state, world.credentials), record) << c.units;
  }
}

TEST(Session, LogoutForgetsEverywhereAndEndsTheProviderSession) {
  AuthWorld world;
  world.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
  ASSERT_EQ(handle_auth(world.state, world.ports(), "start", "google")["signedIn"], true);
  // Both places now hold a record, so logout has to clear both. This one has no refresh token; the
  // "rt-1" sent below can only come from the stored record.
  world.state.session_fallback = json{{"issuer", "https://id.example.com"}, {"user", 1}};
  // Discovery fails from here on, so the end-session address has to be the one remembered from
  // sign-in.
  world.http.on("GET https://id.example.com/.well-known/openid-configuration",
                [](const RecordedRequest&) { return Result<HttpResponse>(fail("offline")); });

  EXPECT_EQ(handle_auth(world.state, world.ports(), "logout", std::nullopt), nullptr);
  EXPECT_TRUE(world.credentials.items.empty());
  EXPECT_FALSE(world.state.session_fallback);
  const auto requests = world.http.requests();
  ASSERT_EQ(requests.size(), 3u);  // discovery from the cache, then the end-session request
  EXPECT_EQ(requests[2].body, "client_id=vantor-desktop&refresh_token=rt-1");

  // Nothing stored: no network at all.
  EXPECT_EQ(handle_auth(world.state, world.ports(), "logout", std::nullopt), nullptr);
  EXPECT_EQ(world.http.requests().size(), 3u);
}

// libcurl and the URL parser read some addresses differently: the code, the verifier and
// the refresh token must go where discovery's origin check looked, not where the raw text
// leads another parser.
TEST(SignIn, TokenAndEndSessionRequestsGoWhereTheOriginCheckLooked) {
  // A backslash is read as a slash, so what follows it is path and the host stays id.example.com.
  // The default port is dropped, a space becomes %20, and "/x/../token" resolves to "/token".
  const struct {
    const char* written;  // after the issuer's origin
    const char* sent;
  } cases[] = {
      {"\\@attacker.example/", "https://id.example.com/@attacker.example/"},
      {":443/", "https://id.example.com/"},
      {"/a b/", "https://id.example.com/a%20b/"},
      {"/x/../", "https://id.example.com/"},
  };
  for (const auto& c : cases) {
    AuthWorld world;
    world.discovery["token_endpoint"] = std::string("https://id.example.com") + c.written + "token";
    world.discovery["end_session_endpoint"] =
        std::string("https://id.example.com") + c.written + "logout";
    world.browser_redirects({"/oauth2redirect?state={state}&code=good-code"});
    // The answer is not checked because some rewritten addresses have no handler and are refused.
    // FakeHttp records them all the same, and only the address matters here.
    handle_auth(world.state, world.ports(), "start", "google");
    // Stored by hand so that logout has a refresh token to send even in rows where the sign-in
    // failed.
    world.credentials.items["login.kr.vantor.office|login"] =
        json({{"issuer", "https://id.example.com"}, {"refreshToken", "r"}, {"user", 1}}).dump();
    handle_auth(world.state, world.ports(), "logout", std::nullopt);

    std::vector<std::string> posts;
    // Discovery GETs are left out, leaving the token request and then the end-session request.
    for (const auto& request : world.http.requests()) {
      if (request.method == "POST")
        posts.push_back(request.url);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{std::string(c.sent) + "token",
                                               std::string(c.sent) + "logout"}))
        << c.written;
  }
}

// Nothing is cached in this fresh world, so logout has to ask for discovery, which fails. The
// record must go anyway, and without an end-session address the single GET stays the only request.
TEST(Session, LogoutWithTheProviderDownStillDeletes) {
  AuthWorld world;
  world.credentials.items["login.kr.vantor.office|login"] =
      json({{"issuer", "https://id.example.com"}, {"refreshToken", "r"}, {"user", 1}}).dump();
  world.http.on("GET https://id.example.com/.well-known/openid-configuration",
                [](const RecordedRequest&) { return Result<HttpResponse>(fail("offline")); });
  EXPECT_EQ(handle_auth(world.state, world.ports(), "logout", std::nullopt), nullptr);
  EXPECT_TRUE(world.credentials.items.empty());
  EXPECT_EQ(world.http.requests().size(), 1u);
}

TEST(ShellAuth, WithoutConfigurationAndForOtherOps) {
  // A state without a login configuration: session and logout answer null, while start still
  // answers in the shape of a failed sign-in.
  SignInState unconfigured(std::nullopt);
  AuthWorld world;
  const AuthPorts ports = world.ports();
  EXPECT_EQ(handle_auth(unconfigured, ports, "session", std::nullopt), nullptr);
  EXPECT_EQ(handle_auth(unconfigured, ports, "logout", std::nullopt), nullptr);
  EXPECT_EQ(handle_auth(unconfigured, ports, "start", "google"),
            json({{"signedIn", false}, {"error", "error"}}));
  // Op names are matched exactly, so another case or an empty name gives null and does not fall
  // back to some default op.
  EXPECT_EQ(handle_auth(world.state, ports, "Session", std::nullopt), nullptr);
  EXPECT_EQ(handle_auth(world.state, ports, "", std::nullopt), nullptr);
  EXPECT_TRUE(world.http.requests().empty());
}

TEST(ShellAuth, TheCommandBringsTheCallingWindowBackAfterAStart) {
  ShellHarness h;
  AuthWorld world;
  // The deleter does nothing because the state is a member of world; the shared_ptr only lends it
  // to the service.
  h.page_commands.auth_commands.attach_sign_in(std::make_shared<SignInService>(
      std::shared_ptr<SignInState>(&world.state, [](SignInState*) {}), world.ports()));
  const auto label = h.open_window();
  // Set before the call so that the two checks afterwards prove that start restored and focused
  // the window, even though this sign-in ends in "cancel".
  h.host.window(label)->minimized = true;
  h.host.window(label)->focused = false;
  world.browser_redirects({"/oauth2redirect?state={state}&error=access_denied"});
  EXPECT_EQ(describe(h.commands.run(
                make_call("shell_auth", json{{"op", "start"}, {"provider", "google"}}, label))),
            R"(json:{"error":"cancel","signedIn":false})");
  EXPECT_FALSE(h.host.window(label)->minimized);
  EXPECT_TRUE(h.host.window(label)->focused);

  EXPECT_EQ(describe(h.commands.run(make_call("shell_auth", json{{"op", "session"}}, label))),
            R"(json:{"providers":["google","apple"],"signedIn":false})");
  // An op of the wrong type is reported as a failed command, unlike an unknown op name, which
  // handle_auth answers with null.
  EXPECT_EQ(describe(h.commands.run(make_call("shell_auth", json{{"op", 1}}, label))),
            "failure:invalid argument");
  auto foreign = make_call("shell_auth", json{{"op", "start"}, {"provider", "google"}}, label);
  // The window now shows a page from another origin. The same start must answer null, and the
  // launch count staying at one proves that no browser was opened for it.
  h.host.window(label)->url = "https://evil.example.com/";
  EXPECT_EQ(describe(h.commands.run(foreign)), "json:null");
  EXPECT_EQ(world.browser.launches.size(), 1u);
}

}  // namespace
}  // namespace vantor::testing
