// The usage meter's remap into the AIUsage reply: older meters, derived voice availability, a
// meter that says so itself, refused member types and a failed registration.
#include "services/ai/usage.hpp"

#include <gtest/gtest.h>

#include "support/cloud_client.hpp"

namespace zoral::test {
namespace {

namespace ai = services::ai;
using nlohmann::ordered_json;

TEST(UsageMeter, RemapOfOlderAndNewerMeters) {
  // A meter without llm_percentage_used has its percentage_used read as the LLM share; when both
  // are present, as with 10 and 99, the specific one wins. Voice is unavailable once either share
  // reaches 100, unless the meter states voice_available itself, as in the third case.
  const struct {
    const char* meter;
    double llm, voice;
    bool available;
  } cases[] = {
      {R"({"percentage_used": 42})", 42, 0, true},
      {R"({"percentage_used": 100})", 100, 0, false},
      {R"({"percentage_used": 100, "voice_available": true})", 100, 0, true},
      {R"({"llm_percentage_used": 10, "percentage_used": 99, "voice_percentage_used": 100})", 10, 100, false},
      {R"({})", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meter);
    const auto usage = ai::remap_usage(ordered_json::parse(c.meter));
    EXPECT_EQ(usage["llm_percentage_used"], c.llm);
    EXPECT_EQ(usage["voice_percentage_used"], c.voice);
    EXPECT_EQ(usage["voice_available"], c.available);
  }
}

TEST(UsageMeter, TheRecordKeepsItsMembersInOrderAndDropsOthers) {
  // The input is out of order and partial. ordered_json keeps insertion order, so the key list
  // below shows the record's own order, with absent members present as null.
  const auto usage = ai::remap_usage(ordered_json::parse(
      R"({"extra": 1, "requests_count": 3, "limits": {"daily_requests": 10}, "date": "2026-01-01"})"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : usage.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"llm_percentage_used", "voice_percentage_used", "voice_available",
                                            "resets_at", "llm_daily_deviation", "voice_daily_deviation", "date",
                                            "requests_count", "input_tokens", "output_tokens", "percentage_used",
                                            "limits", "error"}));
  EXPECT_EQ(usage["requests_count"], 3);
  EXPECT_EQ(usage["resets_at"], nullptr);
}

TEST(UsageMeter, FailuresShowNothingUsedAndTheError) {
  CloudClientFixture cloud;
  // Registration comes before the meter can be read, so its failure has to appear in the record as
  // well.
  cloud.fake.fail("/api/register", 500, R"({"detail": "down"})");
  auto usage = ai::get_usage_meter(cloud.client);
  EXPECT_EQ(usage["llm_percentage_used"], 0);
  EXPECT_TRUE(usage["error"].is_string());

  cloud.fake.clear_faults();
  cloud.fake.fail("/api/usage", 200, R"({"percentage_used": 5, "requests_count": "many"})");
  usage = ai::get_usage_meter(cloud.client);
  // One member of the wrong type refuses the whole reply: the valid 5 is not shown, and the error
  // names the member at fault.
  EXPECT_EQ(usage["percentage_used"], 0);
  EXPECT_EQ(usage["voice_available"], true);
  EXPECT_NE(usage["error"].get<std::string>().find("requests_count"), std::string::npos);

  cloud.fake.clear_faults();
  // The same client succeeds once the faults are gone, so earlier failures are not remembered.
  usage = ai::get_usage_meter(cloud.client);
  EXPECT_EQ(usage["error"], nullptr);
  EXPECT_EQ(usage["voice_available"], true);
}

}  // namespace
}  // namespace zoral::test
