// SPDX-License-Identifier: BSD-2-Clause
// Header tables of the frame classes the scanner handles.
#include "mpeg/frame.h"

namespace zeph {
namespace {

// Bit rates by index (b2 >> 4) & 15; 0 rejects. MPEG-2.5 stops at index 8
// although the standard goes on: the format enciphers only these.
constexpr int32_t kBitRates[3][16] = {
    {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000,
     256000, 320000, 0},
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000,
     144000, 160000, 0},
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 0, 0, 0, 0, 0, 0, 0},
};

// Sampling rates by index (b2 >> 2) & 3; 0 rejects.
constexpr int32_t kSampleRates[3][4] = {
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
};

// Samples per frame / 8.
constexpr int32_t kLengthFactor[3] = {144, 72, 72};
constexpr int32_t kBlocks[3] = {5, 2, 2};

// Every shape by class and third header value, computed once at compile
// time: the walk describes every sync candidate, and a look-up is cheaper
// than the rates' division. Only bits 1-7 of the third value count, so
// its low byte indexes the table for any value.
struct ShapeTable {
    FrameShape shape[3][256];
    bool valid[3][256];
};

constexpr ShapeTable MakeShapeTable()
{
    ShapeTable t{};
    for (int cls = 0; cls < 3; ++cls)
        for (int b2 = 0; b2 < 256; ++b2) {
            const int32_t bitRate = kBitRates[cls][(b2 >> 4) & 0xF];
            const int32_t sampleRate = kSampleRates[cls][(b2 >> 2) & 3];
            if (bitRate == 0 || sampleRate == 0) continue;
            FrameShape& shape = t.shape[cls][b2];
            shape.cls = static_cast<FrameClass>(cls);
            shape.bitRate = bitRate;
            shape.sampleRate = sampleRate;
            shape.length = kLengthFactor[cls] * bitRate / sampleRate + ((b2 >> 1) & 1);
            shape.blocks = shape.length < 38 ? 1 : kBlocks[cls];
            t.valid[cls][b2] = true;
        }
    return t;
}
constexpr ShapeTable kShapes = MakeShapeTable();

}  // namespace

bool DescribeFrame(int32_t b1, int32_t b2, FrameShape& shape)
{
    int cls;
    if ((b1 & 0xFE) == 0xFA)
        cls = 0;
    else if ((b1 & 0xF8) == 0xF0)
        cls = 1;
    else if ((b1 & 0xF8) == 0xE0)
        cls = 2;
    else
        return false;

    const int index = b2 & 0xFF;
    if (!kShapes.valid[cls][index]) return false;
    shape = kShapes.shape[cls][index];
    return true;
}

}  // namespace zeph
