// Telemetry against the fake cloud service: root domains, the ordered records of the five
// report functions, nothing before registration, and a caller that never waits on the network.
// Talks only to a fake service on loopback; the identity file lives in a temporary folder.
#include <gtest/gtest.h>

#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(RootDomain, ReducesAddressesAndDomains) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"label1.label2.com", "label2.com"},
      {"label1.label2.co.uk", "label2.co.uk"},
      {"label1.label2.label3.org", "label3.org"},
      {"www.label1.label2.com", "label2.com"},
      {"www.label2.com", "label2.com"},
      {"example.com", "example.com"},
      {"machine", "machine"},
      {"Example.COM", "Example.COM"},
      {"https://WWW.Blog.Example.COM/path?q=1", "example.com"},
      {"https://news.example.co.uk/a", "example.co.uk"},
      {"https://user:password@mail.example.org/inbox", "example.org"},
      {"user:password@mail.example.org", "example.org"},
      {"http://localhost:8080/x", "localhost"},
      {"file:///home/user/page.html", std::nullopt},
      {"", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_root_domain(c.input), c.expected) << c.input;
}

class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryTest() { install_sender(sender); }
  ~TelemetryTest() override {
    install_sender(nullptr);
    sender->wait_idle();  // the threads use the client and the fake
  }

  // The one record that arrives next, its timestamp checked and then zeroed in place.
  std::string next_record() {
    const std::size_t count = fake.requests_to("/api/telemetry").size() + 1;
    EXPECT_TRUE(fake.wait_for_requests("/api/telemetry", count));
    const auto sent = fake.requests_to("/api/telemetry");
    if (sent.size() < count) return {};
    const auto& request = sent.back();
    EXPECT_TRUE(request.signature_valid);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    Json record = request.json();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(record["timestamp"].get<std::int64_t>(), now, 5);
    record["timestamp"] = 0;
    return record.dump();
  }

  test::TempDir dir;
  test::FakeCloud fake;
  ai::InstanceManager instance{dir / "instance.json"};
  std::string proxy_url = fake.base_url();
  ai::ProxyClient client{instance, [this](const std::string& name) -> std::optional<std::string> {
                           if (name == "ZORAL_PROXY_URL") return proxy_url;
                           return std::nullopt;
                         }};
  std::shared_ptr<Sender> sender = std::make_shared<Sender>([this]() -> ai::ProxyClient& { return client; });
};

TEST_F(TelemetryTest, NothingLeavesTheMachineBeforeRegistration) {
  report_event("fts_mismatch_rebuilt", {{"notes", 1}});
  report_error("fts_check_failed", "exception");
  sender->wait_idle();
  EXPECT_TRUE(fake.requests().empty()) << "no record and no registration";
}

TEST_F(TelemetryTest, EachReportSendsItsOrderedRecord) {
  client.register_instance();
  struct Case {
    std::function<void()> report;
    std::string expected;
  };
  const std::string head = R"("app_version":"0.1.9","timestamp":0)";
  const std::vector<Case> cases = {
      {[] { report_event("fts_mismatch_rebuilt", {{"notes", 2}, {"reads", 0}, {"finds", 1}, {"people", 0}, {"events", 0}}); },
       R"({"event":"fts_mismatch_rebuilt","error_type":"none",)" + head +
           R"(,"notes":2,"reads":0,"finds":1,"people":0,"events":0})"},
      {[] { report_error("fts_check_failed", "exception"); },
       R"({"event":"fts_check_failed","error_type":"exception",)" + head + "}"},
      {[] {
         report_error("extraction_exhausted", "max_retries", "https://user:pw@blog.example.co.uk/post?id=1",
                      {{"retry_count", 3}, {"final_status", "failed"}});
       },
       R"({"event":"extraction_exhausted","error_type":"max_retries",)" + head +
           R"(,"domain":"example.co.uk","retry_count":3,"final_status":"failed"})"},
      {[] { report_error("extraction_exhausted", "max_retries", "file:///tmp/page.html"); },
       R"({"event":"extraction_exhausted","error_type":"max_retries",)" + head + "}"},
      {[] { report_extraction_error("http_404", "https://www.example.com/a", 404); },
       R"({"event":"extraction_failed","error_type":"http_404",)" + head +
           R"(,"domain":"example.com","status_code":404})"},
      {[] { report_extraction_error("metadata_only", "news.example.org", std::nullopt, {{"final_status", "metadata_only"}}); },
       R"({"event":"extraction_failed","error_type":"metadata_only",)" + head +
           R"(,"domain":"example.org","status_code":null,"final_status":"metadata_only"})"},
      {[] { report_proxy_error("usage_limit", "/voice/auth", 402, {{"feature", "voice"}}); },
       R"({"event":"proxy_error","error_type":"usage_limit",)" + head +
           R"(,"endpoint":"/voice/auth","status_code":402,"feature":"voice"})"},
      {[] { report_integration_error("calendar", "sync_calendars_failed"); },
       R"({"event":"calendar_error","error_type":"sync_calendars_failed",)" + head + "}"},
  };
  for (const auto& c : cases) {
    c.report();
    EXPECT_EQ(next_record(), c.expected);
  }
}

TEST_F(TelemetryTest, AStalledCloudNeitherHoldsTheCallerNorOutlastsTheTimeOut) {
  client.register_instance();
  constexpr auto kStall = 20s;
  fake.stall("/api/telemetry", kStall);

  // The bounds are the time-out and the stall, far apart: only a held caller or a send that
  // waits out the stall crosses them, however slow the machine.
  const auto reported = std::chrono::steady_clock::now();
  report_event("fts_mismatch_rebuilt", {{"notes", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - reported, TELEMETRY_TIMEOUT);

  ASSERT_TRUE(fake.wait_for_requests("/api/telemetry", 1));
  sender->wait_idle();
  const auto waited = std::chrono::steady_clock::now() - reported;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, kStall);
}

}  // namespace
}  // namespace zoral::telemetry
