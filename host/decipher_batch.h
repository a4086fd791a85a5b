// SPDX-License-Identifier: BSD-2-Clause
// Frames' block regions gathered as a walk confirms them and deciphered
// together (DecryptBlockList, sixteen blocks side by side where the
// processor has the vector form) when the walk hands over the bytes that
// hold them. Every frame a walk's step confirms lies in the view that step
// then hands its sink, so deciphering there is deciphering before anything
// else sees the frame.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cipher/twofish.h"
#include "mpeg/frame.h"
#include "mpeg/scanner.h"

namespace zeph::host {

class DecipherBatch {
public:
    explicit DecipherBatch(const CipherState& content) : content_(content) {}

    void OnFrame(uint8_t* window, const Frame& f)
    {
        uint8_t* const region = window + f.pos + kBlockOffset;
        for (int32_t b = 0; b < f.shape.blocks; ++b) blocks_.push_back(region + kBlockValues * b);
    }

    // Deciphers every region gathered, each of which lies in
    // [view, view + count).
    void Before(const uint8_t* view, size_t count)
    {
        if (blocks_.empty()) return;
        const auto from = reinterpret_cast<uintptr_t>(view);
        for (const uint8_t* b : blocks_) {
            const auto at = reinterpret_cast<uintptr_t>(b);
            if (at < from || count < kBlockValues || at - from > count - kBlockValues)
                throw std::logic_error("a frame's blocks outside the bytes handed over");
        }
        DecryptBlockList(content_, blocks_.data(), static_cast<int32_t>(blocks_.size()));
        blocks_.clear();
    }

private:
    const CipherState& content_;
    std::vector<uint8_t*> blocks_;
};

}  // namespace zeph::host
