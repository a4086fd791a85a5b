// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the tests: hex parsing, block byte order, buffers that
// end at an inaccessible page.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zeph::test {

inline std::vector<uint8_t> Hex(std::string_view s)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces separate groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::array<int32_t, 16> Block(std::string_view hex)
{
    auto bytes = Hex(hex);
    if (bytes.size() != 16) throw std::invalid_argument("block needs 16 bytes");
    std::array<int32_t, 16> b{};
    for (int i = 0; i < 16; ++i) b[i] = bytes[i];
    return b;
}

// The library assembles words most significant value first; the standard
// (and every other implementation) least significant first.
inline std::array<uint8_t, 16> ToStandardBytes(const int32_t* values)
{
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(values[(i & ~3) + 3 - (i & 3)]);
    return out;
}

inline std::array<int32_t, 16> FromStandardBytes(const uint8_t* bytes)
{
    std::array<int32_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[(i & ~3) + 3 - (i & 3)] = bytes[i];
    return out;
}

// `count` int32 values whose last element is immediately followed by a
// PROT_NONE page, so that any access past the end faults.
class GuardedValues {
public:
    explicit GuardedValues(size_t count) : count_(count)
    {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
#else
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
        const size_t bytes = count * sizeof(int32_t);
        dataPages_ = (bytes + page - 1) / page;
        mapSize_ = (dataPages_ + 1) * page;
#if defined(_WIN32)
        void* p = VirtualAlloc(nullptr, mapSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (p == nullptr) throw std::runtime_error("VirtualAlloc failed");
        base_ = static_cast<uint8_t*>(p);
        DWORD old;
        if (!VirtualProtect(base_ + dataPages_ * page, page, PAGE_NOACCESS, &old))
            throw std::runtime_error("VirtualProtect failed");
#else
        void* p = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t*>(p);
        mprotect(base_ + dataPages_ * page, page, PROT_NONE);
#endif
        data_ = reinterpret_cast<int32_t*>(base_ + dataPages_ * page - bytes);
    }
    GuardedValues(const std::vector<int32_t>& v) : GuardedValues(v.size())
    {
        if (!v.empty()) std::memcpy(data_, v.data(), v.size() * sizeof(int32_t));
    }
#if defined(_WIN32)
    ~GuardedValues() { VirtualFree(base_, 0, MEM_RELEASE); }
#else
    ~GuardedValues() { munmap(base_, mapSize_); }
#endif
    GuardedValues(const GuardedValues&) = delete;
    GuardedValues& operator=(const GuardedValues&) = delete;

    int32_t* data() { return data_; }
    size_t size() const { return count_; }
    std::vector<int32_t> vec() const { return std::vector<int32_t>(data_, data_ + count_); }

private:
    size_t count_, dataPages_ = 0, mapSize_ = 0;
    uint8_t* base_ = nullptr;
    int32_t* data_ = nullptr;
};

// Bytes as ValueBuffer elements.
inline std::vector<int32_t> ToValues(const std::vector<uint8_t>& bytes)
{
    return std::vector<int32_t>(bytes.begin(), bytes.end());
}

}  // namespace zeph::test
