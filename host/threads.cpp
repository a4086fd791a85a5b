// SPDX-License-Identifier: BSD-2-Clause
#include "threads.h"

#include <atomic>
#include <thread>

namespace zeph::host {
namespace {

// Two process-wide function pointers hold the front end's choices; StartThread and Processors load
// them afresh at each call, and while one is null they fall back to a direct call or to the
// standard library's count.
std::atomic<ThreadStart> g_start{nullptr};
std::atomic<unsigned (*)()> g_count{nullptr};

}  // namespace

void SetThreadStart(ThreadStart start)
{
    g_start.store(start);
}

void StartThread(const std::function<void()>& create)
{
    if (const ThreadStart start = g_start.load(); start != nullptr)
        start(create);
    else
        create();
}

void SetProcessorCount(unsigned (*count)())
{
    g_count.store(count);
}

unsigned Processors()
{
    if (unsigned (*count)() = g_count.load(); count != nullptr) return count();
    return std::thread::hardware_concurrency();
}

}  // namespace zeph::host
