/*
 * Checks the parts of sign-in one at a time: the login file, the discovery document, base64url and
 * hashing, the ID token's claims, and the browser's redirect back. Most tests walk a table whose
 * rows each change one thing and state the expected result. The discovery tests run against an
 * AuthWorld, whose HTTP side is scripted and records its requests and whose state holds the
 * discovery cache. The last test drives the wait for the redirect with a manual clock and a fake
 * loopback receiver.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "auth_world.hpp"
#include "core/auth/discovery.hpp"
#include "core/auth/id_token.hpp"
#include "core/auth/login_config.hpp"
#include "core/auth/redirect.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;

TEST(LoginConfig, EveryRuleOfTheFile) {
  struct Case {
    const char* text;
    std::optional<std::string> issuer;  // nothing: sign-in unavailable
    // The default is also what a file without a usable list gets: "providers":"apple" is no array
    // and yields both. Names are matched exactly and come out in this fixed order, so
    // ["apple","google","x"] gives google, then apple. Repeats and entries that are not text are
    // dropped, and an array that leaves no known name makes sign-in unavailable.
    std::vector<std::string> providers = {"google", "apple"};
  };
  const Case cases[] = {
      {R"({"issuer":"https://id.example.com","clientId":"c"})", "https://id.example.com"},
      {R"({"issuer":"https://id.example.com/realms/vantor///","clientId":"c","extra":1})",
       "https://id.example.com/realms/vantor"},
      {R"({"issuer":"HTTPS://ID.example.com/","clientId":"c"})", "HTTPS://ID.example.com"},
      {R"({"issuer":"http://127.0.0.1:8080/p/","clientId":"c","allowHttpForTest":true})",
       "http://127.0.0.1:8080/p"},
      {R"({"issuer":"http://127.1:8080","clientId":"c","allowHttpForTest":true})",
       "http://127.1:8080"},
      {R"({"issuer":"http://127.0.0.1:8080","clientId":"c"})", std::nullopt},
      {R"({"issuer":"http://127.0.0.1:8080","clientId":"c","allowHttpForTest":"true"})",
       std::nullopt},
      {R"({"issuer":"http://127.0.0.1:8080","clientId":"c","allowHttpForTest":1})", std::nullopt},
      {R"({"issuer":"http://localhost:8080","clientId":"c","allowHttpForTest":true})",
       std::nullopt},
      {R"({"issuer":"http://127.0.0.2","clientId":"c","allowHttpForTest":true})", std::nullopt},
      {R"({"issuer":"http://[::1]","clientId":"c","allowHttpForTest":true})", std::nullopt},
      {R"({"issuer":"http://id.example.com","clientId":"c"})", std::nullopt},
      {R"({"issuer":"id.example.com","clientId":"c"})", std::nullopt},
      {R"({"issuer":"https://","clientId":"c"})", std::nullopt},
      {R"({"issuer":"https://id.example.com","clientId":""})", std::nullopt},
      {R"({"issuer":"https://id.example.com","clientId":5})", std::nullopt},
      {R"({"issuer":"https://id.example.com"})", std::nullopt},
      {R"({"issuer":["https://id.example.com"],"clientId":"c"})", std::nullopt},
      {R"({"issuer":"https://id.example.com","clientId":"c","providers":["apple","google","x"]})",
       "https://id.example.com"},
      {R"({"issuer":"https://id.example.com","clientId":"c","providers":["apple","Apple",1,"apple"]})",
       "https://id.example.com",
       {"apple"}},
      {R"({"issuer":"https://id.example.com","clientId":"c","providers":"apple"})",
       "https://id.example.com"},
      {R"({"issuer":"https://id.example.com","clientId":"c","providers":[]})", std::nullopt},
      {R"({"issuer":"https://id.example.com","clientId":"c","providers":["GOOGLE"]})",
       std::nullopt},
      {R"(["https://id.example.com"])", std::nullopt},
      {R"({"issuer":"https://id.example.com","clientId":"c")", std::nullopt},
      {"{\"issuer\":\"https://id.example.com\",\"clientId\":\"c\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto config = parse_login_config(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals.
    ASSERT_EQ(config.has_value(), c.issuer.has_value()) << c.text;
    if (!config)
      continue;
    EXPECT_EQ(config->issuer, *c.issuer) << c.text;
    EXPECT_EQ(config->client_id, "c") << c.text;
    EXPECT_EQ(config->providers, c.providers) << c.text;
  }
}

TEST(LoginConfig, ReadsTheFileBesideTheProgramAndToleratesItsAbsence) {
  TempDir resources;
  EXPECT_FALSE(load_login_config(resources.path()));
  std::filesystem::create_directories(resources / "extra");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded.
  std::ofstream(resources / "extra" / "login.json")
      << R"({"issuer":"https://id.example.com/","clientId":"desk"})";
  const auto config = load_login_config(resources.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->issuer, "https://id.example.com");
  EXPECT_EQ(config->client_id, "desk");
}

TEST(Discovery, OriginTestsOnTheDocument) {
  struct Case {
    const char* what;
    // Laid over the published document; null removes the key.
    json changes;
    bool succeeds;
  };
  const Case cases[] = {
      {"as published", json::object(), true},
      {"default port written out",
       {{"authorization_endpoint", "https://id.example.com:443/auth"}},
       true},
      {"upper-case host", {{"token_endpoint", "https://ID.EXAMPLE.COM/token"}}, true},
      {"issuer with a trailing slash", {{"issuer", "https://id.example.com/"}}, false},
      {"issuer missing", {{"issuer", nullptr}}, false},
      {"token endpoint on another host",
       {{"token_endpoint", "https://evil.example.com/token"}},
       false},
      {"token endpoint on another port",
       {{"token_endpoint", "https://id.example.com:8443/token"}},
       false},
      {"token endpoint over http", {{"token_endpoint", "http://id.example.com/token"}}, false},
      {"token endpoint not a string", {{"token_endpoint", 5}}, false},
      {"authorization endpoint relative", {{"authorization_endpoint", "/auth"}}, false},
      {"authorization endpoint with credentials trick",
       {{"authorization_endpoint", "https://id.example.com@evil.example.com/auth"}},
       false},
  };
  for (const auto& c : cases) {
    // A new world for each row: a document cached by an earlier row would be served again and hide
    // this row's changes.
    AuthWorld world;
    for (const auto& [name, value] : c.changes.items()) {
      if (value.is_null())
        world.discovery.erase(name);
      else
        world.discovery[name] = value;
    }
    const auto document = discover(world.state, world.http);
    EXPECT_EQ(document.has_value(), c.succeeds) << c.what;
    if (!c.succeeds) {
      // Each refusal gives the same message, whichever field caused it, and leaves the cache
      // empty.
      EXPECT_EQ(document.error().message, kDiscoveryMismatch) << c.what;
      EXPECT_FALSE(world.state.discovery_cache) << c.what;
    }
  }
}

// Unlike the token and authorization endpoints, a foreign logout address does not fail the whole
// document; only that key is removed.
TEST(Discovery, DropsAForeignEndSessionEndpointAndKeepsTheRest) {
  AuthWorld world;
  world.discovery["end_session_endpoint"] = "https://evil.example.com/logout";
  world.discovery["jwks_uri"] = "https://id.example.com/jwks";
  const auto document = discover(world.state, world.http);
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->contains("end_session_endpoint"));
  EXPECT_EQ(document->at("jwks_uri"), "https://id.example.com/jwks");
  // The cache holds the trimmed document, so later callers do not meet the foreign address either.
  EXPECT_EQ(*world.state.discovery_cache, *document);
}

TEST(Discovery, AskedOnceWithItsHeaderAndLimitThenServedFromTheCache) {
  AuthWorld world;
  ASSERT_TRUE(discover(world.state, world.http));
  // From here the address answers with a failure, so the second call can succeed only from the
  // cache. The single recorded request confirms it.
  world.http.on("GET https://id.example.com/.well-known/openid-configuration",
                [](const RecordedRequest&) { return Result<HttpResponse>(fail("offline")); });
  EXPECT_TRUE(discover(world.state, world.http));
  const auto requests = world.http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].limit, std::chrono::milliseconds(15000));
  ASSERT_EQ(requests[0].headers.size(), 1u);
  EXPECT_EQ(requests[0].headers[0].name, "Accept");
  EXPECT_EQ(requests[0].headers[0].value, "application/json");
}

// A transport error, an error status with valid JSON and a success status with a body that is not
// JSON must each leave the cache empty, or one bad answer would be served to later calls.
TEST(Discovery, FailuresAreNotCached) {
  for (auto response :
       {Result<HttpResponse>(fail("timed out")), Result<HttpResponse>(HttpResponse{500, "{}"}),
        Result<HttpResponse>(HttpResponse{200, "<html>"})}) {
    AuthWorld world;
    world.http.on("GET https://id.example.com/.well-known/openid-configuration",
                  [response](const RecordedRequest&) { return response; });
    EXPECT_FALSE(discover(world.state, world.http));
    EXPECT_FALSE(world.state.discovery_cache);
  }
}

TEST(Encoding, Base64UrlRoundTripsAndRejectsStrictly) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and, padded with two zero bits, 60: "-", "_" and
  // "8". These are the two characters in which the URL alphabet differs from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");
  // Refused in turn: padding, a length no input can produce, leftover bits that are not zero
  // (twice), the plain base64 alphabet, a space and a line break. "Zh" would decode to the same
  // byte as "Zg", but its last character is 33 (100001) and the four unused bits must be zero.
  for (const char* bad : {"Zg=", "Z", "Zh", "Zm9", "+/8", "Zm 9v", "Zm9v\n"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Encoding, PkceValuesHaveTheirLengthsAndTheS256Challenge) {
  // The verifier and challenge from RFC 7636's own worked example.
  const auto digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 1000 bytes span several of SHA-256's 64-byte blocks, which the short verifier above does not.
  const auto long_text = sha256(std::string(1000, 'a'));
  EXPECT_EQ(base64url_encode(std::string_view(reinterpret_cast<const char*>(long_text.data()), 32)),
            "Qe3s5C1j6Nm_UVqbppMuHCDLyfWl0TRkWttdsblzfqM");
  CountingRandom random;
  // Without padding, 32 bytes are 256 bits, or 43 characters of 6 bits rounded up; 16 bytes give
  // 22.
  EXPECT_EQ(random_text(random, 32).size(), 43u);
  EXPECT_EQ(random_text(random, 16).size(), 22u);
  EXPECT_NE(random_text(random, 16), random_text(random, 16));
}

TEST(IdToken, DecodesOnlyThreeSegmentsWithABase64UrlJsonMiddle) {
  const std::string payload = base64url_encode(R"({"sub":"1"})");
  // Only the middle segment is decoded: "h" and "s" are not valid base64url by themselves and do
  // no harm.
  EXPECT_EQ(decode_id_token_claims("h." + payload + ".s"), json({{"sub", "1"}}));
  // Padding is tolerated here although base64url_decode refuses it, and its count is not checked:
  // the 11 bytes of this payload would call for one sign, not two.
  EXPECT_EQ(decode_id_token_claims("h." + payload + "==.s"), json({{"sub", "1"}}));
  EXPECT_EQ(decode_id_token_claims(".." + std::string()), std::nullopt);
  // Any JSON value decodes, even an array; it is claims_pass that insists on an object.
  EXPECT_EQ(decode_id_token_claims("h." + base64url_encode("[1]") + "."), json::array({1}));
  for (const std::string& bad :
       std::vector<std::string>{"h." + payload, "h." + payload + ".s.x", payload, "h.e30+.s",
                                "h." + base64url_encode("{nope") + ".s", std::string()}) {
    EXPECT_FALSE(decode_id_token_claims(bad)) << bad;
  }
}

// Audience, issuer and nonce must match exactly, letter case included, though the audience may
// also be a list that holds the client. The expiry must be a JSON integer later than now: kNow + 1
// passes, kNow does not. Fractions, floats and text are refused even when they lie in the future.
TEST(IdToken, ClaimTests) {
  const ExpectedClaims expected{"client", "https://id.example.com", "n0nce", kNow};
  const json good = {
      {"aud", "client"}, {"iss", "https://id.example.com"}, {"nonce", "n0nce"}, {"exp", kNow + 1}};
  struct Case {
    const char* what;
    json changes;
    bool passes;
  };
  const Case cases[] = {
      {"all good", json::object(), true},
      {"audience list holding the client", {{"aud", {"other", "client"}}}, true},
      {"audience list without it", {{"aud", {"other", "client2"}}}, false},
      {"other audience", {{"aud", "Client"}}, false},
      {"no audience", {{"aud", nullptr}}, false},
      {"issuer with a slash", {{"iss", "https://id.example.com/"}}, false},
      {"other nonce", {{"nonce", "other"}}, false},
      {"no nonce", {{"nonce", nullptr}}, false},
      {"expires this very second", {{"exp", kNow}}, false},
      {"expired", {{"exp", kNow - 60}}, false},
      {"expiry with a fraction", {{"exp", static_cast<double>(kNow) + 100.5}}, false},
      {"expiry as a float", json::parse(R"({"exp":1.8e9})"), false},
      {"expiry as text", {{"exp", std::to_string(kNow + 100)}}, false},
      {"expiry beyond 64 bits signed", json::parse(R"({"exp":18446744073709551615})"), false},
      {"no expiry", {{"exp", nullptr}}, false},
  };
  for (const auto& c : cases) {
    json claims = good;
    for (const auto& [name, value] : c.changes.items()) {
      if (value.is_null())
        claims.erase(name);
      else
        claims[name] = value;
    }
    EXPECT_EQ(claims_pass(claims, expected), c.passes) << c.what;
  }
  EXPECT_FALSE(claims_pass(json::array({good}), expected));
}

// The path is tested first and must match exactly, or the answer is 404; then the state, or it is
// 400. Only a request that passes both gets 200 and an outcome. A non-empty code wins over an
// error; without one, access_denied means refused, while another error, or none at all, means
// failed.
TEST(Redirect, EachRequestIsAnsweredByItsKind) {
  struct Case {
    std::string target;
    int status;
    std::optional<RedirectOutcome::Kind> outcome;
    std::string code = {};
  };
  // When a name is repeated its first value counts: state=X&state=S is judged as X and gets 400,
  // and code=c1 beats code=c2. Values are form-decoded, so abc%2Bd+e becomes "abc+d e". Dot
  // segments are resolved and a fragment is cut off before judging.
  const Case cases[] = {
      {"/favicon.ico", 404, std::nullopt},
      {"/oauth2redirect/?state=S&code=c", 404, std::nullopt},
      {"/OAUTH2REDIRECT?state=S&code=c", 404, std::nullopt},
      {"/oauth2redirect?code=c", 400, std::nullopt},
      {"/oauth2redirect?state=s&code=c", 400, std::nullopt},
      {"/oauth2redirect?state=X&state=S&code=c", 400, std::nullopt},
      {"/oauth2redirect?state=S&code=abc%2Bd+e", 200, RedirectOutcome::Kind::code, "abc+d e"},
      {"/oauth2redirect?code=c1&state=S&code=c2", 200, RedirectOutcome::Kind::code, "c1"},
      {"/oauth2redirect?state=S&code=c&error=access_denied", 200, RedirectOutcome::Kind::code, "c"},
      {"/oauth2redirect?state=S&error=access_denied", 200, RedirectOutcome::Kind::refused},
      {"/oauth2redirect?state=S&code=&error=access_denied", 200, RedirectOutcome::Kind::refused},
      {"/oauth2redirect?state=S&error=server_error", 200, RedirectOutcome::Kind::failed},
      {"/oauth2redirect?state=S", 200, RedirectOutcome::Kind::failed},
      {"/./oauth2redirect?state=S&code=c", 200, RedirectOutcome::Kind::code, "c"},
      {"//evil.example.com/oauth2redirect?state=S&code=c", 404, std::nullopt},
      {"/oauth2redirect?state=S&code=c#frag", 200, RedirectOutcome::Kind::code, "c"},
      {":99999/oauth2redirect?state=S&code=c", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto judgement = judge_redirect(c.target, "S");
    EXPECT_EQ(judgement.answer.status, c.status) << c.target;
    // ASSERT, since the outcome is dereferenced below.
    ASSERT_EQ(judgement.outcome.has_value(), c.outcome.has_value()) << c.target;
    if (c.outcome) {
      EXPECT_EQ(judgement.outcome->kind, *c.outcome) << c.target;
      EXPECT_EQ(judgement.outcome->code, c.code) << c.target;
    }
  }
}

TEST(Redirect, PagesCarryTheirExactHeadersAndText) {
  const auto success = judge_redirect("/oauth2redirect?state=S&code=c", "S").answer;
  EXPECT_EQ(success.body,
            "<!doctype html><meta charset=\"utf-8\"><title>반토르 오피스</title><body "
            "style=\"font:16px sans-serif;padding:40px;text-align:center\">로그인을 마쳤습니다. "
            "반토르 오피스로 돌아가세요.</body>");
  ASSERT_EQ(success.headers.size(), 3u);
  EXPECT_EQ(success.headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(success.headers[1].value, "no-store");
  // The page loads nothing, but its body carries a style attribute, which the policy has to allow.
  EXPECT_EQ(success.headers[2].value, "default-src 'none'; style-src 'unsafe-inline'");
  const auto failure = judge_redirect("/oauth2redirect?state=S", "S").answer;
  EXPECT_NE(failure.body.find(
                ">로그인을 마치지 못했습니다. 반토르 오피스로 돌아가 다시 해 주세요.</body>"),
            std::string::npos);
  // A wrong state gets plain text with a single header instead of the page, and an unknown path
  // gets no headers at all.
  const auto forged = judge_redirect("/oauth2redirect?state=T&code=c", "S").answer;
  EXPECT_EQ(forged.body, "잘못된 요청입니다.");
  ASSERT_EQ(forged.headers.size(), 1u);
  EXPECT_EQ(forged.headers[0].value, "text/plain; charset=UTF-8");
  EXPECT_TRUE(judge_redirect("/x", "S").answer.headers.empty());
}

TEST(Redirect, WaitEndsOnCancelTimeOrReceiverFailure) {
  ManualClock clock;
  FakeLoopback loopback(clock);
  // Already set before the wait starts, which must then end as cancelled and not run until the
  // time limit.
  std::atomic<bool> cancel{true};
  auto receiver = *loopback.bind();
  EXPECT_EQ(wait_for_redirect(*receiver, "S", cancel, clock).kind,
            RedirectOutcome::Kind::cancelled);

  // Cleared again, or the two waits below would end as cancelled too.
  cancel = false;
  loopback.slice_advance = std::chrono::seconds(1);
  auto waiting = *loopback.bind();
  const auto started = clock.steady_now();
  EXPECT_EQ(wait_for_redirect(*waiting, "S", cancel, clock).kind, RedirectOutcome::Kind::timed_out);
  EXPECT_GE(clock.steady_now() - started, std::chrono::seconds(300));
  // The limit is 300 seconds of the manual clock, and with one-second steps the wait may overrun
  // it by one step. The extra millisecond lets the strict comparison accept exactly 301 seconds.
  EXPECT_LT(clock.steady_now() - started, std::chrono::seconds(301) + std::chrono::milliseconds(1));

  auto failing = *loopback.bind();
  // A broken receiver must end the wait as failed, distinct from running out of time.
  loopback.channel(failing->port())->fail = true;
  EXPECT_EQ(wait_for_redirect(*failing, "S", cancel, clock).kind, RedirectOutcome::Kind::failed);
}

}  // namespace
}  // namespace vantor::testing
