// SPDX-License-Identifier: BSD-2-Clause
/*
 * A host of the installed library, in plain C: enciphers an MP3 file
 * (MPEG-1 Layer III) under a fixed key the simplest correct way, makes a
 * version-2 header, and checks the result against the file's own frames.
 *
 * usage: consumer FILE.mp3     exit 0 when every check holds
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zeph/zeph.h>

enum { kHeaderValues = 26, kBlockOffset = 6, kBlockValues = 5 * 16 };

static int failures = 0;

static void Check(int ok, const char* what, long where)
{
    if (!ok) {
        fprintf(stderr, "consumer: FAILED: %s (at %ld)\n", what, where);
        ++failures;
    }
}

static int32_t* ReadValues(const char* path, long* count)
{
    FILE* f = fopen(path, "rb");
    int32_t* values = NULL;
    long n = 0, cap = 0;
    int c;
    if (f == NULL) return NULL;
    while ((c = fgetc(f)) != EOF) {
        if (n == cap) {
            int32_t* grown;
            cap = cap ? cap * 2 : 65536;
            grown = realloc(values, (size_t)cap * sizeof *values);
            if (grown == NULL) {
                free(values);
                fclose(f);
                return NULL;
            }
            values = grown;
        }
        values[n++] = c;
    }
    fclose(f);
    *count = n;
    return values;
}

/* Hands the library the whole rest of the stream on every call and
 * re-calls from each result; returns 0 when a result breaks the rules. */
static int EncipherStream(int32_t* values, long n, uint8_t hostKeys[32])
{
    long off = 0;
    while (off < n) {
        const int32_t r =
            EncodeToZeph(ZEPH_MODE_KEYED_CHUNK, NULL, (int32_t)(n - off), values + off, hostKeys);
        if (r == -1) break;
        if (r == 0 || r > n - off || (r < 0 && r > -10)) return 0;
        off += r <= -10 ? -(long)r : (long)r;
    }
    return 1;
}

/* Length of the MPEG-1 Layer III frame at p, or 0 if none starts there. */
static long FrameLength(const int32_t* p, long rest)
{
    static const long kBitRates[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                       112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
    static const long kSampleRates[4] = {44100, 48000, 32000, 0};
    long bitRate, sampleRate;
    if (rest < 4 || p[0] != 0xFF || (p[1] & 0xFE) != 0xFA) return 0;
    bitRate = kBitRates[(p[2] >> 4) & 15];
    sampleRate = kSampleRates[(p[2] >> 2) & 3];
    if (bitRate == 0 || sampleRate == 0) return 0;
    return 144 * bitRate / sampleRate + ((p[2] >> 1) & 1);
}

static long CountDifferences(const int32_t* a, const int32_t* b, long from, long to)
{
    long d = 0, i;
    for (i = from; i < to; ++i) d += a[i] != b[i];
    return d;
}

int main(int argc, char** argv)
{
    static const char kHex[] = "0123456789ABCDEF";
    uint8_t hostKeys[32] = "0123456789";
    int32_t header[kHeaderValues];
    int32_t *original, *values, *again;
    long n = 0, pos = 0, frames = 0, changed = 0, i;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer FILE.mp3\n");
        return 2;
    }
    original = ReadValues(argv[1], &n);
    if (original == NULL || n == 0) {
        fprintf(stderr, "consumer: cannot read %s\n", argv[1]);
        return 1;
    }
    values = malloc((size_t)n * sizeof *values);
    again = malloc((size_t)n * sizeof *again);
    if (values == NULL || again == NULL) return 1;
    memcpy(values, original, (size_t)n * sizeof *values);
    memcpy(again, original, (size_t)n * sizeof *again);

    /* Chunk calls under the fixed key. */
    Check(EncipherStream(values, n, hostKeys), "chunk call results stay within the rules", 0);

    /* The same key gives the same stream; the cipher is keyed by the
     * first ten characters only. */
    memcpy(hostKeys, "0123456789XYZ", 13);
    Check(EncipherStream(again, n, hostKeys), "chunk call results stay within the rules", 0);
    Check(memcmp(values, again, (size_t)n * sizeof *values) == 0, "same key, same output", 0);

    /* Every frame: its first six values clear, some of its five blocks
     * changed, the rest of it clear. */
    while (pos < n) {
        const long length = FrameLength(original + pos, n - pos);
        if (length == 0) break;
        if (pos + length > n) break; /* a frame cut short stays clear */
        Check(CountDifferences(original, values, pos, pos + kBlockOffset) == 0, "frame header left clear",
              pos);
        Check(CountDifferences(original, values, pos + kBlockOffset, pos + kBlockOffset + kBlockValues) > 0,
              "frame blocks enciphered", pos);
        Check(CountDifferences(original, values, pos + kBlockOffset + kBlockValues, pos + length) == 0,
              "rest of the frame left clear", pos);
        changed += CountDifferences(original, values, pos, pos + length);
        pos += length;
        ++frames;
    }
    Check(frames > 0, "the file holds MPEG-1 Layer III frames", 0);
    Check(CountDifferences(original, values, pos, n) == 0, "values after the last frame left clear", pos);
    for (i = 0; i < n; ++i) Check(values[i] >= 0 && values[i] <= 255, "every value stays a byte", i);

    /* A version-2 header: draws a fresh ContentKey into hostKeys 0-15. */
    Check(EncodeToZeph(ZEPH_MODE_HEADER_V2, header, 0, NULL, hostKeys) == 1, "header call returns 1", 0);
    Check(memcmp(header, (const int32_t[]){'Z', 'E', 'P', 'H', 'Z', 'O', 'R', 'A', 0, 2},
                 10 * sizeof(int32_t)) == 0,
          "header starts ZEPH ZORA 0 2", 0);
    for (i = 0; i < kHeaderValues; ++i)
        Check(header[i] >= 0 && header[i] <= 255, "header values are bytes", i);
    for (i = 0; i < 16; ++i)
        Check(strchr(kHex, hostKeys[i]) != NULL && hostKeys[i] != 0, "ContentKey is hex", i);

    printf(
        "consumer: %ld frames enciphered, %ld of %ld values changed, header %c%c%c%c %c%c%c%c version %d\n",
        frames, changed, n, (int)header[0], (int)header[1], (int)header[2], (int)header[3], (int)header[4],
        (int)header[5], (int)header[6], (int)header[7], (int)header[9]);
    free(original);
    free(values);
    free(again);
    return failures == 0 ? 0 : 1;
}
