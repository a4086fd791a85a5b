// SPDX-License-Identifier: BSD-2-Clause
// A stage of the host's pipeline on a thread of its own: items are applied
// one by one in the order they were pushed, so the result is the one a
// single thread would get. At most a few MiB wait (counted by their
// buffers' capacity); the pushing thread waits beyond that. Byte buffers go
// round between the threads instead of being allocated for each item.
// A failure on the stage's thread ends it; Finish rethrows it, and items
// pushed after it are dropped.
//
// Never call the library from a stage: its state is the process's, and
// only the main thread calls it. A build without threads (the web page's
// module, ZEPH_SELF_CHECK_INLINE) applies each item as it is pushed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "threads.h"

namespace zeph::host {

// Item: a type with a member `std::vector<uint8_t> bytes` and a
// `size_t Cost() const` (the memory it holds).
template <class Item>
class StageThread {
public:
    // `threaded` false: items are applied as they are pushed, on the
    // pushing thread, in the same order.
    StageThread(std::function<void(Item&)> apply, size_t limit, bool threaded = true)
        : apply_(std::move(apply)), limit_(limit), inline_(!threaded)
    {
#if defined(ZEPH_SELF_CHECK_INLINE)
        inline_ = true;
#endif
        if (inline_) return;
        // Started as the front end wants its threads (threads.h).
        StartThread([this] { worker_ = std::thread([this] { Work(); }); });
    }
    ~StageThread()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = ended_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    StageThread(const StageThread&) = delete;
    StageThread& operator=(const StageThread&) = delete;

    // A byte buffer to fill, used before if one is spare.
    std::vector<uint8_t> Buffer()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return {};
        std::vector<uint8_t> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    // Gives a byte buffer an item no longer holds back to the spares.
    void Recycle(std::vector<uint8_t> bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kSpares) spare_.push_back(std::move(bytes));
    }

    // Whether the stage has failed (Finish rethrows the failure).
    bool Failed()
    {
        if (inline_) return error_ != nullptr;
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_ != nullptr;
    }

    void Push(Item item)
    {
        if (inline_) {
            if (error_ != nullptr) return;
            try {
                apply_(item);
            } catch (...) {
                error_ = std::current_exception();
            }
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queued_ < limit_ || error_ != nullptr; });
        if (error_ != nullptr) return;
        queued_ += item.Cost();
        queue_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
    }

    // Waits until every item is applied; rethrows the stage's failure.
    void Finish()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
        if (error_ != nullptr) std::rethrow_exception(error_);
    }

private:
    void Work()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
                if (stopped_ || queue_.empty()) return;
                item = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= item.Cost();
            }
            changed_.notify_all();
            try {
                apply_(item);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                error_ = std::current_exception();
                queue_.clear();
                queued_ = 0;
                changed_.notify_all();
                return;
            }
            if (item.bytes.capacity() > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (spare_.size() < kSpares) spare_.push_back(std::move(item.bytes));
            }
        }
    }

    static constexpr size_t kSpares = 6;
    std::function<void(Item&)> apply_;
    const size_t limit_;
    bool inline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    size_t queued_ = 0;
    bool ended_ = false;    // no more items
    bool stopped_ = false;  // given up: drop the rest
    std::exception_ptr error_;
    std::vector<std::vector<uint8_t>> spare_;
    std::thread worker_;
};

}  // namespace zeph::host
