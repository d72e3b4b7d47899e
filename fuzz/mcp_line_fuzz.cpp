// One line of the MCP stream: framing, ids, methods and params, answered by a tool provider that
// echoes its calls.
#include "fuzz_store.hpp"
#include "mcp/protocol.hpp"

namespace {

class EchoTools final : public zoral::mcp::ToolProvider {
 public:
  nlohmann::ordered_json list_tools() override { return {{{"name", "echo"}}}; }
  std::string call_tool(const std::string& name, const nlohmann::json& arguments) override {
    return name + arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EchoTools tools;
  zoral::mcp::handle_line(zoral::fuzz::text_of(data, size), tools);
  return 0;
}
