// SPDX-License-Identifier: BSD-2-Clause
// The host's pipeline threads as a front end wants them: how each one is
// started (the program keeps signals off them, for its main thread's
// cleanup) and how many processors the host may count on. Both are the
// front end's to say, once, before any stream; without a word the threads
// start plainly and the count is the standard library's.
#pragma once

#include <functional>

namespace zeph::host {

// `start` is handed the call that creates a thread and makes it, under
// whatever it needs to hold (a signal mask, say).
using ThreadStart = void (*)(const std::function<void()>& create);
void SetThreadStart(ThreadStart start);
void StartThread(const std::function<void()>& create);

// The processors this process may run on, as the front end counts them.
void SetProcessorCount(unsigned (*count)());
unsigned Processors();

}  // namespace zeph::host
