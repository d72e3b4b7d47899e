// The cloud client against the fake cloud service: lazy single-flight registration, signed
// headers, base URLs, the error mapping, the three failure kinds and the https rule.
// Talks only to fake services on loopback; identity files live in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>
#include <typeindex>

#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zoral::ai {
namespace {

using namespace std::chrono_literals;
using Json = CloudJson;
using test::proxy_error_of;

// Drives a real ProxyClient over loopback HTTP and judges it by two things: what the fake cloud
// recorded, and what the client returned or threw. The fixture holds one fake, one identity file,
// a base URL and a hand-moved clock, and the client reads the last two through callbacks, so a
// test can change them under a live client. An unregistered client registers before its first
// call. Tests about a call's own errors therefore register first and set the fault afterwards,
// while tests of registration put the fault on the register endpoint.
const CloudOperation kProbe{"POST", "/api/probe", 5s, "Probe failed", "Could not connect to probe service"};
const CloudOperation kTelemetry{"POST", "/api/telemetry", 5s, "Telemetry failed", "Could not connect to telemetry"};

class ProxyClientTest : public ::testing::Test {
 protected:
  explicit ProxyClientTest(test::FakeCloudOptions options = {}) : fake(std::move(options)) {}

  // Both callbacks capture this, so a later change to proxy_url or now reaches the client already
  // built. Any variable name other than ZORAL_PROXY_URL reads as unset, so the lookup passes on
  // nothing from the process environment.
  ProxyClient make_client() {
    return ProxyClient(
        instance,
        [this](const std::string& name) -> std::optional<std::string> {
          // The client may look up the URL on a caller's thread, as in the test with eight
          // concurrent callers, so reads and writes share this mutex.
          std::lock_guard lock(url_mutex);
          if (name == "ZORAL_PROXY_URL") return proxy_url;
          return std::nullopt;
        },
        1.0, [this] { return now.load(); });
  }
  // Takes effect at the client's next lookup. Passing nullopt makes the variable unset, which is
  // how a test reaches the built-in default address.
  void point_at(std::optional<std::string> url) {
    std::lock_guard lock(url_mutex);
    proxy_url = std::move(url);
  }

  // Declaration order matters from here on: instance needs dir, proxy_url needs the started fake,
  // and the client's callbacks use url_mutex, proxy_url and now. The client comes last, so it is
  // built after all of them and destroyed before them.
  test::TempDir dir;
  test::FakeCloud fake;
  InstanceManager instance{dir / "instance.json"};
  std::mutex url_mutex;
  std::optional<std::string> proxy_url = fake.base_url();
  // Starts at the clock's epoch and moves only when a test adds to it, so retry waits pass without
  // sleeping.
  std::atomic<std::chrono::steady_clock::time_point> now{};  // times the retry of an unreachable cloud
  ProxyClient client = make_client();
};

TEST_F(ProxyClientTest, FirstCallRegistersSavesTheKeyAndSignsTheRequest) {
  client.call(kTelemetry, Json{{"event", "x"}});

  const auto all = fake.requests();
  ASSERT_EQ(all.size(), 2u);
  const auto& registration = all[0];
  EXPECT_EQ(registration.path, "/api/register");
  // Compared as text, not as parsed JSON, so the key order and the space after each colon and
  // comma are fixed too.
  EXPECT_EQ(registration.body, R"({"instance_id": ")" + instance.instance_id() + R"(", "instance_secret": ")" +
                                   instance.instance_secret() + R"("})");
  EXPECT_EQ(registration.header("X-Instance-ID"), std::nullopt) << "registration is not signed";
  EXPECT_EQ(registration.header("X-Signature"), std::nullopt);

  EXPECT_EQ(instance.signing_key(), fake.issued_key(instance.instance_id()));
  // A second manager reads the file afresh, which shows that the key is on disk and not just in
  // the first manager's memory.
  EXPECT_EQ(InstanceManager(dir / "instance.json").signing_key(), instance.signing_key()) << "saved at once";
  struct stat info {};
  ASSERT_EQ(::stat((dir / "instance.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others, since the file holds the secret and the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto& call = all[1];
  EXPECT_TRUE(call.signature_valid);
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.header("X-Instance-ID"), instance.instance_id());
  EXPECT_EQ(call.body, R"({"event": "x"})");

  client.call(kTelemetry, Json::object());
  EXPECT_EQ(fake.requests_to("/api/register").size(), 1u) << "registration is permanent";
  EXPECT_TRUE(client.register_instance());
  EXPECT_EQ(fake.requests_to("/api/register").size(), 1u);
}

TEST_F(ProxyClientTest, ConcurrentFirstCallersShareOneRegistration) {
  // The failing pass must come first. A success leaves the instance registered, and after that no
  // caller would send a registration at all. The clock stands still between the passes, so a 500
  // answer must not start the wait that an unreachable cloud does.
  for (bool cloud_fails : {true, false}) {
    SCOPED_TRACE(cloud_fails ? "failing" : "succeeding");
    fake.clear_faults();
    // Holds the first registration open long enough for the other callers to arrive and join it.
    // Without the delay, a late caller in the failing pass could find the attempt already over and
    // start its own.
    fake.stall("/api/register", 300ms);
    if (cloud_fails) fake.fail("/api/register", 500, "");
    // The second pass begins with the first pass's request already counted, so the check below is
    // on growth by one, not on a total.
    const auto before = fake.requests_to("/api/register").size();

    std::vector<std::future<std::string>> callers;
    // The async policy gives each caller its own thread. A deferred one would run only inside
    // get(), one after another, and nothing would be concurrent.
    for (int i = 0; i < 8; ++i)
      callers.push_back(std::async(std::launch::async, [&] {
        // Turning the outcome into text lets all eight be compared in one line. An exception
        // outside ProxyError would come out of get() and fail the test.
        try {
          client.ensure_registered();
          return std::string("ok");
        } catch (const ProxyError& error) {
          return std::string(error.what());
        }
      }));
    for (auto& caller : callers) EXPECT_EQ(caller.get(), cloud_fails ? "Server error (500): Unknown error" : "ok");
    EXPECT_EQ(fake.requests_to("/api/register").size(), before + 1);
  }
}

TEST_F(ProxyClientTest, FailedStatusesMapToTheirErrors) {
  struct Reply {
    int status;
    std::string body;
    http::HeaderList headers = {};
  };
  struct Case {
    Reply reply;
    // A type_info cannot be copied, so the row keeps the copyable type_index made from it.
    std::type_index type;
    std::string message;
  };
  // The rows fix where the text comes from: a string detail is used as it is, any other detail is
  // dumped as JSON, an object without one or an empty body gives "Unknown error", and a body that
  // is not an object is quoted whole. The two 429 rows differ only in their detail, so its wording
  // picks the type. Statuses without a phrase of their own take the operation's failure text plus
  // the code, as in "Probe failed: Not Found (HTTP 404)".
  const std::vector<Case> cases = {
      {{401, R"({"detail": "Invalid signature"})"}, typeid(ProxyAuthError), "Authentication failed: Invalid signature"},
      {{403, R"({"detail": "Feature not enabled"})"}, typeid(ProxyAccessError), "Feature not enabled"},
      {{429, R"({"detail": "Rate limit exceeded"})"}, typeid(ProxyRateLimitError), "Rate limit exceeded"},
      {{429, R"({"detail": "Daily limit of 50 reached"})"}, typeid(ProxyUsageLimitError), "Daily limit of 50 reached"},
      {{402, R"({"detail": "Payment required"})"}, typeid(ProxyError), "Probe failed: Payment required (HTTP 402)"},
      {{500, ""}, typeid(ProxyError), "Server error (500): Unknown error"},
      {{503, "<html>upstream down</html>"}, typeid(ProxyError), "Server error (503): <html>upstream down</html>"},
      {{404, "Not Found"}, typeid(ProxyNotFoundError), "Probe failed: Not Found (HTTP 404)"},
      {{400, R"({"error": "x"})"}, typeid(ProxyError), "Probe failed: Unknown error (HTTP 400)"},
      {{400, R"(["a"])"}, typeid(ProxyError), R"(Probe failed: ["a"] (HTTP 400))"},
      {{422, R"({"detail": [{"msg": "bad"}]})"}, typeid(ProxyValidationError),
       R"(Probe failed: [{"msg": "bad"}] (HTTP 422))"},
      {{302, "", {{"Location", fake.base_url() + "/api/telemetry"}}}, typeid(ProxyError),
       "Probe failed: Unknown error (HTTP 302)"},
  };
  // Registering now keeps the first row from being preceded by a registration, so every call in
  // the loop sends just the probe.
  client.register_instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.fail("/api/probe", c.reply.status, c.reply.body, c.reply.headers);
    EXPECT_EQ(proxy_error_of([&] { client.call(kProbe); }, c.type), c.message);
  }
  // The 302 row points at this path on the same fake, so a client that followed it would leave a
  // request here.
  EXPECT_TRUE(fake.requests_to("/api/telemetry").empty()) << "redirects are not followed";
}

TEST_F(ProxyClientTest, RegistrationFailuresRaiseFromEveryKind) {
  fake.refuse_connections();
  // The second and third kinds swallow failures of the call itself, but a failed registration must
  // still come out of them as an exception.
  const std::vector<std::function<void()>> kinds = {
      [&] { client.call(kProbe); },
      [&] { client.call_or_default(kProbe, std::nullopt, Json{{"error", nullptr}}); },
      [&] { client.call_or_nothing(kProbe); },
  };
  for (const auto& run : kinds) {
    EXPECT_TRUE(proxy_error_of(run, typeid(ProxyUnreachableError)).starts_with("Could not connect to proxy: "));
    now = now.load() + ProxyClient::kUnreachableRetry;  // each kind meets the refusal itself
  }

  // The loop moved the clock once more after the last refusal, so this registration is tried at
  // once instead of being held back.
  fake.accept_connections();
  fake.fail("/api/register", 403, R"({"detail": "Installations are closed"})");
  EXPECT_EQ(proxy_error_of([&] { client.call_or_nothing(kProbe); }, typeid(ProxyAccessError)),
            "Installations are closed");
  EXPECT_FALSE(instance.is_registered());
}

TEST_F(ProxyClientTest, SoftKindsFallBackOnceRegistered) {
  client.register_instance();
  const Json fallback = {{"used", 0}, {"error", nullptr}};

  fake.fail("/api/probe", 500, R"({"detail": "boom"})");
  // An answer with an error status gives the fallback back unchanged: its error field stays null
  // and "boom" is not copied into it.
  EXPECT_EQ(client.call_or_default(kProbe, std::nullopt, fallback), fallback);
  EXPECT_EQ(client.call_or_nothing(kProbe), std::nullopt);

  fake.refuse_connections();
  // Once registered, a refused connection is reported in the operation's own words and as
  // ProxyConnectionError, not as the ProxyUnreachableError of a registration. Searching backwards
  // from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(proxy_error_of([&] { client.call(kProbe); }, typeid(ProxyConnectionError))
                .rfind("Could not connect to probe service: ", 0),
            0u);
  // Unlike an error status, a failed connection fills the fallback's error field with text, while
  // the other fields keep their values.
  const Json answered = client.call_or_default(kProbe, std::nullopt, fallback);
  EXPECT_EQ(answered["used"], 0);
  EXPECT_TRUE(answered["error"].is_string() && !answered["error"].get<std::string>().empty());
  EXPECT_EQ(client.call_or_nothing(kProbe), std::nullopt);
}

TEST_F(ProxyClientTest, ARegistrationReplyWithoutAKeyFailsOutsideTheCloudFamily) {
  fake.fail("/api/register", 200, R"({"status": "ok"})");
  // ProxyError has to be caught ahead of the general handler, or one that is also a runtime_error
  // would pass for the expected failure.
  try {
    client.register_instance();
    ADD_FAILURE() << "registered without a key";
  } catch (const ProxyError& error) {
    ADD_FAILURE() << "a cloud error: " << error.what();
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(instance.is_registered());
}

// Each reply once killed the back end: the parse, the copy of the detail or its dump recursed
// once per level.
TEST_F(ProxyClientTest, RepliesNestedTooDeeplyFailTheirCall) {
  // The brackets balance, so nested(2) is "[[]]" and the text is valid JSON whose only fault is
  // its depth.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // A usable key follows the deep value, yet the reply must be refused as a whole and the key not
  // stored.
  fake.fail("/api/register", 200, R"({"a":)" + nested(300000) + R"(,"signing_key":"k"})");
  EXPECT_EQ(proxy_error_of([&] { client.register_instance(); }, typeid(ProxyError)),
            "Registration failed: the reply is nested too deeply");
  EXPECT_FALSE(instance.is_registered());

  fake.fail("/api/register", 200, R"({"signing_key": "k"})");
  client.register_instance();
  // The first row nests the detail of an error answer, the second the body of a successful one, so
  // both ways of reading a reply are covered.
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {500, R"({"detail":)" + nested(100000) + "}", "Server error (500): the reply is nested too deeply"},
      {200, R"({"a":)" + nested(100000) + "}", "Probe failed: the reply is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.fail("/api/probe", c.status, c.body);
    EXPECT_EQ(proxy_error_of([&] { client.call(kProbe); }, typeid(ProxyError)), c.message);
    EXPECT_EQ(client.call_or_nothing(kProbe), std::nullopt);
  }
}

TEST_F(ProxyClientTest, TheBaseUrlIsReadAtEveryCall) {
  // The key comes from the first fake. The client counts as registered and does not register again
  // at the second one, which therefore refuses the call.
  client.register_instance();
  test::FakeCloud other;
  point_at(other.base_url());
  EXPECT_EQ(client.call_or_nothing(kTelemetry), std::nullopt);  // the other service does not know us
  EXPECT_EQ(other.requests_to("/api/telemetry").size(), 1u);
  EXPECT_EQ(fake.requests_to("/api/telemetry").size(), 0u);

  // A trailing slash is dropped from the address, so joining it with a path gives no double slash.
  point_at(other.base_url() + "/");
  EXPECT_EQ(client.base_url(), other.base_url());
  point_at(std::nullopt);
  EXPECT_EQ(client.base_url(), kDefaultProxyUrl);
}

TEST_F(ProxyClientTest, QueryStringsAreSignedWithThePath) {
  client.register_instance();
  // The escape %20 must go out and be signed exactly as written. Decoding it on one side only
  // would change the signed text.
  const CloudOperation page{"GET", "/api/inbox?cursor=a%20b&limit=50", 5s, "Inbox failed", "No inbox"};
  EXPECT_EQ(client.call_or_nothing(page), std::nullopt);  // the fake has no such endpoint: 404
  // The fake looks requests up by path without the query, while the recorded path keeps it.
  const auto sent = fake.requests_to("/api/inbox");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/inbox?cursor=a%20b&limit=50");
  EXPECT_TRUE(sent[0].signature_valid);
}

// The other tests rely on signature_valid, which proves something only if the fake really refuses
// wrong signatures.
TEST_F(ProxyClientTest, TheFakeRefusesRequestsThatAreNotSignedRight) {
  client.register_instance();
  // Timestamps are wall-clock seconds, so this local now hides the fixture's hand-moved clock on
  // purpose.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string key = *instance.signing_key();
  const std::string& id = instance.instance_id();
  struct Case {
    std::string name;
    http::HeaderList headers;
    long status;
  };
  // The X-Instance-ID header always carries the real id. The parameters change only what goes into
  // the signature and the timestamp, so each refused signed row is wrong in a single input.
  auto signed_as = [&](std::string sign_id, std::string sign_key, std::int64_t at, std::string sign_path) {
    return http::HeaderList{{"X-Instance-ID", id},
                            {"X-Timestamp", std::to_string(at)},
                            {"X-Signature", request_signature(sign_id, sign_key, at, sign_path)}};
  };
  // The stale row signs the same time that it sends, one hour back, so its signature matches and
  // only its age can get it refused.
  const std::vector<Case> cases = {
      {"right", signed_as(id, key, now, "/api/telemetry"), 200},
      {"other key", signed_as(id, key + "x", now, "/api/telemetry"), 401},
      {"other path", signed_as(id, key, now, "/api/telemetry2"), 401},
      {"other id", signed_as(id + "x", key, now, "/api/telemetry"), 401},
      {"stale", signed_as(id, key, now - 3600, "/api/telemetry"), 401},
      {"unsigned", {{"X-Instance-ID", id}}, 401},
  };
  for (const auto& c : cases) {
    // Sent without the client, which would add correct headers of its own.
    http::ClientRequest request;
    request.method = "POST";
    request.url = fake.base_url() + "/api/telemetry";
    request.headers = c.headers;
    request.body = "{}";
    EXPECT_EQ(http::send(request).status, c.status) << c.name;
  }
}

TEST_F(ProxyClientTest, PlainHttpIsRefusedOutsideLoopbackBeforeAnythingIsSent) {
  // The addresses cover a public host, a private network address, a wrong scheme on a loopback
  // host and text that is no URL.
  for (const std::string url : {"http://cloud.example.com", "http://10.1.2.3:8080/", "ftp://127.0.0.1/", "not a url"}) {
    SCOPED_TRACE(url);
    point_at(url);
    const std::string message = proxy_error_of([&] { client.ensure_registered(); }, typeid(ProxyConnectionError));
    EXPECT_TRUE(message == "Could not connect to proxy: the cloud address must use https unless it is a loopback address" ||
                message == "Could not connect to proxy: the cloud address is not a valid URL")
        << message;
  }
  EXPECT_FALSE(instance.is_registered());

  // The clock has not moved since the four refusals, so a refused address must not start the
  // unreachable wait. This also shows that the name localhost counts as loopback, not just
  // 127.0.0.1.
  point_at("http://localhost:" + std::to_string(fake.port()));
  EXPECT_TRUE(client.register_instance());
}

// A closed port, later served by a fake cloud: a registration that cannot reach the cloud is said
// once, nothing is sent again before the retry time, and after it the registration goes through.
TEST_F(ProxyClientTest, ACloudThatCannotBeReachedIsSkippedUntilTheRetryAndSaidOnce) {
  test::LogCapture proxy_log("zoral.ai.proxy");
  // Nothing listens on this port until the fake cloud further down takes it, so the first attempts
  // are refused.
  const std::uint16_t port = test::free_loopback_port();
  point_at("http://127.0.0.1:" + std::to_string(port));
  const auto unreachable = [&] { return proxy_error_of([&] { client.call(kProbe); }, typeid(ProxyUnreachableError)); };

  EXPECT_TRUE(unreachable().starts_with("Could not connect to proxy: ")) << "refused";
  EXPECT_TRUE(client.waits_to_reach_cloud());
  // The wait ends exactly at the retry time, not after it.
  now = now.load() + ProxyClient::kUnreachableRetry;
  EXPECT_FALSE(client.waits_to_reach_cloud());
  unreachable();  // tried again, refused again

  test::FakeCloud cloud({.port = port});
  // With R for the retry time, the refusals came at 0 and R, so the second wait runs to 2R. The
  // clock now stands at 2R - 1s and the call below must fail without sending. One more second
  // reaches 2R and the registration goes out.
  now = now.load() + ProxyClient::kUnreachableRetry - 1s;
  EXPECT_TRUE(client.waits_to_reach_cloud());
  unreachable();
  EXPECT_TRUE(cloud.requests().empty()) << "sent before the retry time";
  now = now.load() + 1s;
  EXPECT_TRUE(client.register_instance());
  EXPECT_FALSE(client.waits_to_reach_cloud());
  EXPECT_EQ(cloud.requests_to("/api/register").size(), 1u);

  const std::string log = proxy_log.text();
  const std::string said = "The cloud service cannot be reached to register this installation";
  const auto first = log.find(said);
  ASSERT_NE(first, std::string::npos) << log;
  // Two attempts were refused and a third call was held back, yet the line may appear just once.
  EXPECT_EQ(log.find(said, first + said.size()), std::string::npos) << "said more than once:\n" << log;
}

TEST_F(ProxyClientTest, SecretsStayOutOfErrorsAndLogs) {
  test::LogCapture proxy_log("zoral.ai.proxy");
  test::LogCapture instance_log("zoral.ai.instance");
  const std::string secret = instance.instance_secret();
  // The fake echoes the secret in its detail, which normally goes into the error text word for
  // word, so the client has to take it out.
  fake.fail("/api/register", 400, R"({"detail": "Bad secret )" + secret + R"("})");
  const std::string message = proxy_error_of([&] { client.register_instance(); }, typeid(ProxyError));
  EXPECT_EQ(message.find(secret), std::string::npos) << message;

  fake.clear_faults();
  client.register_instance();
  const std::string key = *instance.signing_key();
  fake.fail("/api/probe", 500, R"({"detail": "key was )" + key + R"("})");
  EXPECT_EQ(proxy_error_of([&] { client.call(kProbe); }, typeid(ProxyError)).find(key), std::string::npos);
  // This kind returns nothing instead of throwing, so a leak here could show only in the log.
  client.call_or_nothing(kProbe);

  for (const std::string& text : {proxy_log.text(), instance_log.text()}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(key), std::string::npos);
  }
  // Proves that the capture worked. An empty log would pass the absence checks above without
  // showing anything.
  EXPECT_NE(proxy_log.text().find("Instance registered successfully"), std::string::npos);
}

class PrefixedProxyClientTest : public ProxyClientTest {
 protected:
  // Only the prefix is named, so the other options of the fake keep their defaults.
  PrefixedProxyClientTest() : ProxyClientTest({.path_prefix = "/proxy/v1"}) {}
};

TEST_F(PrefixedProxyClientTest, ABaseUrlPathIsKeptInTheUrlButNotSigned) {
  for (const std::string trailing : {"", "/", "///"}) {
    SCOPED_TRACE(trailing);
    point_at(fake.base_url() + trailing);
    client.call(kTelemetry, Json::object());
    // Requests pile up over the three passes, so the last one is this pass's. It is found under
    // the path without the prefix, and its signature must hold for that path.
    const auto sent = fake.requests_to("/api/telemetry");
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().signature_valid);
  }
}

}  // namespace
}  // namespace zoral::ai
