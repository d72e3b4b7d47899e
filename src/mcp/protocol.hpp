// The MCP wire protocol of one client: newline-delimited JSON-RPC 2.0 messages in, reply lines
// out, with the protocol version the client negotiated and the messages that wait their turn.
// What the tools do is behind ToolProvider; this file knows only the protocol.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoral::mcp {

// The longest line the program reads; a longer one is answered as a parse error and skipped.
inline constexpr std::size_t kMaxLineBytes = 32u * 1024 * 1024;

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// What one tool call answers.
struct ToolReply {
  std::string text;  // the call's one content item
  bool is_error = false;  // an unforeseen failure: the client shows the call as failed
  // The tools this connection may use differ from those of its previous request.
  bool tools_changed = false;
};

// The two requests that reach the tools.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // The descriptors of the tools this connection may use.
  virtual nlohmann::ordered_json list_tools() = 0;
  virtual ToolReply call_tool(const std::string& name, const nlohmann::json& arguments) = 0;
};

// One client's side of the conversation. Messages are taken in as they arrive and answered one
// at a time, oldest first, so that a cancellation that arrives while its request still waits
// drops that request. Not thread-safe: one thread takes in and answers.
class ClientSession {
 public:
  // `tools` must outlive the session.
  explicit ClientSession(ToolProvider& tools);

  // Takes in one line (without its newline; a trailing "\r" is accepted). A blank line is ignored.
  void receive(std::string_view line);
  // Takes in a line too long to read, of which `head` is the start (the request's id is looked
  // for there).
  void receive_oversize(std::string_view head);

  bool has_waiting() const { return !waiting_.empty(); }
  // The bytes of the lines taken in and not yet answered.
  std::size_t waiting_bytes() const { return waiting_bytes_; }

  // Answers the oldest waiting message: the lines to write in order, none for a notification or
  // a client's reply. A change of the usable tools is announced before the reply that saw it.
  // Requires has_waiting().
  std::vector<std::string> answer_next();

 private:
  struct Waiting {
    std::variant<nlohmann::json, std::string> message;  // parsed, or the ready refusal line
    std::size_t bytes;
  };

  void drop_cancelled(const nlohmann::json& cancellation);
  std::vector<std::string> answer_batch(const nlohmann::json& batch);
  std::optional<std::string> answer_message(const nlohmann::json& message);
  // The result of one request; throws the protocol's own error for a request it refuses.
  nlohmann::ordered_json result_of(const std::string& method, const nlohmann::json& params);

  ToolProvider& tools_;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::string version_{kLatestProtocolVersion};  // negotiated by initialize
  bool announce_tools_changed_ = false;
};

// The value of the top-level member "id" of the JSON object that `text` begins with, when it is
// a string or a number that stands before anything unreadable; null otherwise. Nested values are
// skipped by counting brackets, so any depth costs time linear in the text.
nlohmann::json leading_request_id(std::string_view text);

}  // namespace zoral::mcp
