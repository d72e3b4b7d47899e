// Collects what one named logger writes while the capture lives, for tests that check what a
// log line says or must never say. Attach it before the code under test starts logging threads.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"

namespace zoral::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(log::get(logger_name)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l | %v");  // level in spdlog's own lower-case names: "warning | ..."
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    logger_->flush();
    return stream_.str();
  }
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // How many times the fragment occurs in what was written.
  std::size_t count(const std::string& fragment) const {
    const std::string written = text();
    std::size_t found = 0;
    for (auto at = written.find(fragment); at != std::string::npos; at = written.find(fragment, at + fragment.size()))
      ++found;
    return found;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zoral::test
