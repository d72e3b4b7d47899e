// A push buffer that records the changes it was handed once their transactions commit, installed
// for the lifetime of one test. Every change must be handed over inside the transaction of the
// change: the scope checks that too.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sync/push_buffer.hpp"

namespace zoral::test {

struct PushedChange {
  std::string content_id, content_type, operation;
  bool operator==(const PushedChange&) const = default;
};

class RecordingPushBuffer : public sync::PushBuffer {
 public:
  RecordingPushBuffer() : PushBuffer(nullptr) {}

  void enqueue(database::Connection& connection, const std::string& content_id, std::string_view content_type,
               std::string_view operation, sync::StatedColumns) override {
    if (!connection.in_transaction()) {
      std::lock_guard lock(mutex_);
      outside_transaction_.push_back(content_id);
    }
    // Like the queue row, a change counts once its transaction commits.
    connection.after_commit([weak = weak_from_this(), change = PushedChange{content_id, std::string(content_type),
                                                                            std::string(operation)}] {
      if (auto self = std::static_pointer_cast<RecordingPushBuffer>(weak.lock())) self->record(change);
    });
  }
  // The ids of changes handed over with no transaction open: a crash after their write would lose them.
  std::vector<std::string> outside_transaction() const {
    std::lock_guard lock(mutex_);
    return outside_transaction_;
  }
  std::vector<PushedChange> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void record(const PushedChange& change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    changes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PushedChange> changes_;
  std::vector<std::string> outside_transaction_;
};

// Installs a RecordingPushBuffer and removes it again when it goes out of scope.
class ScopedPushRecorder {
 public:
  ScopedPushRecorder() : buffer_(std::make_shared<RecordingPushBuffer>()) { sync::install_push_buffer(buffer_); }
  ~ScopedPushRecorder() {
    sync::install_push_buffer(nullptr);
    EXPECT_TRUE(buffer_->outside_transaction().empty()) << "pushed outside the change's transaction";
  }
  RecordingPushBuffer& operator*() { return *buffer_; }
  RecordingPushBuffer* operator->() { return buffer_.get(); }

 private:
  std::shared_ptr<RecordingPushBuffer> buffer_;
};

}  // namespace zoral::test
