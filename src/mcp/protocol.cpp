// JSON-RPC framing and the four methods the server answers: initialize, ping, tools/list and
// tools/call; batches for the one protocol version that has them; cancellations of waiting
// requests. Replies are dumped with bad UTF-8 replaced, so text from the store never breaks the
// stream.
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "telemetry/telemetry.hpp"
#include "utils/outside_json.hpp"

namespace zoral::mcp {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// These are the codes JSON-RPC 2.0 reserves; clients tell failures apart by the number, so the
// values are part of the wire format.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Order does not matter for the look-up, but the batch version must stay listed: a session can
// only reach it through negotiation.
constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                "2024-11-05"};
// The one version that has JSON-RPC batches: later ones dropped them, earlier ones never had them.
constexpr std::string_view kBatchVersion = "2025-03-26";

// A request that cannot be answered with a result.
struct RequestError {
  int code;
  std::string message;
};

// The indent of -1 keeps a message on one line, which newline-delimited framing requires; line
// breaks inside strings are escaped by the dump.
std::string dump(const OrderedJson& message) {
  return message.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

// `id` is null when the request's own id is unreadable or not valid.
std::string error_reply(const Json& id, int code, const std::string& message) {
  return dump({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string result_reply(const Json& id, OrderedJson result) {
  return dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string tools_changed_notification() {
  return dump({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
}

// Null, booleans, arrays and objects are refused. A discarded parse result fails here too, which
// leading_request_id relies on.
bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

// The client's version when supported, else the latest.
std::string negotiated_version(const Json& params) {
  // A missing or non-string version is no error: it falls through to the latest. A client asking
  // for "2030-01-01" is offered "2025-11-25" and decides itself whether to go on.
  if (const auto requested = params.find("protocolVersion"); requested != params.end() && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), text) != kSupportedVersions.end()) return text;
  }
  return std::string(kLatestProtocolVersion);
}

// `listChanged` promises the client the notification that answer_next() puts before a reply once
// the usable tools differ.
OrderedJson initialize_result(const std::string& version) {
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", true}}}}},
          {"serverInfo", {{"name", "zoral"}, {"version", std::string(telemetry::APP_VERSION)}}}};
}

OrderedJson call_result(const ToolReply& reply) {
  OrderedJson result = {{"content", OrderedJson::array({{{"type", "text"}, {"text", reply.text}}})}};
  // A failed tool is still a JSON-RPC result, marked by this member; error replies are kept for
  // requests the protocol refuses. The member is left out on success.
  if (reply.is_error) result["isError"] = true;
  return result;
}

// The call's reply; throws RequestError for params that name no call.
ToolReply call_tool(const Json& params, ToolProvider& tools) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) throw RequestError{kInvalidParams, "Invalid params: name must be a string"};
  const auto arguments = params.find("arguments");
  // Absent and null arguments both reach the tool as an empty object, so a tool is never handed
  // anything but an object.
  const bool no_arguments = arguments == params.end() || arguments->is_null();
  if (!no_arguments && !arguments->is_object()) {
    throw RequestError{kInvalidParams, "Invalid params: arguments must be an object"};
  }
  return tools.call_tool(name->get<std::string>(), no_arguments ? Json::object() : *arguments);
}

// The request's id and method when `message` is a request that can be answered; otherwise the
// refusal line, or nothing for a notification or a client's reply.
struct Request {
  // The pointers borrow from the parsed message, or from the static empty object for `params`, so
  // the message must outlive the Request.
  const Json* id;
  const std::string* method;
  const Json* params;
};
// Three outcomes share the return type: a Request to run, a string to send as the refusal, or
// nullopt for silence. The id is checked before the other members so that later refusals can carry
// it: {"id":3} without a method is refused under id 3, while {"id":null,"method":"ping"} is
// refused under null.
std::variant<Request, std::optional<std::string>> read_request(const Json& message) {
  // Static because the returned Request may point to it after this function has ended.
  static const Json no_params = Json::object();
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
  return Request{&*id, &method->get_ref<const std::string&>(),
                 params != message.end() && params->is_object() ? &*params : &no_params};
}

bool is_cancellation(const Json& message) {
  // The object test must come first, since value() throws on other types. The Json default allows
  // a method of any type to be compared without a type error.
  return message.is_object() && !message.contains("id") && message.value("method", Json()) == "notifications/cancelled";
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  return pos;
}

// The end of the string whose opening quote is at `pos`, or npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t pos) {
  // A backslash skips the character after it, so an escaped quote does not end the string. For
  // "a\"b" with the opening quote at 0, the quote at 3 is passed over and the result is 6, one
  // past the closing quote.
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') ++pos;
    else if (text[pos] == '"') return pos + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `pos` (a string, an array or object skipped by counting
// brackets, or a scalar), or npos when it does not end.
std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  if (text[pos] == '"') return string_end(text, pos);
  if (text[pos] != '[' && text[pos] != '{') {
    // A scalar needs a delimiter after it. In a cut-off text, 12 at the very end could be the
    // start of 123, so it counts as unfinished.
    const auto end = text.find_first_of(",}] \t\r\n", pos);
    return end == pos ? std::string_view::npos : end;
  }
  // The first character is an opening bracket, so the depth is at least 1 before any closing one
  // is met. Bracket kinds are not matched against each other, and a counter instead of recursion
  // keeps deep nesting off the call stack.
  std::size_t depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      pos = string_end(text, pos);
      if (pos == std::string_view::npos) return pos;
      // Steps back onto the closing quote, because the loop's own increment moves on. In ["]"] the
      // string ends at 4, the scan resumes there, and the bracket inside the string is never
      // counted.
      --pos;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Serves lines that were not parsed as a whole. It walks the top-level members in order and stops
// at the first "id": {"method":"ping","id":7, gives 7 although the object never closes.
Json leading_request_id(std::string_view text) {
  std::size_t pos = skip_blanks(text, 0);
  if (pos >= text.size() || text[pos] != '{') return nullptr;
  while (true) {
    // At the top of each round `pos` stands on the opening brace or on a comma, so the next key is
    // looked for one further on.
    const std::size_t key = skip_blanks(text, pos + 1);
    if (key >= text.size() || text[key] != '"') return nullptr;
    const std::size_t key_end = string_end(text, key);
    if (key_end == std::string_view::npos) return nullptr;
    const std::size_t colon = skip_blanks(text, key_end);
    if (colon >= text.size() || text[colon] != ':') return nullptr;
    const std::size_t value = skip_blanks(text, colon + 1);
    const std::size_t end = value_end(text, value);
    if (end == std::string_view::npos) return nullptr;
    // The key is compared as raw text, quotes included, so one spelled with escapes does not
    // match. An "id" inside a nested value is not seen, as value_end() jumps over it.
    if (text.substr(key, key_end - key) == R"("id")") {
      // An array or object is no id, however deep; only a string or number is parsed.
      if (text[value] == '[' || text[value] == '{') return nullptr;
      auto id = utils::parse_outside_json<Json>(text.substr(value, end - value));
      return is_valid_id(id) ? id : Json(nullptr);
    }
    pos = skip_blanks(text, end);
    if (pos >= text.size() || text[pos] != ',') return nullptr;
  }
}

ClientSession::ClientSession(ToolProvider& tools) : tools_(tools) {}

// Refusals are queued like requests, so replies keep the order of the lines. Each queued entry
// adds to `waiting_bytes_` exactly the size it stores, which is what is subtracted when it leaves
// the queue.
void ClientSession::receive(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Json message;
  try {
    message = utils::parse_outside_json<Json>(line);
  } catch (const utils::JsonTooDeep&) {
    waiting_.push_back(
        {error_reply(leading_request_id(line), kParseError, "Parse error: the message is nested too deeply"), line.size()});
    waiting_bytes_ += line.size();
    return;
  }
  if (message.is_discarded()) {
    waiting_.push_back({error_reply(nullptr, kParseError, "Parse error"), line.size()});
  } else if (is_cancellation(message)) {
    // A cancellation acts at once and is neither queued nor counted; queued, it would come up only
    // after the request it names.
    drop_cancelled(message);
    return;
  } else {
    waiting_.push_back({std::move(message), line.size()});
  }
  waiting_bytes_ += line.size();
}

// Only the head is counted, since the rest of the line is not kept.
void ClientSession::receive_oversize(std::string_view head) {
  waiting_.push_back({error_reply(leading_request_id(head), kParseError, "Parse error: line too long"), head.size()});
  waiting_bytes_ += head.size();
}

void ClientSession::drop_cancelled(const Json& cancellation) {
  const auto params = cancellation.find("params");
  if (params == cancellation.end() || !params->is_object() || !params->contains("requestId")) return;
  const Json& cancelled = (*params)["requestId"];
  // Only a single request still in the queue can match. Ready refusals hold a string and batches
  // an array, so both stay. Ids compare as JSON values: the number 1 does not match the string
  // "1".
  const auto named = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& waiting) {
    const auto* message = std::get_if<Json>(&waiting.message);
    if (!message || !message->is_object() || !message->contains("method")) return false;
    const auto id = message->find("id");
    return id != message->end() && *id == cancelled;
  });
  if (named == waiting_.end()) return;
  waiting_bytes_ -= named->bytes;
  // The dropped request gets no reply. If several waiting requests share the id, just the oldest
  // goes.
  waiting_.erase(named);
}

std::vector<std::string> ClientSession::answer_next() {
  // The entry leaves the queue, and its bytes the count, before any tool runs. Calling this on an
  // empty queue is undefined behaviour, hence the has_waiting() precondition.
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_bytes_ -= next.bytes;
  std::vector<std::string> lines;
  if (auto* refusal = std::get_if<std::string>(&next.message)) {
    lines.push_back(std::move(*refusal));
    return lines;
  }
  const Json& message = std::get<Json>(next.message);
  if (message.is_array()) {
    lines = answer_batch(message);
  } else if (auto reply = answer_message(message)) {
    lines.push_back(std::move(*reply));
  }
  if (announce_tools_changed_) {
    // A batch gets one announcement, as a line of its own before the reply array, however many of
    // its calls saw a change.
    lines.insert(lines.begin(), tools_changed_notification());
    announce_tools_changed_ = false;
  }
  return lines;
}

std::vector<std::string> ClientSession::answer_batch(const Json& batch) {
  // `version_` starts as the latest, so batches are refused until an initialize has negotiated the
  // batch version.
  if (version_ != kBatchVersion) return {error_reply(nullptr, kInvalidRequest, "Invalid Request: batches are not supported")};
  if (batch.empty()) return {error_reply(nullptr, kInvalidRequest, "Invalid Request: the batch is empty")};
  std::string replies;
  for (const auto& message : batch) {
    // Replies are already JSON text and are joined as such: {a} and {b} grow from [{a} to
    // [{a},{b}, and the closing bracket is added at the end. An array nested in the batch is
    // refused as a message that is not an object.
    if (auto reply = answer_message(message)) replies += (replies.empty() ? "[" : ",") + *reply;
  }
  // A batch of notifications alone gets no reply at all.
  if (replies.empty()) return {};
  return {replies + "]"};
}

std::optional<std::string> ClientSession::answer_message(const Json& message) {
  auto request = read_request(message);
  if (auto* refusal = std::get_if<std::optional<std::string>>(&request)) return std::move(*refusal);
  const auto& [id, method, params] = std::get<Request>(request);
  try {
    // Only RequestError turns into an error reply here; any other exception passes on to the
    // caller of answer_next().
    return result_reply(*id, result_of(*method, *params));
  } catch (const RequestError& error) {
    return error_reply(*id, error.code, error.message);
  }
}

// No method requires an earlier initialize, and a repeated initialize negotiates the version
// again.
OrderedJson ClientSession::result_of(const std::string& method, const Json& params) {
  if (method == "initialize") {
    version_ = negotiated_version(params);
    return initialize_result(version_);
  }
  if (method == "ping") return OrderedJson::object();
  if (method == "tools/list") return {{"tools", tools_.list_tools()}};
  if (method == "tools/call") {
    const auto reply = call_tool(params, tools_);
    // The flag is accumulated, so a later call in the same batch that saw no change cannot erase
    // an earlier one's.
    announce_tools_changed_ = announce_tools_changed_ || reply.tools_changed;
    return call_result(reply);
  }
  throw RequestError{kMethodNotFound, "Method not found: " + method};
}

}  // namespace zoral::mcp
