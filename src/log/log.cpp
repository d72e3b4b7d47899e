// Logging set-up: the shared stderr sink, the line pattern and upper-case level names.
#include "log/log.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zoral::log {
namespace {

// Level names as the log format wants them: INFO, WARNING, ERROR, DEBUG.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "NOTSET";
    }
  }
};

// The length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
// surrogates, at most U+10FFFF) with its code point, or 0 when the first byte starts none.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  char32_t smallest = 0;
  if (byte(0) < 0x80) {
    code_point = byte(0);
    return 1;
  }
  if ((byte(0) & 0xE0) == 0xC0) length = 2, smallest = 0x80, code_point = byte(0) & 0x1F;
  else if ((byte(0) & 0xF0) == 0xE0) length = 3, smallest = 0x800, code_point = byte(0) & 0x0F;
  else if ((byte(0) & 0xF8) == 0xF0) length = 4, smallest = 0x10000, code_point = byte(0) & 0x07;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  return code_point < smallest || code_point > 0x10FFFF || surrogate ? 0 : length;
}

// C0 and C1 controls, DEL and the Unicode line and paragraph separators: what could end a log
// line early, start a forged one or steer a terminal.
bool needs_escape(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x2028 ||
         code_point == 0x2029;
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text.substr(at), code_point);
    if (length == 0) {
      fmt::format_to(std::back_inserter(dest), "\\x{:02X}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (!needs_escape(code_point)) dest.append(text.data() + at, text.data() + at + length);
    else if (code_point == '\n') dest.append(std::string_view("\\n"));
    else if (code_point == '\r') dest.append(std::string_view("\\r"));
    else if (code_point == '\t') dest.append(std::string_view("\\t"));
    else if (code_point < 0x80) fmt::format_to(std::back_inserter(dest), "\\x{:02X}", static_cast<unsigned>(code_point));
    else fmt::format_to(std::back_inserter(dest), "\\u{:04X}", static_cast<unsigned>(code_point));
    at += length;
  }
}

// The message, with every character that could forge or garble a line escaped (newlines as \n,
// other controls as \xNN or \uNNNN, bytes that are no UTF-8 as \xNN). Messages carry request
// paths, names and replies from outside, so no caller has to remember to escape them.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x7F;
    });
    if (plain) dest.append(text.data(), text.data() + text.size());
    else append_escaped(text, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

std::mutex registry_mutex;

std::unique_ptr<spdlog::formatter> line_formatter(Format format) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*').add_flag<EscapedMessageFlag>('&').set_pattern(
      format == Format::mcp ? "%Y-%m-%d %H:%M:%S,%e - %n - %* - %&" : "%Y-%m-%d %H:%M:%S | %* | %n | %&");
  return formatter;
}

spdlog::sink_ptr shared_sink() {
  static const spdlog::sink_ptr sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(line_formatter(Format::backend));
    return s;
  }();
  return sink;
}

}  // namespace

void configure(Format format) {
  std::lock_guard lock(registry_mutex);
  shared_sink()->set_formatter(line_formatter(format));
  spdlog::set_level(spdlog::level::info);
  // SPDLOG_LEVEL (for example "debug") lowers or raises every logger's level from the environment.
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(spdlog::get_level());
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> root() { return get("root"); }

}  // namespace zoral::log
