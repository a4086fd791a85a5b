// SPDX-License-Identifier: BSD-2-Clause
// Key text and key state as the host holds them: in fixed buffers inside
// the holder (never on the heap, where a reallocation would leave a copy),
// wiped when the holder goes, on every path, exceptions included, and by
// WipeLiveSecrets on the paths where no holder goes (a process ending with
// _exit, as a worker does).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "support/secure_wipe.h"

namespace zeph::host {

class Secret {
public:
    static constexpr size_t kCapacity = 64;  // longer key text is refused before it gets here

    Secret() { Enlist(); }
    Secret(std::string_view text) : Secret() { Assign(text); }    // NOLINT: a key from text is the point
    Secret(const char* text) : Secret(std::string_view(text)) {}  // NOLINT
    Secret(const Secret& other) : Secret() { Assign(other.view()); }
    Secret& operator=(const Secret& other)
    {
        if (this != &other) Assign(other.view());
        return *this;
    }
    Secret& operator=(std::string_view text)
    {
        Assign(text);
        return *this;
    }
    ~Secret()
    {
        Clear();
        Delist();
    }

    void Assign(std::string_view text)
    {
        Clear();
        size_ = text.size() < kCapacity ? text.size() : kCapacity;
        std::memcpy(text_, text.data(), size_);
    }
    void Clear()
    {
        SecureWipe(text_, sizeof text_);
        size_ = 0;
    }
    const char* data() const { return text_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {text_, size_}; }
    operator std::string_view() const { return view(); }  // NOLINT

private:
    friend void WipeLiveSecrets();
    // Every live holder is on one list, wherever it lives (static, stack,
    // heap), so that WipeLiveSecrets finds them all.
    void Enlist();
    void Delist();

    char text_[kCapacity] = {};
    size_t size_ = 0;
    Secret *prev_ = nullptr, *next_ = nullptr;
};

// Wipes the text of every Secret alive in the process; for the exits that
// skip destructors (_exit), and main's return, after which only static
// holders are left. The holders stay usable, empty.
void WipeLiveSecrets();

// Any plain value (a key schedule, a key buffer) wiped when it goes.
template <class T>
struct Wiped {
    T value{};
    Wiped() = default;
    explicit Wiped(const T& v) : value(v) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { SecureWipe(&value, sizeof value); }
};

}  // namespace zeph::host
