/*
 * One sign-in runs through these fakes as a loop. FakeBrowser parses the URL it is given, takes
 * the loopback port from redirect_uri and puts the scripted requests into that port's channel,
 * where FakeReceiver picks them up and leaves its answers. The token endpoint in AuthWorld then
 * reads the nonce back from the newest launch, so the browser must have been opened before a token
 * request can match. Channels are shared and kept by FakeLoopback, which lets a test inspect them
 * after the flow is over. Script the browser before starting a flow, because open consumes one
 * behaviour per launch.
 */
#pragma once

// Sign-in wired to fakes: a provider that answers discovery and token requests from
// tables the test fills, a browser that follows the authorization URL to the loopback
// receiver, and a credential store in memory.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth/auth_ports.hpp"
#include "core/auth/encoding.hpp"
#include "core/auth/sign_in_state.hpp"
#include "core/url/url.hpp"
#include "fake_ports.hpp"

namespace vantor::testing {

// The limit is the time allowance the caller passed in; it is kept for tests to compare and is not
// enforced here.
struct RecordedRequest {
  std::string method;
  std::string url;
  std::string body;
  std::vector<HttpHeader> headers;
  std::chrono::milliseconds limit{};
};

class FakeHttp final : public HttpClient {
 public:
  using Handler = std::function<Result<HttpResponse>(const RecordedRequest&)>;

  Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers,
                           std::chrono::milliseconds limit) override {
    return serve({"GET", url, "", headers, limit});
  }
  Result<HttpResponse> post_form(const std::string& url, const std::string& form,
                                 const std::vector<HttpHeader>& headers,
                                 std::chrono::milliseconds limit) override {
    return serve({"POST", url, form, headers, limit});
  }

  // A second call with the same key replaces the handler, which is how tests turn a working
  // endpoint into a failing one halfway through.
  void on(const std::string& method_and_url, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method_and_url] = std::move(handler);
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Result<HttpResponse> serve(RecordedRequest request) {
    // The handler is copied out and run after the lock is released. The mutex is not recursive, so
    // a handler calling on() or requests() under it would deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so requests that end in "connection refused" count too.
      requests_.push_back(request);
      const auto it = handlers_.find(request.method + " " + request.url);
      if (it == handlers_.end())
        return fail("connection refused");
      handler = it->second;
    }
    return handler(request);
  }

  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

// Requests queue up for the receiver; each slice without one moves the manual clock on by
// `slice_advance`, so five minutes pass in a few real milliseconds.
class FakeReceiver final : public LoopbackReceiver {
 public:
  // Held by shared_ptr from the receiver and from FakeLoopback, so answers and closed stay
  // readable after the receiver is destroyed. The mutex guards the other members.
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> targets;
    std::vector<LoopbackAnswer> answers;
    bool fail = false;
    bool closed = false;
  };

  FakeReceiver(std::uint16_t port, std::shared_ptr<Channel> channel, ManualClock& clock,
               std::chrono::milliseconds slice_advance)
      : port_(port), channel_(std::move(channel)), clock_(clock), slice_advance_(slice_advance) {}
  // Destroying the receiver is what marks the port as closed; tests use this to check that a flow
  // let go of it.
  ~FakeReceiver() override {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  std::uint16_t port() const override { return port_; }
  LoopbackWait next_request(std::chrono::milliseconds) override {
    std::unique_lock lock(channel_->mutex);
    // The slice asked for is ignored in favour of at most 5 ms of real time. The predicate is
    // tested before waiting, so a queued target or a failure returns at once.
    channel_->changed.wait_for(lock, std::chrono::milliseconds(5),
                               [&] { return !channel_->targets.empty() || channel_->fail; });
    if (channel_->fail)
      return {LoopbackWait::Kind::failed, {}};
    if (channel_->targets.empty()) {
      // The channel is unlocked first so that its lock is not held while the clock is moved. At 20
      // s per slice, 15 empty slices add up to five minutes.
      lock.unlock();
      clock_.advance(slice_advance_);
      return {};
    }
    LoopbackWait waited{LoopbackWait::Kind::request, {"GET", channel_->targets.front()}};
    channel_->targets.pop_front();
    return waited;
  }
  void answer(const LoopbackAnswer& answer) override {
    std::lock_guard lock(channel_->mutex);
    channel_->answers.push_back(answer);
  }

 private:
  std::uint16_t port_;
  std::shared_ptr<Channel> channel_;
  ManualClock& clock_;
  std::chrono::milliseconds slice_advance_;
};

class FakeLoopback final : public LoopbackListener {
 public:
  explicit FakeLoopback(ManualClock& clock) : clock_(clock) {}
  Result<std::unique_ptr<LoopbackReceiver>> bind() override {
    std::lock_guard lock(mutex_);
    if (refuse)
      return fail("address in use");
    auto channel = std::make_shared<FakeReceiver::Channel>();
    // Registered before the receiver is handed out, so the browser can find the channel by port.
    // Ports count up from 41000 and are not reused, which keeps two flows in one world apart.
    channels[next_port_] = channel;
    return std::make_unique<FakeReceiver>(next_port_++, channel, clock_, slice_advance);
  }
  // Throws std::out_of_range for a port that bind did not hand out.
  std::shared_ptr<FakeReceiver::Channel> channel(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    return channels.at(port);
  }

  bool refuse = false;
  std::chrono::milliseconds slice_advance{200};
  std::map<std::uint16_t, std::shared_ptr<FakeReceiver::Channel>> channels;

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::uint16_t next_port_ = 41000;
};

// What the user's browser does with an authorization URL: the test decides, per launch,
// which requests reach the receiver.
class FakeBrowser final : public UrlLauncher {
 public:
  struct Launch {
    std::string url;
    std::map<std::string, std::string> query;  // first value of each name
    std::uint16_t port = 0;
  };
  // Given the launch, the request targets to send to the receiver (none: the user walks away).
  using Behaviour = std::function<std::vector<std::string>(const Launch&)>;

  explicit FakeBrowser(FakeLoopback& loopback) : loopback_(loopback) {}

  bool open(const std::string& url) override {
    Launch launch;
    launch.url = url;
    if (const auto parsed = parse_url(url)) {
      for (const auto& [name, value] : parse_form(parsed->query.value_or("")))
        launch.query.emplace(name, value);
      if (const auto redirect = parse_url(launch.query["redirect_uri"]); redirect && redirect->port)
        launch.port = *redirect->port;
    }
    Behaviour behaviour;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the broken check, so a launch that fails still shows up in launches.
      launches.push_back(launch);
      if (broken)
        return false;
      // Behaviours are used up in order, one per launch; with none left the launch succeeds but
      // sends no request.
      behaviour = behaviours.empty() ? Behaviour() : behaviours.front();
      if (!behaviours.empty())
        behaviours.pop_front();
    }
    launched.notify_all();
    if (behaviour && launch.port != 0) {
      const auto channel = loopback_.channel(launch.port);
      std::lock_guard lock(channel->mutex);
      // All targets are queued under one hold of the channel lock, so the receiver sees the whole
      // batch in order. A behaviour must not lock the channel itself.
      for (auto& target : behaviour(launch))
        channel->targets.push_back(std::move(target));
      channel->changed.notify_all();
    }
    return true;
  }

  // Gives up after ten real seconds and returns false. Launches made before the call count as
  // well.
  bool wait_for_launches(std::size_t count) {
    std::unique_lock lock(mutex_);
    return launched.wait_for(lock, std::chrono::seconds(10),
                             [&] { return launches.size() >= count; });
  }

  // Public because AuthWorld locks it directly to read launches and to queue behaviours.
  std::mutex mutex_;
  std::condition_variable launched;
  std::vector<Launch> launches;
  std::deque<Behaviour> behaviours;
  bool broken = false;

 private:
  FakeLoopback& loopback_;
};

// While unreachable is set, read looks the same as a missing entry and write reports failure, but
// items keeps its contents.
class MemoryCredentials final : public CredentialStore {
 public:
  std::optional<std::string> read(const CredentialName& name) override {
    std::lock_guard lock(mutex);
    if (unreachable)
      return std::nullopt;
    const auto it = items.find(name.target + "|" + name.user);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  bool write(const CredentialName& name, const std::string& text) override {
    std::lock_guard lock(mutex);
    if (unreachable)
      return false;
    items[name.target + "|" + name.user] = text;
    return true;
  }
  void remove(const CredentialName& name) override {
    std::lock_guard lock(mutex);
    items.erase(name.target + "|" + name.user);
  }

  std::mutex mutex;
  std::map<std::string, std::string> items;  // "target|user" -> text
  bool unreachable = false;
};

// Has the three dot-separated parts of a JWT, but the last one is the literal "sig"; no signature
// is computed.
inline std::string make_id_token(const nlohmann::json& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".sig";
}

inline constexpr std::int64_t kNow = 1'700'000'000;  // the manual clock's system time

// A provider at `issuer` whose token endpoint signs in the user of `claims` (the nonce of
// the flow is filled in from the authorization request the browser saw).
struct AuthWorld {
  // The handlers capture this and read discovery, claims and refresh_token when a request arrives,
  // so a test may change those members after construction.
  explicit AuthWorld(std::string issuer = "https://id.example.com",
                     std::vector<std::string> providers = {"google", "apple"})
      : state(LoginConfig{issuer, "vantor-desktop", std::move(providers)}) {
    // The authorization endpoint already carries a query, so the flow has to append its own pairs
    // with "&" instead of a second "?".
    discovery = {{"issuer", issuer},
                 {"authorization_endpoint", issuer + "/auth?prompt=login"},
                 {"token_endpoint", issuer + "/token"},
                 {"end_session_endpoint", issuer + "/logout"}};
    http.on("GET " + issuer + "/.well-known/openid-configuration", [this](const RecordedRequest&) {
      return Result<HttpResponse>(HttpResponse{200, discovery.dump()});
    });
    http.on("POST " + issuer + "/token", [this](const RecordedRequest& request) {
      const auto pairs = parse_form(request.body);
      std::string code;
      for (const auto& [name, value] : pairs) {
        if (name == "code")
          code = value;
      }
      if (code != "good-code")
        return Result<HttpResponse>(HttpResponse{400, R"({"error":"invalid_grant"})"});
      // Works on a copy, so the nonce filled in for one flow does not stick to claims and spoil
      // the next.
      nlohmann::json id_claims = claims;
      std::lock_guard lock(browser.mutex_);
      // A nonce the test put into claims wins, which makes a mismatch possible. Otherwise the
      // newest launch supplies it, so with two flows the later one gets the matching token.
      if (!id_claims.contains("nonce") && !browser.launches.empty())
        id_claims["nonce"] = browser.launches.back().query["nonce"];
      nlohmann::json answer = {{"id_token", make_id_token(id_claims)}, {"access_token", "at"}};
      // An empty refresh_token leaves the member out of the response entirely.
      if (!refresh_token.empty())
        answer["refresh_token"] = refresh_token;
      return Result<HttpResponse>(HttpResponse{200, answer.dump()});
    });
    http.on("POST " + issuer + "/logout", [](const RecordedRequest&) {
      return Result<HttpResponse>(HttpResponse{204, ""});
    });
    claims = {{"iss", issuer},
              {"aud", "vantor-desktop"},
              {"exp", kNow + 300},
              {"name", "홍길동"},
              {"email", "hong@example.com"}};
  }

  // The browser follows the authorization request with this redirect query; "{state}"
  // stands for the flow's own state.
  void browser_redirects(std::vector<std::string> targets) {
    std::lock_guard lock(browser.mutex_);
    // Each call scripts exactly one launch, with all its targets. An empty list still takes its
    // place in the queue and stands for a launch nobody answers.
    browser.behaviours.push_back([targets](const FakeBrowser::Launch& launch) {
      std::vector<std::string> out;
      for (auto target : targets) {
        // Only the first "{state}" in a target is replaced; 7 is its length. The loop variable is
        // a copy, so the template itself stays intact.
        if (const auto at = target.find("{state}"); at != std::string::npos)
          target.replace(at, 7, launch.query.at("state"));
        out.push_back(target);
      }
      return out;
    });
  }

  // The ports refer to this world's members, so the world must outlive them.
  AuthPorts ports() { return {http, loopback, browser, credentials, random, clock}; }

  SignInState state;
  nlohmann::json discovery;
  nlohmann::json claims;
  std::string refresh_token = "rt-1";
  // Declared before loopback, and loopback before browser, because each is handed a reference to
  // the one before it and members are initialised in declaration order.
  ManualClock clock;
  CountingRandom random;
  FakeHttp http;
  FakeLoopback loopback{clock};
  FakeBrowser browser{loopback};
  MemoryCredentials credentials;
};

}  // namespace vantor::testing
