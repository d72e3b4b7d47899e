// The sync credential manager over an in-memory credential store and an identity file in a
// temporary folder: the entry's form, the mirrored device id, the recovery states, the cached
// snapshot (absence included) and the once-a-minute retry of a failed read.
#include "sync/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/constants.hpp"
#include "sync/problems.hpp"

namespace zoral::sync {
namespace {

using runtime::CredentialStore;
using test::file_text;
using runtime::InMemoryCredentialStore;

// An in-memory store that counts its reads and can be told to fail them.
class CountingStore final : public CredentialStore {
 public:
  // The count rises before the throw, so a failed attempt is a read too; the retry test relies on
  // that to see one attempt within the minute.
  std::optional<std::string> get(std::string_view service, std::string_view account) override {
    ++reads;
    if (failing) throw std::runtime_error("the keyring is locked");
    return inner.get(service, account);
  }
  // Writes and removals neither count nor fail: `failing` stands for a store that can't be read,
  // and `reads` stays a count of get calls alone.
  void set(std::string_view service, std::string_view account, std::string_view secret) override {
    inner.set(service, account, secret);
  }
  bool remove(std::string_view service, std::string_view account) override { return inner.remove(service, account); }

  // Open to the tests, which plant and inspect entries here without raising `reads` or meeting
  // `failing`.
  InMemoryCredentialStore inner;
  // Atomic because the concurrent test may enter get from several threads at once.
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
};

struct SyncCredentialsTest : ::testing::Test {
  test::TempDir dir;
  ai::InstanceManager instance{dir / "instance.json"};
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  // The clock the managers see. Their lambdas read this member at each call, so adding to it moves
  // time on for managers already built, with no sleeping.
  std::chrono::steady_clock::time_point now{};
  // Declared after the store, the identity and the clock: members are built in declaration order,
  // and this one takes the first two in its constructor.
  SyncCredentialManager manager{store, instance, [this] { return now; }};

  std::optional<std::string> entry() { return store->inner.get(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT); }
  void put_entry(std::string_view text) { store->inner.set(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT, text); }
  // A second manager over the same store and identity: what a restarted process reads.
  SyncCredentialManager fresh_manager() { return SyncCredentialManager(store, instance, [this] { return now; }); }
};

TEST_F(SyncCredentialsTest, StoredEntryHoldsTheDerivedKeyAndTheIdIsMirrored) {
  manager.store_credentials("device-1", "s3cret");
  EXPECT_EQ(entry(), R"({"device_id": "device-1", "device_secret": "s3cret", "hmac_key": ")" +
                         std::string("1ec1c26b50d5d3c58d9583181af8076655fe00756bf7285940ba3670f99fcba0") + R"("})")
      << "keys in their fixed order, the key the hex SHA-256 of the secret";
  EXPECT_EQ(instance.get_sync_device_id(), "device-1");
  // Read from disk rather than through the instance, to show that the secret is nowhere in the
  // identity file.
  const std::string identity = file_text(instance.file_path());
  EXPECT_EQ(identity.find("s3cret"), std::string::npos);

  // A new manager holds no snapshot yet, so these values have to come from the stored entry and
  // not from what `manager` remembers.
  const auto read_back = fresh_manager().get_credentials();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->device_id, "device-1");
  EXPECT_EQ(read_back->hmac_key, manager.get_hmac_key());
}

TEST_F(SyncCredentialsTest, RecoveryStateFollowsEntryAndMirroredId) {
  struct Case {
    bool entry, mirrored;
    std::string state;
  };
  for (const Case& c : {Case{true, true, "registered"}, Case{false, true, "recoverable"},
                        Case{false, false, "not_registered"}, Case{true, false, "registered"}}) {
    SCOPED_TRACE(c.state + (c.entry ? " with entry" : " without entry"));
    // Store and identity outlive each round, so both are emptied before the case sets up its own
    // half.
    store->inner.remove(SYNC_V2_KEYCHAIN_SERVICE, SYNC_V2_KEYCHAIN_ACCOUNT);
    instance.clear_sync_device_id();
    if (c.entry)
      put_entry(R"({"device_id": "device-7", "device_secret": "x", "hmac_key": "k"})");
    if (c.mirrored) instance.set_sync_device_id("device-7");
    // Each case needs its own manager, since a snapshot kept from the round before would answer
    // for it. This call also has to come before the next check: reading the entry is what writes a
    // missing id back, as in the last case.
    EXPECT_EQ(fresh_manager().get_recovery_state(), c.state);
    // Credentials without the mirrored id write it back.
    EXPECT_EQ(instance.get_sync_device_id().has_value(), c.entry || c.mirrored);
  }
}

TEST_F(SyncCredentialsTest, ADeviceWhoseSecretCannotBeReadStaysRegisteredAndIsShownMissingUntilItIsBack) {
  sync_problems().clear(SyncProblemKind::signature_refused);  // left open by another test, maybe
  manager.store_credentials("device-1", "s3cret");
  // Built while the store still works but not asked anything, so its first read is the one that
  // fails below.
  auto restarted = fresh_manager();
  store->failing = true;  // a keyring still locked after login
  EXPECT_FALSE(restarted.is_registered());
  // The secret is out of reach, but the mirrored id in the identity still says that this device
  // was registered.
  EXPECT_TRUE(restarted.has_registered_device());
  ASSERT_TRUE(sync_problems().latest());
  EXPECT_EQ(sync_problems().latest()->kind, SyncProblemKind::credentials_missing);

  store->failing = false;
  // The clock has not moved, so the failed read's minute is still running. Storing must replace
  // that failed result at once and close the open problem, without waiting for a retry.
  restarted.store_credentials("device-1", "regenerated");
  EXPECT_FALSE(sync_problems().latest());
  // Deleting takes the mirrored id along with the entry. Were the id left behind, the next manager
  // would still see a registered device with its credentials missing.
  restarted.delete_credentials();
  EXPECT_FALSE(fresh_manager().has_registered_device());
  EXPECT_FALSE(sync_problems().latest());
}

TEST_F(SyncCredentialsTest, UnreadableEntryCountsAsNoneAndStillDeletes) {
  test::LogCapture log("zoral.sync.credentials");
  // Three ways to be unreadable: not JSON, JSON but no object, and an object lacking the secret
  // and the key. The first holds the secret's text, so a log line quoting the entry would be
  // caught at the end.
  for (const std::string text : {"not json at all s3cret", R"(["device-1"])", R"({"device_id": "device-1"})"}) {
    SCOPED_TRACE(text);
    put_entry(text);
    instance.set_sync_device_id("device-1");
    auto reader = fresh_manager();
    EXPECT_FALSE(reader.is_registered());
    EXPECT_EQ(reader.get_recovery_state(), "recoverable");
    // The first delete reports true although the entry never parsed, and clears both entry and id;
    // the second finds neither and reports false.
    EXPECT_TRUE(reader.delete_credentials());
    EXPECT_FALSE(entry());
    EXPECT_FALSE(instance.get_sync_device_id());
    EXPECT_FALSE(reader.delete_credentials()) << "nothing left to delete";
  }
  EXPECT_TRUE(log.contains("Failed to get sync V2 credentials: the stored entry is not valid JSON"));
  EXPECT_FALSE(log.contains("s3cret")) << "the error names the problem, never the entry";
}

TEST_F(SyncCredentialsTest, AbsenceIsCachedUntilThisManagerWrites) {
  EXPECT_FALSE(manager.is_registered());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(manager.is_registered());
  // 101 calls, one read: finding no entry is a result to keep, just like finding one.
  EXPECT_EQ(store->reads, 1);

  manager.store_credentials("device-1", "s3cret");
  EXPECT_TRUE(manager.is_registered());
  EXPECT_TRUE(manager.delete_credentials());
  // Taken after the delete, so that reads made by storing or deleting don't matter, only those of
  // the two queries that follow.
  const int reads_after_delete = store->reads;
  EXPECT_FALSE(manager.is_registered());
  EXPECT_FALSE(manager.get_device_id());
  EXPECT_EQ(store->reads, reads_after_delete) << "the delete left absence cached";
}

TEST_F(SyncCredentialsTest, FailedReadIsRetriedAtMostOncePerMinute) {
  put_entry(R"({"device_id": "device-1", "device_secret": "x", "hmac_key": "k"})");
  store->failing = true;
  EXPECT_FALSE(manager.is_registered());
  // 59 seconds after the failed read the old answer still stands; the 2 more below make 61, past
  // the minute, and the next query reads again.
  now += std::chrono::seconds(59);
  EXPECT_FALSE(manager.is_registered());
  EXPECT_EQ(store->reads, 1);

  store->failing = false;
  now += std::chrono::seconds(2);
  EXPECT_TRUE(manager.is_registered());
  EXPECT_EQ(store->reads, 2);
  EXPECT_TRUE(manager.is_registered());
  EXPECT_EQ(store->reads, 2) << "credentials once read stay cached";
}

TEST_F(SyncCredentialsTest, ConcurrentReadersShareOneRead) {
  put_entry(R"({"device_id": "device-1", "device_secret": "x", "hmac_key": "k"})");
  std::vector<std::thread> readers;
  std::atomic<int> registered{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      // A reader arriving while the first read is under way must wait for its result. One that
      // answered false meanwhile would leave the sum below 8 x 1000 = 8000.
      for (int j = 0; j < 1000; ++j) registered += manager.is_registered() ? 1 : 0;
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(registered, 8000);
  EXPECT_EQ(store->reads, 1);
}

}  // namespace
}  // namespace zoral::sync
