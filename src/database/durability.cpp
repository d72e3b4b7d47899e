// The unsynced-commit guard: the connection's synchronous setting, lowered and put back.
#include "database/durability.hpp"

#include <exception>
#include <string>

namespace zoral::database {
namespace {

constexpr std::int64_t kSynchronousNormal = 1;

std::int64_t synchronous_of(Connection& connection) {
  return connection.query_one("PRAGMA synchronous")->begin()->second.as_int();
}

void set_synchronous(Connection& connection, std::int64_t level) {
  connection.exec_script("PRAGMA synchronous = " + std::to_string(level));
}

}  // namespace

UnsyncedCommits::UnsyncedCommits(Connection& connection)
    : connection_(connection), synchronous_(synchronous_of(connection)) {
  if (synchronous_ > kSynchronousNormal) set_synchronous(connection_, kSynchronousNormal);
}

UnsyncedCommits::~UnsyncedCommits() {
  if (synchronous_ <= kSynchronousNormal) return;
  try {
    set_synchronous(connection_, synchronous_);
  } catch (const std::exception&) {
    // Fails only on a broken connection, which its next statement reports itself.
  }
}

}  // namespace zoral::database
