// SPDX-License-Identifier: BSD-2-Clause
// LD_PRELOAD shim for the faults tests (tests/faults/faults.sh); the
// fault is chosen by ZEPH_FAULT:
//   fdatasync  the first fdatasync(2) of the process fails with EIO, as a
//              flush meeting a failing disk does, and no later call reports
//              it again, as Linux reports a writeback error once to each
//              open file: the fsync after it succeeds;
//   threads    no thread can be started (pthread_create: EAGAIN).
// Without it every call goes to the system.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool Fault(const char* name)
{
    const char* f = std::getenv("ZEPH_FAULT");
    return f != nullptr && std::strcmp(f, name) == 0;
}

}  // namespace

extern "C" int fdatasync(int fd)
{
    static std::atomic<bool> failed{false};
    if (Fault("fdatasync")) {
        if (!failed.exchange(true)) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    using Call = int (*)(int);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (Fault("threads")) return EAGAIN;
    using Call = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}
