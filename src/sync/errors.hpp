// The failures of the device-sync protocol: one base class and one kind per reply status that
// callers decide on. Messages are "<operation's context>: <the service's detail>" and never carry
// a device secret or key.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace zoral::sync {

// Every protocol failure; a status without a kind of its own (500 and above) raises this.
class SyncV2Error : public std::runtime_error {
 public:
  // `status`: the reply's HTTP status; 0 when the failure came without a reply status.
  explicit SyncV2Error(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};
// The connection to the cloud service could not be opened (a read time-out is not this).
class SyncV2ConnectionError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 401, or a device-signed request while no credentials are stored.
class SyncV2AuthError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 403.
class SyncV2ForbiddenError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 409: the device is already registered, or a snapshot for the target already waits.
class SyncV2ConflictError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 404: the cloud service knows no such item (a device id, a snapshot).
class SyncV2NotFoundError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 410: this device is stale and needs a fresh bootstrap.
class SyncV2StaleDeviceError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 422.
class SyncV2ValidationError : public SyncV2Error {
 public:
  using SyncV2Error::SyncV2Error;
};
// 429, with the wait the reply's Retry-After asks for, when it names one.
class SyncV2RateLimitError : public SyncV2Error {
 public:
  SyncV2RateLimitError(const std::string& message, int status,
                       std::optional<std::chrono::seconds> retry_after = std::nullopt)
      : SyncV2Error(message, status), retry_after_(retry_after) {}
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

 private:
  std::optional<std::chrono::seconds> retry_after_;
};

}  // namespace zoral::sync
