/*
 * Bounded hand-off from a reader thread to a poll loop. push waits on room_ while the queue is
 * full and pop wakes it. The wake pipe keeps fd() readable while chunks wait or once the queue is
 * closed.
 */
#include "internal/term/chunk_queue.h"

namespace vesk::term {

bool ChunkQueue::push(std::string chunk, const std::function<bool()>& giveUp) {
    std::unique_lock lock(mu_);
    while (chunks_.size() >= capacity_) {
        if (giveUp()) return false;
        // The timed wait lets push re-check giveUp even when pop never runs.
        room_.wait_for(lock, recheck_);
    }
    chunks_.push_back(std::move(chunk));
    wake_.notify();
    return true;
}

void ChunkQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_.notify();
}

std::optional<std::string> ChunkQueue::pop() {
    std::lock_guard lock(mu_);
    wake_.drain();
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    // Draining and then re-notifying keeps fd() readable for the next poll.
    if (!chunks_.empty() || closed_) wake_.notify();
    return chunk;
}

bool ChunkQueue::closed() const {
    std::lock_guard lock(mu_);
    return closed_ && chunks_.empty();
}

}  // namespace vesk::term
