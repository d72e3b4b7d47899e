// JSON-RPC framing and the four methods the server answers: initialize, ping, tools/list and
// tools/call. Replies are dumped with bad UTF-8 replaced, so text from the store never breaks
// the stream.
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>

#include "telemetry/telemetry.hpp"
#include "utils/outside_json.hpp"

namespace zoral::mcp {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                "2024-11-05"};

// A request that cannot be answered with a result.
struct RequestError {
  int code;
  std::string message;
};

std::string dump(const OrderedJson& message) {
  return message.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

std::string error_reply(const Json& id, int code, const std::string& message) {
  return dump({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string result_reply(const Json& id, OrderedJson result) {
  return dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

OrderedJson initialize_result(const Json& params) {
  std::string version(kLatestProtocolVersion);
  if (const auto requested = params.find("protocolVersion"); requested != params.end() && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), text) != kSupportedVersions.end()) {
      version = text;
    }
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "zoral"}, {"version", std::string(telemetry::APP_VERSION)}}}};
}

OrderedJson call_result(const Json& params, ToolProvider& tools) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) throw RequestError{kInvalidParams, "Invalid params: name must be a string"};
  const auto arguments = params.find("arguments");
  const bool no_arguments = arguments == params.end() || arguments->is_null();
  if (!no_arguments && !arguments->is_object()) {
    throw RequestError{kInvalidParams, "Invalid params: arguments must be an object"};
  }
  const auto text = tools.call_tool(name->get<std::string>(), no_arguments ? Json::object() : *arguments);
  return {{"content", OrderedJson::array({{{"type", "text"}, {"text", text}}})}};
}

OrderedJson method_result(const std::string& method, const Json& params, ToolProvider& tools) {
  if (method == "initialize") return initialize_result(params);
  if (method == "ping") return OrderedJson::object();
  if (method == "tools/list") return {{"tools", tools.list_tools()}};
  if (method == "tools/call") return call_result(params, tools);
  throw RequestError{kMethodNotFound, "Method not found: " + method};
}

std::optional<std::string> handle_message(const Json& message, ToolProvider& tools) {
  if (!message.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const auto id = message.find("id");
  const auto method = message.find("method");
  // Notifications (no id) and the client's replies to requests (no method) get no answer.
  if (id == message.end() || (method == message.end() && (message.contains("result") || message.contains("error")))) {
    return std::nullopt;
  }
  if (!is_valid_id(*id)) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string()) {
    return error_reply(*id, kInvalidRequest, "Invalid Request");
  }
  const auto params = message.find("params");
  if (params != message.end() && !params->is_object() && !params->is_null()) {
    return error_reply(*id, kInvalidParams, "Invalid params: params must be an object");
  }
  const Json& given = params != message.end() && params->is_object() ? *params : Json::object();
  try {
    return result_reply(*id, method_result(method->get<std::string>(), given, tools));
  } catch (const RequestError& error) {
    return error_reply(*id, error.code, error.message);
  }
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line, ToolProvider& tools) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  Json message;
  try {
    message = utils::parse_outside_json<Json>(line);
  } catch (const utils::JsonTooDeep&) {
    return error_reply(nullptr, kParseError, "Parse error: the message is nested too deeply");
  }
  if (message.is_discarded()) return error_reply(nullptr, kParseError, "Parse error");
  if (message.is_array()) return error_reply(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  return handle_message(message, tools);
}

std::string oversize_line_reply() { return error_reply(nullptr, kParseError, "Parse error: line too long"); }

}  // namespace zoral::mcp

