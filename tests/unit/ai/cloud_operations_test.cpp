// Every cloud operation against the fake cloud service: one table of the 39 operations (method,
// path, body members, kind, texts) run for success, a 500, a reply that is no JSON object and a
// refused connection; then the rules single operations add (caps, omissions, paths, 402, delete,
// anonymisation, the unsigned health check, stalls). Talks only to the fake on loopback.
#include <gtest/gtest.h>

#include <functional>

#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "utils/text.hpp"

namespace zoral::ai {
namespace {

using namespace std::chrono_literals;
using Json = CloudJson;
using test::proxy_error_of;

// The kind fixes what a failing call must do. A raising row throws ProxyError, or
// ProxyConnectionError when the connection is refused, a soft_default row returns its fallback
// object, and a nothing row returns std::nullopt. Both failure tests switch on it without a
// default branch, so a new kind needs a case in each.
enum class Kind { raising, soft_default, nothing };

// Text that must never reach a log line.
const std::string kPrivate = "PRIVATE-USER-TEXT";

// Rows fill this aggregate by position, so the order of the fields matters. Trailing fields can be
// left out: a nothing row stops after its kind, while a soft_default row passes two empty texts to
// reach its fallback.
struct Operation {
  std::string name;
  // The optional return type lets calls that give a plain object, such as get_usage, share one
  // signature with those that may give nothing.
  std::function<std::optional<Json>(ProxyClient&)> run;
  std::string method;
  // The same string selects the recorded requests and plants the fault in the fake, so it must
  // match the path exactly as the fake knows it.
  std::string path;                  // without query string
  // Compared as a whole vector, so a missing, extra or reordered member fails the row.
  std::vector<std::string> members;  // the body's members in order; empty for no body
  Kind kind;
  // The tests expect this text when a 200 reply is not an object. For the 500 the expected message
  // is built from the reply's detail and leaves this text out.
  std::string failure_text;     // raising: the context of a failed status
  std::string connection_text;  // raising: the prefix of a transport failure
  // Compared as a whole object, so a member added to a client default must be added here too.
  Json fallback = nullptr;      // soft default: what a failed status gives
};

// The state every row's success run starts from: one of each record the id operations name.
test::FakeCloudState seeded_state() {
  // The ids here are the ones the rows pass: a1, d1, welcome, dev1 and i1. Renaming one means
  // changing its row as well.
  test::FakeCloudState state;
  // Json::array takes the outer braces as its list of elements, and the pairs inside form one
  // object, so this is a list holding a single record.
  state.actions = Json::array({{{"id", "a1"}, {"name", "Weekly AI digest"}, {"active", true}}});
  state.pending_digests = Json::array({{{"id", "d1"}, {"headline", "News"}}});
  state.notifications = Json::array({{{"notification_key", "welcome"}, {"title", "Hello"}}});
  state.devices = Json::array({{{"device_id", "dev1"}, {"device_type", "chrome_extension"}}});
  state.inbox = Json::array({{{"id", "i1"}, {"item_type", "read"}}});
  return state;
}

// The voice and meeting configurations share the zero quota and the error text, and only their
// feature flags differ. The error member is the one the refused-connection test expects to change.
Json config_fallback(Json features) {
  return {{"features", std::move(features)},
          {"quota", {{"used_seconds", 0}, {"limit_seconds", 0}, {"remaining_seconds", 0}, {"resets_at", ""}}},
          {"error", "Failed to fetch config"}};
}

// Builds a fresh table on each call. A row added here runs in all three table tests, so it needs
// its members in sending order and, by its kind, either both texts or a fallback.
std::vector<Operation> operations() {
  const std::string ai = "Could not connect to AI service";
  const std::string sync = "Could not connect to sync service";
  const std::string voice = "Could not connect to voice service";
  const std::string actions = "Could not connect";
  // This object is the whole request body, and its members stand in the order the row lists. The
  // null previous_meeting is still sent, unlike the null members of the action calls. The row's
  // lambda captures the object by value because the table outlives this function.
  const Json event = {{"event_title", "Planning " + kPrivate},
                      {"event_date", "2026-01-02"},
                      {"event_time", "10:00"},
                      {"is_past", false},
                      {"attendees", Json::array()},
                      {"participant_summaries", Json::array()},
                      {"previous_meeting", nullptr},
                      {"linked_notes", Json::array()},
                      {"related_content", Json::array()}};
  return {
      {"enrich_content",
       [](ProxyClient& c) {
         // Only two fields are set, yet the row expects seven members: fields left at their
         // defaults are still sent.
         return c.enrich_content({.content_type = "note", .content_text = "Garden plans. " + kPrivate});
       },
       "POST",
       "/api/enrich",
       {"content_type", "content_text", "content_title", "existing_tags", "all_user_tags", "existing_folders",
        "features"},
       Kind::raising,
       "Enrichment failed",
       ai},
      {"summarize_person_interactions",
       [](ProxyClient& c) { return c.summarize_person_interactions({.person_name = "Ada " + kPrivate}); },
       "POST",
       "/api/summarize-person-interactions",
       {"person_name", "person_email", "person_company", "person_role", "interactions", "interaction_count",
        "first_interaction_date", "last_interaction_date"},
       Kind::raising,
       "Person interaction summary failed",
       ai},
      {"summarize_event_context",
       [event](ProxyClient& c) { return c.summarize_event_context(event); },
       "POST",
       "/api/summarize-event-context",
       {"event_title", "event_date", "event_time", "is_past", "attendees", "participant_summaries", "previous_meeting",
        "linked_notes", "related_content"},
       Kind::raising,
       "Event context summary failed",
       ai},
      {"summarize_entity_context",
       [](ProxyClient& c) {
         // The last argument is one object, but its three members must appear at the top level of
         // the body, after content_items, rather than nested under a name of their own.
         return c.summarize_entity_context(
             "Ada", "person", {{"note", "Plans", kPrivate, "2026-01-01"}},
             {{"thread_names", Json::array()}, {"total_content_count", 1}, {"content_count_by_type", {{"note", 1}}}});
       },
       "POST",
       "/api/kg/summarize-entity",
       {"entity_name", "entity_type", "content_items", "thread_names", "total_content_count", "content_count_by_type"},
       Kind::raising,
       "Entity context summary failed",
       ai},
      {"embed_texts",
       [](ProxyClient& c) { return c.embed_texts({kPrivate}); },
       "POST",
       "/api/embed",
       {"texts", "dimensions"},
       Kind::raising,
       "Embedding generation failed",
       "Could not connect to embedding service"},
      {"name_thread",
       [](ProxyClient& c) {
         // time_range, content_types and previous_name are not set here and must still be present
         // in the body.
         return c.name_thread({.top_entities = {{"Ada", "person", 3}}, .recent_summaries = {kPrivate}});
       },
       "POST",
       "/api/kg/name-thread",
       {"top_entities", "recent_summaries", "time_range", "content_types", "previous_name"},
       Kind::raising,
       "Thread naming failed",
       "Could not connect to KG service"},
      {"parse_search_intent",
       [](ProxyClient& c) { return c.parse_search_intent(kPrivate, {}, {}, ""); },
       "POST",
       "/api/search/parse-intent",
       {"query", "folders", "tags", "current_date"},
       Kind::nothing},
      {"synthesize_search_results",
       [](ProxyClient& c) { return c.synthesize_search_results(kPrivate, Json::array(), 0); },
       "POST",
       "/api/search/synthesize",
       {"query", "results", "result_count"},
       Kind::nothing},
      {"plan_search_query",
       [](ProxyClient& c) { return c.plan_search_query({.query = kPrivate}); },
       "POST",
       "/api/search/plan-query",
       {"query", "context"},
       Kind::nothing},
      {"synthesize_search_results_v2",
       [](ProxyClient& c) { return c.synthesize_search_results_v2({.query = kPrivate}); },
       "POST",
       "/api/search/synthesize-v2",
       {"query", "results"},
       Kind::nothing},
      {"get_search_health",
       [](ProxyClient& c) { return c.get_search_health(); },
       "GET",
       "/api/search/health",
       {},
       Kind::nothing},
      {"get_usage",
       [](ProxyClient& c) { return c.get_usage(); },
       "GET",
       "/api/usage",
       {},
       Kind::soft_default,
       "",
       "",
       {{"percentage_used", 0}, {"error", "Failed to fetch usage"}}},
      {"get_voice_auth",
       [](ProxyClient& c) { return c.get_voice_auth(); },
       "POST",
       "/api/voice/auth",
       {"purpose"},
       Kind::raising,
       "Voice auth failed",
       voice},
      {"process_voice_transcript",
       [](ProxyClient& c) { return c.process_voice_transcript(kPrivate, 12.5); },
       "POST",
       "/api/voice/process",
       {"transcript", "audio_duration_seconds", "cleanup_requested"},
       Kind::raising,
       "Voice processing failed",
       voice},
      {"get_voice_config",
       [](ProxyClient& c) { return c.get_voice_config(); },
       "GET",
       "/api/voice/config",
       {},
       Kind::soft_default,
       "",
       "",
       config_fallback({{"voice_notes_enabled", false},
                        {"cleanup_enabled", false},
                        {"cleanup_model", "unknown"},
                        {"max_recording_duration_seconds", 600}})},
      {"get_meeting_voice_auth",
       [](ProxyClient& c) { return c.get_meeting_voice_auth(); },
       "POST",
       "/api/voice/auth",
       {"purpose"},
       Kind::raising,
       "Meeting voice auth failed",
       voice},
      {"process_meeting_transcript",
       [](ProxyClient& c) {
         // The four members after the duration are left at their defaults and are still expected
         // in the body.
         return c.process_meeting_transcript({.transcript = kPrivate, .audio_duration_seconds = 60});
       },
       "POST",
       "/api/meetings/process",
       {"transcript", "audio_duration_seconds", "diarization_data", "meeting_context", "attendees", "meeting_title"},
       Kind::raising,
       "Meeting processing failed",
       "Could not connect to meeting service"},
      {"respond_to_meeting_suggestion",
       [](ProxyClient& c) { return c.respond_to_meeting_suggestion("s1", "accept"); },
       "POST",
       "/api/meetings/suggestions/respond",
       {"suggestion_id", "action"},
       Kind::raising,
       "Suggestion response failed",
       "Could not connect to service"},
      {"get_meeting_config",
       [](ProxyClient& c) { return c.get_meeting_config(); },
       "GET",
       "/api/meetings/config",
       {},
       Kind::soft_default,
       "",
       "",
       config_fallback({{"meetings_enabled", false},
                        {"diarization_enabled", false},
                        {"suggestion_extraction_enabled", false},
                        {"max_recording_duration_seconds", 7200}})},
      {"get_notifications",
       [](ProxyClient& c) { return c.get_notifications(); },
       "GET",
       "/api/notifications",
       {},
       Kind::soft_default,
       "",
       "",
       {{"notifications", Json::array()}}},
      {"dismiss_notification",
       [](ProxyClient& c) { return c.dismiss_notification("welcome"); },
       "POST",
       "/api/notifications/dismiss",
       {"notification_key"},
       Kind::raising,
       "Notification dismiss failed",
       "Could not connect to server"},
      {"generate_link_code",
       [](ProxyClient& c) { return c.generate_link_code(); },
       "POST",
       "/api/devices/link-code",
       {"device_type"},
       Kind::raising,
       "Link code generation failed",
       sync},
      {"list_devices",
       [](ProxyClient& c) { return c.list_devices(); },
       "GET",
       "/api/devices",
       {},
       Kind::soft_default,
       "",
       "",
       {{"devices", Json::array()}, {"count", 0}}},
      {"unlink_device",
       [](ProxyClient& c) { return c.unlink_device("dev1"); },
       "POST",
       "/api/devices/unlink",
       {"device_id"},
       Kind::raising,
       "Device unlink failed",
       sync},
      {"get_pending_count",
       [](ProxyClient& c) { return c.get_pending_count(); },
       "GET",
       "/api/sync/pending/count",
       {},
       Kind::soft_default,
       "",
       "",
       {{"pending_count", 0}, {"has_items", false}}},
      {"get_pending_items",
       [](ProxyClient& c) { return c.get_pending_items(); },
       "GET",
       "/api/sync/pending",
       {},
       Kind::raising,
       "Failed to get pending items",
       sync},
      {"confirm_sync",
       [](ProxyClient& c) { return c.confirm_sync({"i1"}); },
       "POST",
       "/api/sync/confirm",
       {"item_ids"},
       Kind::raising,
       "Sync confirmation failed",
       sync},
      {"create_action",
       [](ProxyClient& c) {
         // The null schedule must be dropped before sending: three members go in, and only name
         // and prompt are expected in the body.
         return c.create_action({{"name", kPrivate}, {"schedule", nullptr}, {"prompt", "x"}});
       },
       "POST",
       "/api/actions",
       {"name", "prompt"},
       Kind::raising,
       "Create action failed",
       actions},
      {"list_actions",
       [](ProxyClient& c) { return c.list_actions(); },
       "GET",
       "/api/actions",
       {},
       Kind::raising,
       "List actions failed",
       actions},
      {"update_action",
       [](ProxyClient& c) {
         // The null prompt is dropped in the same way, so the update carries the name alone. The
         // id belongs to the path and is not repeated in the body.
         return c.update_action("a1", {{"name", kPrivate}, {"prompt", nullptr}});
       },
       "PUT",
       "/api/actions/a1",
       {"name"},
       Kind::raising,
       "Update action failed",
       actions},
      {"delete_action",
       [](ProxyClient& c) { return c.delete_action("a1"); },
       "DELETE",
       "/api/actions/a1",
       {},
       Kind::raising,
       "Delete action failed",
       actions},
      {"toggle_action",
       [](ProxyClient& c) { return c.toggle_action("a1"); },
       "PATCH",
       "/api/actions/a1/toggle",
       {},
       Kind::raising,
       "Toggle action failed",
       actions},
      {"parse_action_topic",
       [](ProxyClient& c) { return c.parse_action_topic(kPrivate); },
       "POST",
       "/api/actions/parse-topic",
       {"user_text"},
       Kind::raising,
       "Parse topic failed",
       actions},
      {"push_action_context",
       [](ProxyClient& c) {
         // The id goes into the path only, leaving two members in the body.
         return c.push_action_context("a1", kPrivate, {{"items", 1}});
       },
       "POST",
       "/api/actions/a1/context",
       {"kg_context", "context_summary"},
       Kind::raising,
       "Push action context failed",
       actions},
      {"push_activity_data",
       [](ProxyClient& c) {
         // The private text sits one level down, inside a list, so the log check covers nested
         // values too.
         return c.push_activity_data({{"notes_created", 3}, {"topics", {kPrivate}}});
       },
       "POST",
       "/api/actions/activity",
       {"notes_created", "topics"},
       Kind::raising,
       "Push activity data failed",
       actions},
      {"get_pending_digests",
       [](ProxyClient& c) { return c.get_pending_digests(); },
       "GET",
       "/api/digests/pending",
       {},
       Kind::raising,
       "Get pending digests failed",
       actions},
      {"confirm_digests",
       [](ProxyClient& c) { return c.confirm_digests({"d1"}); },
       "POST",
       "/api/digests/confirm",
       {"digest_ids"},
       Kind::raising,
       "Confirm digests failed",
       actions},
      {"mark_digest_read",
       [](ProxyClient& c) { return c.mark_digest_read("d1"); },
       "POST",
       "/api/digests/d1/read",
       {},
       Kind::raising,
       "Mark digest read failed",
       actions},
      {"mark_digest_promoted",
       [](ProxyClient& c) { return c.mark_digest_promoted("d1"); },
       "POST",
       "/api/digests/d1/promote",
       {},
       Kind::raising,
       "Mark digest promoted failed",
       actions},
  };
}

// Returns the top-level member names in iteration order, which is what lets the caller check the
// sending order. An empty body returns early without being parsed and gives the empty list that
// rows without a body expect.
std::vector<std::string> member_names(const test::ReceivedRequest& request) {
  std::vector<std::string> names;
  if (request.body.empty()) return names;
  // The parsed body is kept in a variable so that the iterators of the loop below stay valid.
  const Json body = request.json();
  for (auto member = body.begin(); member != body.end(); ++member) names.push_back(member.key());
  return names;
}

// GoogleTest builds a new fixture for each test, so planted faults, refused connections and seeded
// records do not carry over from one test to the next.
class CloudOperationsTest : public ::testing::Test, public test::CloudClientFixture {
 protected:
  // Runs before the test body, so the client is already registered when a test plants faults or
  // refuses connections.
  void SetUp() override { client.register_instance(); }
};

TEST_F(CloudOperationsTest, EveryOperationSendsItsRequestAndTakesTheReply) {
  // Opened before the loop and checked once after it, so a leak by any row is caught.
  test::LogCapture log("zoral.ai.proxy");
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    // Seeded again for each row because rows share records: delete_action runs on a1 before
    // toggle_action and push_action_context need it.
    fake.seed(seeded_state());
    // Some paths serve two rows, such as /api/voice/auth for both voice authorisations, so the
    // test compares counts instead of expecting a single request overall.
    const auto before = fake.requests_to(op.path).size();
    const auto reply = op.run(client);
    // Fatal because the next lines dereference the reply. It ends the whole test, so the rows
    // after a failing one do not run.
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_object());
    // Several soft_default fallbacks carry an error member, so this tells a real reply from a call
    // that failed and quietly returned its default.
    EXPECT_FALSE(reply->contains("error")) << reply->dump();
    const auto sent = fake.requests_to(op.path);
    // Exactly one new request is allowed, so a retry or a duplicate fails here. It is fatal
    // because back() needs a non-empty list.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, op.method);
    EXPECT_EQ(member_names(sent.back()), op.members);
    // Checks both directions: the health check must not arrive with a valid signature, and every
    // other row must.
    EXPECT_EQ(sent.back().signature_valid, op.name != "get_search_health");
  }
  EXPECT_FALSE(log.contains(kPrivate)) << log.text();
}

TEST_F(CloudOperationsTest, EveryOperationTreatsFailuresByItsKind) {
  test::LogCapture log("zoral.ai.proxy");
  struct Failure {
    std::string name;
    int status;
    std::string body;
  };
  // The last two cases show that status 200 alone is not success. One body does not parse and the
  // other parses to the wrong type, and both must be treated alike.
  const std::vector<Failure> failures = {
      {"a 500", 500, R"({"detail": "Upstream model down"})"},
      {"a 200 that is no JSON", 200, "<html>Bad gateway</html>"},
      {"a 200 that is a JSON list", 200, "[1, 2]"},
  };
  for (const auto& failure : failures) {
    for (const auto& op : operations()) {
      SCOPED_TRACE(failure.name + ": " + op.name);
      // The fault is set by path and not by method, so it would also hit another row with the same
      // path, such as create_action and list_actions.
      fake.fail(op.path, failure.status, failure.body);
      switch (op.kind) {
        case Kind::raising: {
          // For enrich_content the 500 gives "Server error (500): Upstream model down", while
          // either 200 gives "Enrichment failed: the reply is not a JSON object (HTTP 200)".
          const std::string expected = failure.status == 500
                                           ? "Server error (500): Upstream model down"
                                           : op.failure_text + ": the reply is not a JSON object (HTTP 200)";
          EXPECT_EQ(proxy_error_of([&] { op.run(client); }, typeid(ProxyError)), expected);
          break;
        }
        case Kind::soft_default:
          // The fallback is the same for all three failures, with its fixed error text where it
          // has one.
          EXPECT_EQ(op.run(client), op.fallback);
          break;
        case Kind::nothing:
          EXPECT_EQ(op.run(client), std::nullopt);
          break;
      }
      // Removes this row's fault so that the next row meets only its own.
      fake.clear_faults();
    }
  }
  EXPECT_FALSE(log.contains(kPrivate)) << log.text();
  // Shows that the capture really received lines, since the check above would also pass on an
  // empty log. A nothing row returns no reason, so the log is where its status shows.
  EXPECT_TRUE(log.contains("Parse intent failed: 500")) << log.text();
}

TEST_F(CloudOperationsTest, EveryOperationTreatsARefusedConnectionByItsKind) {
  // Stays in force for the whole loop, so no state is seeded and no requests are counted here.
  fake.refuse_connections();
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    switch (op.kind) {
      case Kind::raising: {
        const std::string message = proxy_error_of([&] { op.run(client); }, typeid(ProxyConnectionError));
        // The ": " matters because "Could not connect" also begins the longer texts. Without it,
        // an action that answered "Could not connect to AI service: ..." would pass.
        EXPECT_TRUE(message.starts_with(op.connection_text + ": ")) << message;
        // The 2 is the length of ": ", so at least one character of the cause must follow the
        // prefix.
        EXPECT_GT(message.size(), op.connection_text.size() + 2);
        break;
      }
      case Kind::soft_default: {
        const Json answered = op.run(client).value();
        Json expected = op.fallback;
        // On a refused connection the error member holds the transport's own text, which cannot be
        // fixed in the table. It must be a string other than the usual one, and is then copied
        // into the expected object so that all other members are compared exactly. Fallbacks
        // without an error member must come back unchanged.
        if (expected.contains("error")) {
          ASSERT_TRUE(answered["error"].is_string());
          EXPECT_NE(answered["error"], expected["error"]) << "the transport error's text";
          expected["error"] = answered["error"];
        }
        EXPECT_EQ(answered, expected);
        break;
      }
      case Kind::nothing:
        EXPECT_EQ(op.run(client), std::nullopt);
        break;
    }
  }
}

// The stall outlasts the cut time-outs tenfold: each call ends on its time-out, not on the answer.
TEST(CloudOperationsStall, AStalledEndpointFailsOnItsTimeOut) {
  // An upper bound as well as a delay: a call that waited for the answer would take at least this
  // long and fail the elapsed-time checks.
  constexpr auto kStall = 5s;
  // Builds its own fixture to pass the shortened time-outs, so it also has to register the client
  // itself.
  test::CloudClientFixture cloud(test::kStalledCloudTimeoutFactor);
  cloud.client.register_instance();
  // One soft_default and one raising operation are stalled, which shows that a time-out takes the
  // same two routes as a refused connection.
  cloud.fake.stall("/api/usage", kStall);
  cloud.fake.stall("/api/actions", kStall);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cloud.client.get_usage()["percentage_used"], 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);
  // Restarted so that the second call is measured alone and does not inherit the first one's
  // waiting time.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(proxy_error_of([&] { cloud.client.list_actions(); }, typeid(ProxyConnectionError))
                  .starts_with("Could not connect: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);
}

}  // namespace
}  // namespace zoral::ai
