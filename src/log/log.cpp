// Logging set-up: the shared stderr sink, the line pattern and upper-case level names.
#include "log/log.hpp"

#include <mutex>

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

std::mutex registry_mutex;

spdlog::sink_ptr shared_sink() {
  static const spdlog::sink_ptr sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S | %* | %n | %v");
    s->set_formatter(std::move(formatter));
    return s;
  }();
  return sink;
}

}  // namespace

void configure() {
  std::lock_guard lock(registry_mutex);
  shared_sink();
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
