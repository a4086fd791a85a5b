// SPDX-License-Identifier: BSD-2-Clause
// Key text and key state as the host holds them: in fixed buffers inside
// the holder (never on the heap, where a reallocation would leave a copy),
// wiped when the holder goes, on every path, exceptions included.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "support/secure_wipe.h"

namespace zeph::host {

class Secret {
public:
    static constexpr size_t kCapacity = 64;  // longer key text is refused before it gets here

    Secret() = default;
    Secret(std::string_view text) { Assign(text); }               // NOLINT: a key from text is the point
    Secret(const char* text) : Secret(std::string_view(text)) {}  // NOLINT
    Secret(const Secret& other) { Assign(other.view()); }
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
    ~Secret() { Clear(); }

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
    char text_[kCapacity] = {};
    size_t size_ = 0;
};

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
