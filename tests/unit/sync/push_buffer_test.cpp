// Pushes held back during a unit of work: released in order after it commits, dropped when it
// fails, and passed to an enclosing unit when nested. Touches only the process-wide push buffer.
#include "sync/push_buffer.hpp"

#include <gtest/gtest.h>

#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

TEST(DeferredPushes, HoldsPushesUntilReleasedThenKeepsTheirOrder) {
  ScopedPushRecorder pushes;
  sync::DeferredPushes deferred;
  sync::push_change("t1", "task", sync::OP_UPSERT);
  sync::push_change("p1", "person", sync::OP_UPSERT);
  EXPECT_TRUE(pushes->changes().empty());
  deferred.release();
  sync::push_change("n1", "note", sync::OP_UPSERT);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{
                                   {"t1", "task", "upsert"}, {"p1", "person", "upsert"}, {"n1", "note", "upsert"}}));
}

TEST(DeferredPushes, DropsWhatAFailedUnitOfWorkPushed) {
  ScopedPushRecorder pushes;
  {
    sync::DeferredPushes deferred;
    sync::push_change("t1", "task", sync::OP_UPSERT);
  }
  sync::push_change("n1", "note", sync::OP_DELETE);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"n1", "note", "delete"}}));
}

TEST(DeferredPushes, NestedReleaseWaitsForTheEnclosingUnit) {
  ScopedPushRecorder pushes;
  sync::DeferredPushes outer;
  {
    sync::DeferredPushes inner;
    sync::push_change("t1", "task", sync::OP_UPSERT);
    inner.release();
  }
  EXPECT_TRUE(pushes->changes().empty());
  outer.release();
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"t1", "task", "upsert"}}));
}

}  // namespace
}  // namespace zoral::test
