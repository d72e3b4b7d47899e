// The line function over raw lines: framing, ids, notifications, the error codes, version
// negotiation and the shape of tool results; and the line splitter's handling of long lines.
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "mcp/stdio.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Lists one tool and echoes calls as "name:arguments".
class EchoTools final : public mcp::ToolProvider {
 public:
  nlohmann::ordered_json list_tools() override { return {{{"name", "echo"}}}; }
  std::string call_tool(const std::string& name, const json& arguments) override {
    return name + ":" + arguments.dump();
  }
};

std::optional<json> reply_to(std::string_view line) {
  EchoTools tools;
  const auto reply = mcp::handle_line(line, tools);
  if (!reply) return std::nullopt;
  EXPECT_EQ(reply->find('\n'), std::string::npos) << *reply;
  return json::parse(*reply);
}

TEST(ProtocolLine, AnswersEachRequestWithItsIdAndNothingElse) {
  struct Case {
    std::string line;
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

// One line of 294 KB whose params nest 58,750 objects killed the server with a stack overflow.
TEST(ProtocolLine, ALineNestedTooDeeplyIsAParseError) {
  constexpr std::size_t kLevels = 58750;
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)";
  for (std::size_t i = 0; i < kLevels; ++i) line += R"({"":)";
  line += "0" + std::string(kLevels, '}') + "}}";
  const auto reply = reply_to(line);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], -32700);
  EXPECT_EQ((*reply)["error"]["message"], "Parse error: the message is nested too deeply");
}

TEST(ProtocolLine, InitializeEchoesASupportedVersionElseTheLatest) {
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
    EXPECT_EQ((*reply)["result"],
              json::parse(R"({"protocolVersion":")" + c.version +
                          R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"zoral","version":"0.1.9"}})"));
  }
}

TEST(ProtocolLine, BrokenUtf8InAToolReplyBecomesReplacementCharacters) {
  class BrokenText final : public mcp::ToolProvider {
    nlohmann::ordered_json list_tools() override { return nlohmann::ordered_json::array(); }
    std::string call_tool(const std::string&, const json&) override { return "caf\xC3 ok"; }
  } tools;
  const auto reply = mcp::handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})", tools);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["result"]["content"][0]["text"], "caf\xEF\xBF\xBD ok");
}

TEST(LineSplitter, CutsLinesAcrossChunksAndDropsOverlongOnesWhole) {
  std::vector<std::string> events;
  mcp::LineSplitter splitter(
      [&](std::string_view line) {
        events.emplace_back(line);
        return true;
      },
      [&] {
        events.emplace_back("<oversize>");
        return true;
      },
      /*max_line_bytes=*/8);
  EXPECT_TRUE(splitter.feed("ab"));
  EXPECT_TRUE(splitter.feed("c\nde"));
  EXPECT_TRUE(splitter.feed("f\n123456"));
  EXPECT_TRUE(splitter.feed("789abc"));
  EXPECT_TRUE(splitter.feed("def\n12345678\nlast"));
  EXPECT_TRUE(splitter.finish());
  EXPECT_EQ(events, (std::vector<std::string>{"abc", "def", "<oversize>", "12345678", "last"}));
}

TEST(LineSplitter, StopsWhenACallbackSaysSo) {
  int lines = 0;
  mcp::LineSplitter splitter([&](std::string_view) { return ++lines < 2; }, [] { return true; });
  EXPECT_FALSE(splitter.feed("a\nb\nc\n"));
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace zoral::test
