// The rules single cloud operations add to the common request: code-point caps, list caps,
// omitted members and defaults, the inbox cursor and percent-encoded ids (signed as sent), the
// 402 of the speech credentials, delete's replies, anonymised bodies and the unsigned health check.
#include <gtest/gtest.h>

#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "utils/text.hpp"

namespace zoral::ai {
namespace {

using Json = CloudJson;

// The count is of pieces, not bytes: a three-byte character repeated 500 times is 500 code points
// in 1,500 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The items count from 0, so a list cut to its first 30 equals numbered(prefix, 30). The cap
// checks below compare against such a shorter list, which also proves that the front was kept and
// the order left alone.
std::vector<std::string> numbered(std::string_view prefix, std::size_t count) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(std::string(prefix) + std::to_string(i));
  return items;
}

Json results(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back({{"id", "r" + std::to_string(i)}, {"title", "Result"}});
  return list;
}

// GoogleTest builds a new fixture object for each test. The client, the fake service it talks to
// and the instance identity come from the second base class.
class CloudOperationRulesTest : public ::testing::Test, public test::CloudClientFixture {
 protected:
  // Registering first gives the client its signing key, which the signature and log checks below
  // rely on.
  void SetUp() override { client.register_instance(); }

  // The body of the last request to `path`.
  Json last_body(const std::string& path) {
    const auto sent = fake.requests_to(path);
    // An ASSERT macro cannot be used in a function that returns a value, so this records the
    // failure and returns null, and the caller's comparison then fails as well instead of reading
    // from an empty list.
    if (sent.empty()) {
      ADD_FAILURE() << "nothing sent to " << path;
      return nullptr;
    }
    return sent.back().json();
  }
  // Needs at least one request already sent to the path. The path is given without its query,
  // while the returned request's own path includes it.
  test::ReceivedRequest last_request(const std::string& path) { return fake.requests_to(path).back(); }
};

TEST_F(CloudOperationRulesTest, TextsAreCutAtTheirCapsInCodePointsNeverInsideACharacter) {
  struct Cap {
    std::string name;
    std::function<void(const std::string&)> send;
    std::string path;
    // Picks the capped text out of the request body, since operations send it under different
    // members and one nests it in a list.
    std::function<std::string(const Json&)> sent_text;
    std::size_t cap;
  };
  // The key is captured by value because the returned function outlives this call.
  const auto member = [](std::string key) { return [key](const Json& body) { return body[key].get<std::string>(); }; };
  const std::vector<Cap> caps = {
      {"note text", [&](const std::string& t) { client.enrich_content({.content_type = "note", .content_text = t}); },
       "/api/enrich", member("content_text"), 50'000},
      {"voice transcript", [&](const std::string& t) { client.process_voice_transcript(t, 1); }, "/api/voice/process",
       member("transcript"), 100'000},
      {"meeting transcript",
       [&](const std::string& t) { client.process_meeting_transcript({.transcript = t, .audio_duration_seconds = 1}); },
       "/api/meetings/process", member("transcript"), 200'000},
      {"intent query", [&](const std::string& t) { client.parse_search_intent(t, {}, {}, ""); },
       "/api/search/parse-intent", member("query"), 500},
      {"synthesis query", [&](const std::string& t) { client.synthesize_search_results(t, Json::array(), 0); },
       "/api/search/synthesize", member("query"), 500},
      {"plan query", [&](const std::string& t) { client.plan_search_query({.query = t}); }, "/api/search/plan-query",
       member("query"), 500},
      {"synthesis v2 query", [&](const std::string& t) { client.synthesize_search_results_v2({.query = t}); },
       "/api/search/synthesize-v2", member("query"), 500},
      {"entity snippet",
       [&](const std::string& t) {
         client.summarize_entity_context("Ada", "person", {{"note", std::nullopt, t, std::nullopt}});
       },
       "/api/kg/summarize-entity",
       [](const Json& body) { return body["content_items"][0]["snippet"].get<std::string>(); }, 200},
  };
  for (const auto& cap : caps) {
    // Characters of one to four UTF-8 bytes, to tell a cap in code points from one in bytes.
    for (const std::string character : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
      SCOPED_TRACE(cap.name + " with a " + std::to_string(character.size()) + "-byte character");
      // The leading one-byte "x" puts the wider characters out of step with round byte counts.
      // With a cap of 500 and a three-byte character the text is 501 code points in 1,501 bytes; a
      // cut at 500 bytes would keep "x", 166 whole characters and one stray byte, whereas the
      // right cut keeps "x" and 499 characters.
      cap.send("x" + repeated(character, cap.cap));  // one character over the cap
      const std::string sent = cap.sent_text(last_body(cap.path));
      EXPECT_TRUE(utils::is_valid_utf8(sent));
      EXPECT_EQ(utils::code_point_length(sent), cap.cap);
      EXPECT_EQ(sent, "x" + repeated(character, cap.cap - 1));
    }
  }
}

TEST_F(CloudOperationRulesTest, ListsAreCutToTheirFirstItems) {
  // The cut happens before sending: 150 texts go in, 100 are sent and 100 embeddings come back, so
  // a caller with more texts must split them into batches itself.
  const auto reply = client.embed_texts(numbered("text ", 150));
  EXPECT_EQ(last_body("/api/embed")["texts"].size(), 100u);
  EXPECT_EQ(reply["embeddings"].size(), 100u);
  EXPECT_EQ(last_body("/api/embed")["dimensions"], 768);

  // The two synthesis operations have different caps, 10 results here and 15 for the second
  // version; each list given is longer than its own cap.
  client.synthesize_search_results("q", results(12), 12);
  EXPECT_EQ(last_body("/api/search/synthesize")["results"], results(10));
  client.synthesize_search_results_v2({.query = "q", .results = results(20)});
  EXPECT_EQ(last_body("/api/search/synthesize-v2")["results"], results(15));

  // Folders and tags are capped at 30 but people at 20, so each list is made longer than its own
  // limit.
  client.plan_search_query({.query = "q",
                            .folders = numbered("f", 40),
                            .tags = numbered("t", 40),
                            .people = numbered("p", 25),
                            .has_calendar = true});
  const Json context = last_body("/api/search/plan-query")["context"];
  // The whole context is compared, which also shows that a date not given is sent as an empty
  // string and not left out.
  EXPECT_EQ(context, Json({{"folders", numbered("f", 30)},
                           {"tags", numbered("t", 30)},
                           {"people", numbered("p", 20)},
                           {"current_date", ""},
                           {"has_calendar", true}}));
  client.parse_search_intent("q", numbered("f", 40), {}, "2026-01-01");
  EXPECT_EQ(last_body("/api/search/parse-intent")["folders"].size(), 40u) << "intent parsing sends every folder";
}

TEST_F(CloudOperationRulesTest, MembersGivenEmptyAreLeftOutAndDefaultsFillIn) {
  client.enrich_content({.content_type = "find", .content_text = "t"});
  // No features were given, so the client fills in its default pair.
  EXPECT_EQ(last_body("/api/enrich")["features"], Json::array({"summary", "tags"}));
  EXPECT_EQ(last_body("/api/enrich")["content_title"], nullptr);

  // Null, an empty string, an empty list and an empty object must all count as not given for the
  // optional members.
  for (const Json& empty : {Json(nullptr), Json(""), Json::array(), Json::object()}) {
    client.synthesize_search_results_v2(
        {.query = "q", .synthesis_guidance = empty, .session_context = empty, .kg_context = empty});
    // Comparing the whole body shows that the rule covers optional members only: "results" is
    // still sent, as an empty list.
    EXPECT_EQ(last_body("/api/search/synthesize-v2"), Json({{"query", "q"}, {"results", Json::array()}}));
    client.synthesize_search_results("q", Json::array(), 0, empty);
    EXPECT_FALSE(last_body("/api/search/synthesize").contains("session_context"));
    client.respond_to_meeting_suggestion("s1", "reject", empty);
    EXPECT_FALSE(last_body("/api/meetings/suggestions/respond").contains("auto_apply_rule"));
    client.parse_action_topic("weekly news", empty);
    EXPECT_EQ(last_body("/api/actions/parse-topic"), Json({{"user_text", "weekly news"}}));
  }
  // The counterpart: a text and an object that are not empty are both sent unchanged, while the
  // session context, not given, stays out.
  client.synthesize_search_results_v2({.query = "q", .synthesis_guidance = "short", .kg_context = {{"a", 1}}});
  EXPECT_EQ(
      last_body("/api/search/synthesize-v2"),
      Json({{"query", "q"}, {"results", Json::array()}, {"synthesis_guidance", "short"}, {"kg_context", {{"a", 1}}}}));

  // A missing request id and an empty one must lead to the same body, without the member.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    client.process_voice_transcript("hello", 2);
    client.process_meeting_transcript({.transcript = "hello", .deepgram_request_id = id});
    EXPECT_FALSE(last_body("/api/voice/process").contains("deepgram_request_id"));
    EXPECT_FALSE(last_body("/api/meetings/process").contains("deepgram_request_id"));
  }
  client.process_voice_transcript("hello", 2, "req-1", false);
  EXPECT_EQ(last_body("/api/voice/process"), Json({{"transcript", "hello"},
                                                   {"audio_duration_seconds", 2.0},
                                                   {"cleanup_requested", false},
                                                   {"deepgram_request_id", "req-1"}}));

  // Each attendee is given as an address and a name; only the address's domain is replaced.
  client.process_meeting_transcript({.transcript = "hi", .attendees = {{"ada@example.org", "Ada"}}});
  const Json meeting = last_body("/api/meetings/process");
  EXPECT_EQ(meeting["meeting_title"], nullptr);
  // Unlike the optional members above, details of the meeting that were not given stay in the
  // context as explicit nulls.
  EXPECT_EQ(meeting["meeting_context"],
            Json({{"title", nullptr},
                  {"attendees", Json::array({{{"email", "ada@domain1.anon"}, {"name", "Ada"}}})},
                  {"scheduled_start", nullptr},
                  {"scheduled_end", nullptr},
                  {"user_notes", nullptr},
                  {"timezone", nullptr}}));
  // The attendees are sent twice, at the top level and inside the context, and both copies must
  // carry the same placeholders.
  EXPECT_EQ(meeting["attendees"], meeting["meeting_context"]["attendees"]);
}

TEST_F(CloudOperationRulesTest, TheInboxCursorIsSentAsOneQueryValueAndSignedAsSent) {
  // Sent raw, "&" would end the value and begin another parameter, and the space and the two-byte
  // character do not belong in a URL at all.
  const std::string cursor = "page & more=1 caf\xC3\xA9";
  fake.update_state([&](test::FakeCloudState& state) {
    // The cursor is itself the id of the first item, so a page holding only "i2" shows that the
    // fake decoded it back to the same text.
    state.inbox = Json::array({{{"id", cursor}, {"item_type", "read"}}, {{"id", "i2"}, {"item_type", "find"}}});
  });
  const Json page = client.get_pending_items(600, cursor);
  const auto sent = last_request("/api/sync/pending");
  // The limit of 600 is lowered to 500. In the cursor a space becomes %20 and not "+", "=" becomes
  // %3D, and the two-byte character is escaped byte by byte.
  EXPECT_EQ(sent.path, "/api/sync/pending?limit=500&after=page%20%26%20more%3D1%20caf%C3%A9");
  EXPECT_TRUE(sent.signature_valid);
  EXPECT_EQ(page["items"], Json::array({{{"id", "i2"}, {"item_type", "find"}}}));

  client.get_pending_items();
  // Without arguments the limit is 100 and the "after" parameter is left out, not sent empty.
  EXPECT_EQ(last_request("/api/sync/pending").path, "/api/sync/pending?limit=100");
}

TEST_F(CloudOperationRulesTest, IdsArriveAsOnePathSegmentWithAValidSignature) {
  // Each id would change the URL if sent raw: a slash splits the segment, "?" starts the query,
  // "#" starts a fragment, "%" starts an escape, and dot segments can be folded away by URL
  // normalisation.
  for (const std::string id : {"a/b", "what?x=1", "tag#1", "100%", "..", ".", "a/../b", "caf\xC3\xA9 1"}) {
    SCOPED_TRACE(id);
    // Replaces the whole action list, so each pass starts with one active action under the id
    // being tried, and toggling it must answer "paused".
    fake.update_state([&](test::FakeCloudState& state) {
      state.actions = Json::array({{{"id", id}, {"active", true}}});
    });
    EXPECT_EQ(client.toggle_action(id)["status"], "paused");
    EXPECT_EQ(client.update_action(id, {{"name", "n"}})["name"], "n");
    // The replies name the id the fake received, so equality proves that it arrived whole after
    // decoding.
    EXPECT_EQ(client.push_action_context(id, "ctx", Json::object())["action_id"], id);
    EXPECT_EQ(client.mark_digest_read(id)["digest_id"], id);
    // Deletion comes last because it removes the action that the earlier calls work on.
    EXPECT_EQ(client.delete_action(id), Json({{"success", true}}));
    EXPECT_TRUE(fake.state().actions.empty());
    // Registration is exempt from the signature check.
    for (const auto& request : fake.requests()) EXPECT_TRUE(request.path == "/api/register" || request.signature_valid);
  }
  // One digest for each of the eight ids: the loop replaces only the actions, so the digests
  // marked as read add up over its passes.
  EXPECT_EQ(fake.state().read_digests.size(), 8u);
}

TEST_F(CloudOperationRulesTest, SpeechCredentialsAnswer402AsAUsedUpQuota) {
  struct Case {
    std::string body;
    std::string ending;  // after "Voice" / "Meeting"
  };
  // The reset time is added only when "detail" is an object, with "unknown" if the object lacks
  // one. A text, a null, a missing detail or a body that is not JSON gives the bare sentence.
  const std::vector<Case> cases = {
      {R"({"detail": {"resets_at": "2026-02-01T00:00:00Z"}})", " quota exceeded. Resets at: 2026-02-01T00:00:00Z"},
      {R"({"detail": {"message": "used up"}})", " quota exceeded. Resets at: unknown"},
      {R"({"detail": "Quota used up"})", " quota exceeded"},
      {R"({"detail": null})", " quota exceeded"},
      {R"({"other": 1})", " quota exceeded"},
      {"no json at all", " quota exceeded"},
  };
  // Both operations call the same path and differ here only in the word that opens the message.
  const std::vector<std::pair<std::string, std::function<void()>>> purposes = {
      {"Voice", [&] { client.get_voice_auth(); }}, {"Meeting", [&] { client.get_meeting_voice_auth(); }}};
  for (const auto& [word, run] : purposes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(word + ": " + c.body);
      fake.fail("/api/voice/auth", 402, c.body);
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const ProxyUsageLimitError& error) {
        EXPECT_EQ(error.what(), word + c.ending);
      }
    }
    // A 403 from the same path means no access and must not be reported as a used-up quota.
    fake.fail("/api/voice/auth", 403, R"({"detail": "Voice is not in your plan"})");
    EXPECT_THROW(run(), ProxyAccessError);
    // The set answers must be gone before the part below, where the fake itself has to refuse.
    fake.clear_faults();
  }
  // Usage equal to the limit already counts as used up.
  fake.update_state([](test::FakeCloudState& state) { state.speech.used_seconds = state.speech.limit_seconds; });
  try {
    client.get_voice_auth();
    ADD_FAILURE() << "the fake's used-up quota did not refuse";
  } catch (const ProxyUsageLimitError& error) {
    EXPECT_EQ(std::string(error.what()), "Voice quota exceeded. Resets at: " + fake.state().speech.resets_at);
  }
  // The same status and a similar detail on another operation give the general error, with the
  // detail object quoted as JSON text in the message.
  fake.fail("/api/enrich", 402, R"({"detail": {"resets_at": "x"}})");
  EXPECT_EQ(test::proxy_error_of([&] { client.enrich_content({.content_type = "note", .content_text = "t"}); },
                                 typeid(ProxyError)),
            R"(Enrichment failed: {"resets_at": "x"} (HTTP 402))")
      << "only the speech credentials read 402 as a quota";
}

TEST_F(CloudOperationRulesTest, DeleteAcceptsNoContentAnEmptyOkOrAReplyAndLogsAnExcerptWithoutSecrets) {
  // Must exist before the first delete, since the log is checked only after the loop, for all
  // cases together.
  test::LogCapture log("zoral.ai.proxy");
  // Has a value because SetUp has registered the instance.
  const std::string key = *instance.signing_key();
  struct Case {
    int status;
    std::string body;
    std::optional<Json> reply;  // nothing: raises
  };
  const std::vector<Case> cases = {
      {204, "", Json{{"success", true}}},
      {200, "", Json{{"success", true}}},
      {200, R"({"deleted": "a1", "note": ")" + key + R"("})", Json{{"deleted", "a1"}, {"note", key}}},
      {404, R"({"detail": "Action not found"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.fail("/api/actions/a1", c.status, c.body);
    if (c.reply) {
      EXPECT_EQ(client.delete_action("a1"), *c.reply);
    } else {
      try {
        client.delete_action("a1");
        ADD_FAILURE() << "no error";
      } catch (const ProxyError& error) {
        EXPECT_EQ(std::string(error.what()), "Delete action failed: Action not found (HTTP 404)");
      }
    }
  }
  EXPECT_TRUE(log.contains("DELETE /api/actions/a1 answered 204: (empty)")) << log.text();
  EXPECT_TRUE(log.contains("answered 200: {\"deleted\": \"a1\"")) << log.text();
  EXPECT_FALSE(log.contains(key));
  EXPECT_FALSE(log.contains(instance.instance_secret()));
}

TEST_F(CloudOperationRulesTest, AnonymisedOperationsSendNoRealDomainAndRestoreTheReply) {
  // The capital in the domain shows in the restored replies below, which carry it in lower case.
  const std::string ada = "ada@Lovelace.example.org";
  const Json person_reply = client.summarize_person_interactions(
      {.person_name = "Ada",
       .person_email = ada,
       .interactions = Json::array({{{"summary", "Met charles@engine.example.com and " + ada}}})});
  const Json event_reply = client.summarize_event_context(
      {{"event_title", "Review"}, {"attendees", Json::array({ada, "bob@other.example.net"})}});
  const Json meeting_reply = client.process_meeting_transcript(
      {.transcript = "Thanks " + ada + ". TODO send notes to bob@other.example.net.", .attendees = {{ada, "Ada"}}});

  for (const std::string path :
       {"/api/summarize-person-interactions", "/api/summarize-event-context", "/api/meetings/process"}) {
    const std::string body = last_request(path).body;
    for (const std::string domain : {"lovelace", "engine.example", "other.example"})
      EXPECT_EQ(body.find(domain), std::string::npos) << path << ": " << body;
    // Numbering starts afresh with each request, so every one of these bodies has a domain1.
    EXPECT_NE(body.find("@domain1.anon"), std::string::npos) << path;
  }
  // Only placeholders were sent, so a real address in the reply can only come from the client's
  // restoring step.
  EXPECT_NE(person_reply["relationship_summary"].get<std::string>().find("ada@lovelace.example.org"), std::string::npos)
      << person_reply.dump();
  EXPECT_NE(event_reply["event_brief"].get<std::string>().find("bob@other.example.net"), std::string::npos);
  EXPECT_NE(meeting_reply["summary"]["executive_summary"].get<std::string>().find("ada@lovelace.example.org"),
            std::string::npos);
  // Restoring must also reach values nested several objects deep, not just the texts at the top.
  EXPECT_EQ(meeting_reply["speaker_mapping"]["Speaker 0"]["email"], "ada@lovelace.example.org");

  // 50,000 times five characters makes 250,000, so the cut at 200,000 falls well before the
  // address, and the text sent must still fill the cap exactly.
  const std::string long_transcript = repeated("word ", 50'000) + ada;  // the address lies past the cut
  client.process_meeting_transcript({.transcript = long_transcript});
  EXPECT_EQ(utils::code_point_length(last_body("/api/meetings/process")["transcript"].get<std::string>()), 200'000u);

  // The address must arrive exactly as written, capital included, since this operation skips the
  // replacement altogether.
  client.enrich_content({.content_type = "note", .content_text = "Mail " + ada});
  EXPECT_NE(last_request("/api/enrich").body.find(ada), std::string::npos) << "enrichment is not anonymised";
}

// Uses the cloud fixture directly because the test class above registers in its set-up, and this
// call must work without that.
TEST(CloudSearchHealthTest, IsSentUnregisteredWithoutAnyHeader) {
  test::CloudClientFixture cloud;
  EXPECT_EQ(cloud.client.get_search_health(), Json({{"status", "healthy"}}));
  // The call must not register the instance as a side effect; the request count below confirms
  // that nothing else was sent.
  EXPECT_FALSE(cloud.instance.is_registered());
  const auto sent = cloud.fake.requests();
  // Stops the test here on a wrong count, as the lines below read the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/search/health");
  for (const std::string header : {"Content-Type", "X-Instance-ID", "X-Timestamp", "X-Signature"})
    EXPECT_EQ(sent[0].header(header), std::nullopt) << header;
}

}  // namespace
}  // namespace zoral::ai
