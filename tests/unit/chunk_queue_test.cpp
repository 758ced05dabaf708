/*
 * Tests ChunkQueue from the outside. The queue's fd is checked with a poll that never blocks,
 * chunks are pushed from a second thread, and they are popped on the test thread. The tests expect
 * four things. A full queue holds push until a pop frees a slot, or until its predicate returns
 * true. The fd stays readable while chunks or the close are still to be seen. closed() turns true
 * only after the last chunk has been popped.
 */
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/term/chunk_queue.h"

namespace vesk::term {
namespace {

using std::chrono::milliseconds;

// A zero timeout makes poll return at once. The answer is true only when the one fd reports
// POLLIN.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The give-up predicate for push that always answers false, so push waits as long as it must.
const auto never = [] { return false; };

TEST(ChunkQueue, AFullQueueHoldsItsWriterUntilTheLoopTakesAChunk) {
    ChunkQueue q(2, milliseconds(5));
    ASSERT_EQ(q.error(), 0);
    EXPECT_FALSE(readable(q.fd()));
    ASSERT_TRUE(q.push("a", never));
    ASSERT_TRUE(q.push("b", never));
    EXPECT_TRUE(readable(q.fd()));

    std::atomic<bool> pushed{false};
    std::thread writer([&] {
        q.push("c", never);
        pushed = true;
    });
    // The sleep is long enough for the writer to finish if push did not wait, which the next check
    // would then catch.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(pushed) << "a third chunk went into a queue of two";

    EXPECT_EQ(q.pop(), "a");
    writer.join();
    EXPECT_TRUE(pushed);
    // Chunks still wait, so the loop is woken again although it drained the pipe.
    EXPECT_TRUE(readable(q.fd()));
    EXPECT_EQ(q.pop(), "b");
    EXPECT_EQ(q.pop(), "c");
    EXPECT_EQ(q.pop(), std::nullopt);
    EXPECT_FALSE(readable(q.fd()));
    EXPECT_FALSE(q.closed());
}

TEST(ChunkQueue, AWriterThatGivesUpLeavesNothingBehind) {
    // Capacity 1, already filled by "kept", so the second push can only wait until done makes its
    // predicate true.
    ChunkQueue q(1, milliseconds(1));
    ASSERT_TRUE(q.push("kept", never));
    std::atomic<bool> done{false};
    std::thread writer([&] { EXPECT_FALSE(q.push("dropped", [&] { return done.load(); })); });
    done = true;
    writer.join();
    EXPECT_EQ(q.pop(), "kept");
    EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(ChunkQueue, ClosedOnlyOnceTheWaitingChunksAreTaken) {
    ChunkQueue q(4, milliseconds(5));
    ASSERT_TRUE(q.push("last words", never));
    q.close();
    EXPECT_FALSE(q.closed());
    EXPECT_EQ(q.pop(), "last words");
    // The end must still wake the loop after it took the last chunk.
    EXPECT_TRUE(readable(q.fd()));
    EXPECT_EQ(q.pop(), std::nullopt);
    EXPECT_TRUE(q.closed());
}

}  // namespace
}  // namespace vesk::term
