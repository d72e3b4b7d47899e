// The client session over raw lines: framing, ids (also of lines it cannot read), notifications,
// the error codes, version negotiation, batches, cancellations, the announcement of changed tools
// and the shape of tool results; and the line splitter's handling of long lines.
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "mcp/stdio.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Lists one tool and echoes calls as "name:arguments"; a call named "fail" fails, and one named
// "regrant" finds the usable tools changed.
class EchoTools final : public mcp::ToolProvider {
 public:
  // The outermost braces make an array around one object; with one pair fewer the result would be
  // the object itself.
  nlohmann::ordered_json list_tools() override { return {{{"name", "echo"}}}; }
  // The second field marks the reply as failed and becomes "isError"; the third makes the session
  // announce a changed tool list before the reply. The text repeats the arguments, so a test can
  // see what the tool was given.
  mcp::ToolReply call_tool(const std::string& name, const json& arguments) override {
    return {name + ":" + arguments.dump(), name == "fail", name == "regrant"};
  }
};

// Every line the session writes for `lines`, each taken in before the first is answered.
std::vector<json> replies_to(const std::vector<std::string>& lines) {
  EchoTools tools;
  mcp::ClientSession session(tools);
  // All lines are queued before any is answered, so a later line such as a cancellation can still
  // affect an earlier request.
  for (const auto& line : lines) session.receive(line);
  std::vector<json> replies;
  while (session.has_waiting()) {
    // One step may give several lines, such as an announcement and a reply, or none, as for a
    // notification.
    for (const auto& reply : session.answer_next()) {
      // A newline ends a message, so one inside a reply would split it in two for the client.
      EXPECT_EQ(reply.find('\n'), std::string::npos) << reply;
      replies.push_back(json::parse(reply));
    }
  }
  // Once the queue is empty its byte count must be back at zero, also when requests were dropped
  // or got no reply.
  EXPECT_EQ(session.waiting_bytes(), 0u);
  return replies;
}

// For lines that give at most one reply; an empty result means the session wrote nothing.
std::optional<json> reply_to(std::string_view line) {
  const auto replies = replies_to({std::string(line)});
  EXPECT_LE(replies.size(), 1u);
  if (replies.empty()) return std::nullopt;
  return replies.front();
}

// Sent ahead of other lines to fix the session's protocol version, which decides whether batches
// are accepted.
json initialize(std::string_view version) {
  return {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}};
}

TEST(ProtocolLine, AnswersEachRequestWithItsIdAndNothingElse) {
  struct Case {
    std::string line;
    // Empty where the session must stay silent: notifications, even with an unknown method,
    // replies sent by the client, and blank lines. A carriage return at the end of a line is
    // tolerated. A call without arguments reaches the tool as an empty object.
    std::optional<json> reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", json::parse(R"({"jsonrpc":"2.0","id":0,"result":{}})")},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a-1\",\"method\":\"ping\"}\r",
       json::parse(R"({"jsonrpc":"2.0","id":"a-1","result":{}})")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       json::parse(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[{"name":"echo"}]}})")},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})",
       json::parse(R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"echo:{\"a\":1}"}]}})")},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})",
       json::parse(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"echo:{}"}]}})")},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"fail"}})",
       json::parse(R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"fail:{}"}],"isError":true}})")},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", std::nullopt},
      {"", std::nullopt},
      {"  \r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply_to(c.line), c.reply);
  }
}

// The codes are those of JSON-RPC: -32700 for text that isn't JSON, -32600 for a message that
// isn't a valid request, -32601 for an unknown method and -32602 for bad params. The id is
// returned if it is a usable string or number, even when the rest is wrong. An id of null is an
// error and doesn't make the message a notification.
TEST(ProtocolLine, RefusesWhatIsNotAnAnswerableRequest) {
  struct Case {
    std::string line;
    json id;
    int code;
  } cases[] = {
      {"{not json", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", nullptr, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {"[]", nullptr, -32600},
      {"42", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1, -32600},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", 2, -32600},
      {R"({"jsonrpc":"2.0","id":2})", 2, -32600},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 3, -32601},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})", 4, -32602},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})", 4, -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 5, -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":[1]})", 6, -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto reply = reply_to(c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], c.id);
    EXPECT_EQ((*reply)["error"]["code"], c.code);
    EXPECT_TRUE((*reply)["error"]["message"].is_string());
    EXPECT_FALSE(reply->contains("result"));
  }
}

// One line of 294 KB whose params nest 58,750 objects killed the server with a stack overflow;
// its refusal then carried id null, which left the client waiting for its time-out.
TEST(ProtocolLine, ALineNestedTooDeeplyIsAParseErrorOfItsRequest) {
  constexpr std::size_t kLevels = 58750;
  const std::string deep = [] {
    std::string value;
    // Each level adds four characters here and one closing brace below, so 58,750 levels make
    // 293,751 bytes.
    for (std::size_t i = 0; i < kLevels; ++i) value += R"({"":)";
    return value + "0" + std::string(kLevels, '}');
  }();
  // The id stands before the deep value, then after it, so finding it means getting past the
  // nesting without recursion. In the last case the id itself is the deep value, so there is none
  // to return.
  const struct {
    std::string line;
    json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + deep + "}}", 1},
      {R"({"method":"tools/call","params":{"arguments":)" + deep + R"(},"jsonrpc":"2.0","id":"last"})", "last"},
      {R"({"params":)" + deep + R"(,"id":)" + deep + "}", nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = reply_to(c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], c.id);
    EXPECT_EQ((*reply)["error"]["code"], -32700);
    EXPECT_EQ((*reply)["error"]["message"], "Parse error: the message is nested too deeply");
  }
}

TEST(ProtocolLine, TheRequestIdIsReadFromTheStartOfWhatCannotBeParsed) {
  // Only an "id" key of the outermost object counts. In the second case the one inside params is
  // passed over, and the brackets within a string don't upset the nesting. In the third the string
  // ends in an escaped backslash, so the quote after it does close the string. A value that is cut
  // short, like nul, or that is an object gives null.
  const struct {
    std::string text;
    json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"text":"cut off)", 7},
      {R"( { "params" : {"a":["}", {"id":1}]}, "id" : "s-\"2" , "x")", "s-\"2"},
      {R"({"x":"a\\","id":-3})", -3},
      {R"({"method":"ping","params":{"text":"cut off)", nullptr},
      {R"({"id":{"x":1}})", nullptr},
      {R"({"id":nul)", nullptr},
      {R"(["id",1])", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::leading_request_id(c.text), c.id) << c.text;
  EchoTools tools;
  mcp::ClientSession session(tools);
  // The session gets just the start of the line, but that is enough to answer with id 41, so the
  // client can match the error to its request.
  session.receive_oversize(R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"x","arguments":{"text":"xx)");
  const auto lines = session.answer_next();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]), json::parse(R"({"jsonrpc":"2.0","id":41,"error":{"code":-32700,"message":"Parse error: line too long"}})"));
}

// 2025-03-26 requires servers to take batches; the versions after it dropped them.
TEST(ClientSession, AnswersBatchesOnlyForTheVersionThatHasThem) {
  // Four entries but three answers: the notification gets none, and the 42 gets an error of its
  // own without spoiling the others.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}},42])";
  const std::string notifications = R"([{"jsonrpc":"2.0","method":"notifications/x"}])";
  // Four lines give three replies. The batch of notifications alone gets no line at all, not an
  // empty array, while the empty batch is an error.
  const auto answered = replies_to({initialize("2025-03-26").dump(), batch, notifications, "[]"});
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[1], json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                                     R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echo:{}"}]}},)"
                                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])"));
  EXPECT_EQ(answered[2]["error"]["code"], -32600);
  // These versions refuse the whole batch with one error, even one made of notifications alone,
  // which would otherwise get no reply. The list includes a version older than the one with
  // batches.
  for (const char* version : {"2025-06-18", "2025-11-25", "2024-11-05"}) {
    const auto refused = replies_to({initialize(version).dump(), batch, notifications});
    ASSERT_EQ(refused.size(), 3u) << version;
    // Starts at index 1, because index 0 holds the reply to initialize.
    for (const auto& reply : {refused[1], refused[2]}) {
      EXPECT_EQ(reply["error"]["message"], "Invalid Request: batches are not supported") << version;
    }
  }
}

TEST(ClientSession, DropsARequestCancelledWhileItWaits) {
  const auto call = [](json id, const char* text) {
    return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", text}}}}}}.dump();
  };
  const auto cancel = [](json id) {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", std::move(id)}}}}
        .dump();
  };
  // The ids "2" and 2 are different requests, so cancelling the string must leave the number
  // waiting. Cancelling an unknown id or null changes nothing and gets no answer.
  const auto replies = replies_to({call(1, "kept"), call("2", "dropped"), call(2, "kept too"), cancel("2"),
                                   cancel(99), cancel(nullptr)});
  std::vector<json> ids;
  for (const auto& reply : replies) ids.push_back(reply["id"]);
  EXPECT_EQ(ids, (std::vector<json>{1, 2}));
  // The ids alone would match if the wrong request had been dropped and the type mixed up, so the
  // text is checked too.
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"], R"(echo:{"text":"kept too"})");
}

TEST(ClientSession, AnnouncesChangedToolsBeforeTheReplyThatFoundThem) {
  // Two calls give three lines. The announcement has no id, as it is a notification, and the echo
  // call that follows doesn't repeat it.
  const auto replies = replies_to({R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"regrant"}})",
                                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})"});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
  EXPECT_EQ(replies[1]["id"], 1);
  EXPECT_EQ(replies[2]["id"], 2);
}

TEST(ProtocolLine, InitializeEchoesASupportedVersionElseTheLatest) {
  // A date the server doesn't know, a number and a missing version all get 2025-11-25 rather than
  // an error.
  struct Case {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},
      {"{}", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto reply = reply_to(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
    ASSERT_TRUE(reply);
    // Compares the whole result, so a change to the capabilities or to the server's version has to
    // be made here as well.
    EXPECT_EQ((*reply)["result"],
              json::parse(R"({"protocolVersion":")" + c.version +
                          R"(","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"zoral","version":"0.1.9"}})"));
  }
}

TEST(ProtocolLine, BrokenUtf8InAToolReplyBecomesReplacementCharacters) {
  class BrokenText final : public mcp::ToolProvider {
    nlohmann::ordered_json list_tools() override { return nlohmann::ordered_json::array(); }
    // \xC3 starts a two-byte character, but a blank follows it, so the text is not valid UTF-8. By
    // default nlohmann::json throws when it writes such a string, which would cost the client its
    // reply.
    mcp::ToolReply call_tool(const std::string&, const json&) override { return {"caf\xC3 ok"}; }
  } tools;
  mcp::ClientSession session(tools);
  session.receive(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  const auto lines = session.answer_next();
  ASSERT_EQ(lines.size(), 1u);
  // The three bytes are U+FFFD in UTF-8. They replace the broken byte only, and the blank after it
  // stays.
  EXPECT_EQ(json::parse(lines[0])["result"]["content"][0]["text"], "caf\xEF\xBF\xBD ok");
}

TEST(LineSplitter, CutsLinesAcrossChunksAndDropsOverlongOnesButTheirStart) {
  std::vector<std::string> events;
  // Both callbacks write to one list, so the test also checks that short and overlong lines are
  // reported in the order they came.
  mcp::LineSplitter splitter([&](std::string_view line) { events.emplace_back(line); },
                             [&](std::string_view head) { events.push_back("<oversize " + std::string(head) + ">"); },
                             /*max_line_bytes=*/8);
  splitter.feed("ab");
  splitter.feed("c\nde");
  splitter.feed("f\n123456");
  // This chunk takes the line to 12 bytes, past the limit of 8. Those 12 become the reported
  // start, and the "def" still to come is dropped.
  splitter.feed("789abc");
  // A line of exactly 8 bytes is still within the limit and comes through whole.
  splitter.feed("def\n12345678\nlast");
  // Hands over "last", which has no newline to end it.
  splitter.finish();
  EXPECT_EQ(events, (std::vector<std::string>{"abc", "def", "<oversize 123456789abc>", "12345678", "last"}));

  // Ten bytes longer than the most that is kept, and given in one chunk, so the start must be cut
  // to exactly that size however much arrives at once.
  const std::string long_line(mcp::LineSplitter::kOversizeHeadBytes + 10, 'x');
  std::size_t head_size = 0;
  mcp::LineSplitter bounded([](std::string_view) {}, [&](std::string_view head) { head_size = head.size(); }, 100);
  bounded.feed(long_line + "\n");
  EXPECT_EQ(head_size, mcp::LineSplitter::kOversizeHeadBytes);
}

}  // namespace
}  // namespace zoral::test
