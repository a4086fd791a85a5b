// SPDX-License-Identifier: BSD-2-Clause
// Memory that ends at an inaccessible page, for every suite (unit tests,
// large counts, the fuzz targets): a buffer handed out by Tail() faults on
// any access behind its last element, and NoAccess() is a pointer that
// faults on any access at all.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zeph::test {

class GuardedArea {
public:
    // Normal: memory backed as usual. Sparse (POSIX): no swap reserved and
    // huge pages asked for, for gigabytes of which a case writes only a few
    // pages (reads of the rest map the kernel's zero page).
    enum class Backing { Normal, Sparse };

    // `capacity` bytes, rounded up to whole pages, then the guard page.
    // On failure ok() is false and error() says why (errno, or
    // GetLastError on Windows).
    explicit GuardedArea(size_t capacity, Backing backing = Backing::Normal)
    {
#if defined(_WIN32)
        (void)backing;
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        dataSize_ = (capacity + page - 1) / page * page;
        void* p = VirtualAlloc(nullptr, dataSize_ + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (p == nullptr) {
            error_ = static_cast<int>(GetLastError());
            return;
        }
        base_ = static_cast<uint8_t*>(p);
        DWORD old;
        if (!VirtualProtect(base_ + dataSize_, page, PAGE_NOACCESS, &old)) {
            error_ = static_cast<int>(GetLastError());
            VirtualFree(base_, 0, MEM_RELEASE);
            base_ = nullptr;
        }
#else
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataSize_ = (capacity + page - 1) / page * page;
        mapSize_ = dataSize_ + page;
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (backing == Backing::Sparse ? MAP_NORESERVE : 0);
        void* p = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED) {
            error_ = errno;
            return;
        }
        base_ = static_cast<uint8_t*>(p);
        // Only advice: harmless if the kernel refuses it.
        if (backing == Backing::Sparse) madvise(base_, dataSize_, MADV_HUGEPAGE);
        if (mprotect(base_ + dataSize_, page, PROT_NONE) != 0) {
            error_ = errno;
            munmap(base_, mapSize_);
            base_ = nullptr;
        }
#endif
    }
    ~GuardedArea()
    {
        if (base_ == nullptr) return;
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, mapSize_);
#endif
    }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;

    bool ok() const
    {
        return base_ != nullptr;
    }
    int error() const
    {
        return error_;
    }

    // The last `count` elements before the guard page. Asking for more than
    // the area holds is a fault in the test itself: it aborts.
    template <class T>
    T* Tail(size_t count)
    {
        if (base_ == nullptr || count > dataSize_ / sizeof(T)) std::abort();
        return reinterpret_cast<T*>(base_ + dataSize_ - count * sizeof(T));
    }
    // The inaccessible page itself: a pointer that must not be touched.
    template <class T>
    T* NoAccess()
    {
        if (base_ == nullptr) std::abort();
        return reinterpret_cast<T*>(base_ + dataSize_);
    }

private:
    uint8_t* base_ = nullptr;
    size_t dataSize_ = 0, mapSize_ = 0;
    int error_ = 0;
};

}  // namespace zeph::test
