// The MCP stream: framing, ids, methods and params, batches and cancellations, taken in line by
// line and answered by a tool provider that echoes its calls.
#include "fuzz_store.hpp"
#include "mcp/protocol.hpp"

namespace {

class EchoTools final : public zoral::mcp::ToolProvider {
 public:
  nlohmann::ordered_json list_tools() override { return {{{"name", "echo"}}}; }
  zoral::mcp::ToolReply call_tool(const std::string& name, const nlohmann::json& arguments) override {
    return {name + arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EchoTools tools;
  zoral::mcp::ClientSession session(tools);
  std::string_view text = zoral::fuzz::text_of(data, size);
  for (auto end = text.find('\n'); !text.empty(); end = text.find('\n')) {
    session.receive(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  while (session.has_waiting()) session.answer_next();
  return 0;
}
