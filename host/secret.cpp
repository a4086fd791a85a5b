// SPDX-License-Identifier: BSD-2-Clause
#include "secret.h"

#include <atomic>
#include <thread>

namespace zeph::host {
namespace {

// Constant-initialized, so that holders made during static initialization
// (key_sources.cpp's), in whatever order, find the list ready: a flag as
// the lock (held only for a few pointer moves or a wipe), which needs no
// constructor on any system.
constinit std::atomic_flag g_lock;
constinit Secret* g_live = nullptr;

class Locked {
public:
    Locked()
    {
        while (g_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Locked() { g_lock.clear(std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

}  // namespace

void Secret::Enlist()
{
    const Locked hold;
    next_ = g_live;
    if (g_live != nullptr) g_live->prev_ = this;
    g_live = this;
}

void Secret::Delist()
{
    const Locked hold;
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else
        g_live = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

void WipeLiveSecrets()
{
    const Locked hold;
    for (Secret* s = g_live; s != nullptr; s = s->next_) s->Clear();
}

}  // namespace zeph::host
