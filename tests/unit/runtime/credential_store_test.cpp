// The in-memory credential store: one secret per service and account, replaced and removed.
#include "runtime/credential_store.hpp"

#include <gtest/gtest.h>

namespace zoral::test {
namespace {

TEST(InMemoryCredentialStore, KeepsOneSecretPerServiceAndAccount) {
  runtime::InMemoryCredentialStore store;
  EXPECT_FALSE(store.get("svc", "a"));
  store.set("svc", "a", "one");
  store.set("svc", "a", "two");
  store.set("other", "a", "three");
  EXPECT_EQ(store.get("svc", "a"), "two");
  EXPECT_EQ(store.get("other", "a"), "three");
  EXPECT_TRUE(store.remove("svc", "a"));
  EXPECT_FALSE(store.remove("svc", "a"));
  EXPECT_FALSE(store.get("svc", "a"));
}

}  // namespace
}  // namespace zoral::test
