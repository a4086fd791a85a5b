// SPDX-License-Identifier: BSD-2-Clause
/*
 * zeph.h - the Zeph encoder library.
 *
 * Zeph is a protected audio format. This library does two jobs for a host
 * application through its one function, EncodeToZeph:
 *
 *  - a header call makes the 26-byte FileHeader of a new Zeph file and a
 *    fresh ContentKey for it;
 *  - a chunk call enciphers the MPEG audio frames (MPEG-1 Layer III,
 *    MPEG-2 and MPEG-2.5) of one chunk of audio in place: a few 16-byte
 *    Twofish blocks near the start of each frame, headers and the rest of
 *    each frame left as they are.
 *
 * The library reads no files, writes no files and prints nothing. It keeps
 * two pieces of process-wide state between calls (the current key string
 * and the keyed cipher), so:
 *
 *   ONE CALL AT A TIME. Calls must not overlap, from any number of threads.
 *   To work on several files in parallel, use several processes.
 *
 * There is no lock, and no result says that calls overlapped: a host that
 * breaks the rule gets wrong files while every call returns success (one
 * thread's chunks enciphered under another thread's key, a header whose
 * KeyBlock another file's key opens). A host that runs several streams in
 * one process holds one process-wide lock across each sequence of calls
 * that depends on the state the one before left (keying with a mode-99
 * call and the header call that follows it; a mode-8 header call), makes
 * every chunk call in mode 99, which keys the cipher from that stream's own
 * hostKeys, under the same lock, and re-keys with an empty key string when
 * a stream ends. Its streams are then correct however their calls
 * interleave; for work in parallel, run one process per file.
 *
 * The library keeps the last key string it was given (a key-encryption key
 * or a ContentKey) until the next call replaces it; a host that is done
 * may re-key it with an empty key string (a mode-99 call of length 0 with
 * zeroed hostKeys) so that no key stays in its memory.
 *
 * Version 3 and the MasterKey: the MasterKey is built into the library,
 * masked so that a plain `strings` does not show it, but anyone who holds
 * the binary can read it out and unwrap every WrappedKeyBlock to its
 * key-encryption key. Wrapping protects a KEK from casual reading only;
 * the binary, and the build tree it came from (CMakeCache.txt holds the
 * MasterKey), are as secret as the KEKs they unwrap.
 *
 * ---------------------------------------------------------------------
 * Buffers (all owned by the host; the library keeps no pointer)
 *
 *  header    26 int32 elements. Header calls write the FileHeader into it,
 *            one byte value (0-255) per element. Chunk calls never touch it.
 *
 *  values    a ValueBuffer of `length` int32 elements: one byte of the
 *            audio stream (0-255) per element, or -1 (the EndMarker) for a
 *            position that holds no data. Chunk calls encipher it in place;
 *            they never read or write outside values[0 .. length-1]: a
 *            position at or beyond `length` reads as the EndMarker. Header
 *            calls never touch it.
 *
 *  hostKeys  the HostKeyBuffer, 32 bytes, kept by the host between calls:
 *              bytes 0-15   header calls write the new ContentKey here: 16
 *                           uppercase hex characters, not terminated.
 *                           Modes 98 and 99 read the key to encipher with
 *                           from here (only the first 10 characters count;
 *                           a zero byte ends the key early).
 *              bytes 4-19   mode 8 reads the WrappedKeyBlock from here.
 *              bytes 16-31  mode 8 writes a copy of the WrappedKeyBlock
 *                           here, exactly as it stood in bytes 4-19.
 *            Modes 0, 2, 4, 98 and 99 use 16 bytes; mode 8 uses 32. Other
 *            chunk modes never touch it.
 *
 * ---------------------------------------------------------------------
 * Modes and results
 *
 *  mode        what the call does                              result
 *  ----------  ----------------------------------------------  ---------
 *  0, 2, 4     header call, version 2: draws a ContentKey into  1
 *              hostKeys 0-15 and writes a FileHeader with host
 *              tag "ZORA" whose KeyBlock is enciphered under
 *              the cipher as the last call left it (the key of
 *              the last chunk call; before any, the unkeyed
 *              all-zero cipher).
 *  8           header call, version 3: unwraps the key-         1
 *              encryption key from the WrappedKeyBlock in
 *              hostKeys 4-19 with the library's built-in
 *              MasterKey, then as above with host tag "VERI",
 *              the KeyBlock enciphered under the unwrapped key.
 *  98, 99      chunk call: keys the cipher from hostKeys 0-15,  see below
 *              then enciphers the frames of `values`.
 *  any other   chunk call: keys the cipher from the key string  see below
 *              as the last call left it (after a header call,
 *              that is the new ContentKey).
 *
 *  Header calls ignore `length` and `values`. A chunk call in mode 98 or
 *  99 with `length` 0 only keys the cipher (and returns -1): that is how a
 *  host chooses the key-encryption key for a version-2 header.
 *
 *  A FileHeader is: "ZEPH" (5A 45 50 48), the host tag (4 bytes), 0, the
 *  version (2 or 3), then the 16-byte KeyBlock enciphered with Twofish:
 *  eleven zero bytes and the five bytes that the first ten characters of
 *  the ContentKey spell.
 *
 *  Results of a chunk call:
 *    n > 0       the first n positions of `values` are dealt with: the
 *                frames among them that could be confirmed are enciphered.
 *                n is never larger than `length`. Call again from position
 *                n with the rest of the stream.
 *    -1          nothing was dealt with: `length` <= 0, an EndMarker at
 *                position 0, or a frame header cut short at position 0.
 *    n <= -10    `values` begins with an ID3v2 tag of -n bytes (its 10-byte
 *                header included); nothing was changed. Copy -n values as
 *                they are and call again after them.
 *    0           a pointer the call needs is null (`values` with `length`
 *                > 0; `hostKeys` in modes 98 and 99; `header` or
 *                `hostKeys` in a header call): nothing was changed, no
 *                state either. Header calls also return 0, changing
 *                nothing, if the system's random source fails.
 *  A positive result n also has these forms, which a host can rely on:
 *    - `length`, when a frame header near the end announces a frame that
 *      the rest of the buffer cannot hold (the frame is left in the clear);
 *    - the position of an EndMarker found inside or after the last frame;
 *    - the position of the first value that is not a byte (0-255) in the
 *      region of a frame that would be enciphered (offsets 6 to 6+16m-1):
 *      such a frame is left as it is rather than having the value
 *      destroyed;
 *    - the end of the last frame handled, when fewer positions remain
 *      behind it than its own length.
 *  A buffer that begins 49 44 33 but whose size values (positions 6-9) are
 *  missing or not bytes returns -1.
 *
 * ---------------------------------------------------------------------
 * Chunking
 *
 *  A frame is enciphered only once it is confirmed: the sync of the next
 *  frame (or an EndMarker) stands right behind it in the same chunk, or it
 *  ends exactly at the end of the chunk. A chunk that ends inside a frame,
 *  or inside a frame header, leaves that frame in the clear. Hand over the
 *  whole stream, or chunks that end at a frame boundary, and re-call from
 *  each result.
 *
 * ---------------------------------------------------------------------
 * Calling convention
 *
 *  On 32-bit Windows the function is exported from zeph.dll under its
 *  undecorated name with the cdecl convention (the caller removes the
 *  arguments). ZEPH_CALL spells that out for compilers that default to
 *  another convention. The 64-bit zeph.dll exports the same undecorated
 *  name; x64 has one calling convention, and compilers ignore __cdecl
 *  there.
 */
#ifndef ZEPH_ZEPH_H
#define ZEPH_ZEPH_H

#include <stdint.h>

#if defined(_WIN32)
#define ZEPH_CALL __cdecl
#if defined(ZEPH_BUILDING_LIBRARY)
#define ZEPH_API __declspec(dllexport)
#else
#define ZEPH_API __declspec(dllimport)
#endif
#else
#define ZEPH_CALL
#if defined(ZEPH_BUILDING_LIBRARY)
#define ZEPH_API __attribute__((visibility("default")))
#else
#define ZEPH_API
#endif
#endif

/*
 * The modes of the table above. Values are compared for equality only:
 * 2 and 4 do what 0 does, 98 what 99 does, and every value not named here
 * what ZEPH_MODE_CHUNK does.
 */
#define ZEPH_MODE_HEADER_V2 0        /* header call, version 2 ("ZORA") */
#define ZEPH_MODE_HEADER_V2_ALT1 2   /* the same as ZEPH_MODE_HEADER_V2 */
#define ZEPH_MODE_HEADER_V2_ALT2 4   /* the same as ZEPH_MODE_HEADER_V2 */
#define ZEPH_MODE_HEADER_V3 8        /* header call, version 3 ("VERI") */
#define ZEPH_MODE_CHUNK 1            /* chunk call under the key string as it stands */
#define ZEPH_MODE_KEYED_CHUNK 99     /* chunk call keyed from hostKeys 0-15 */
#define ZEPH_MODE_KEYED_CHUNK_ALT 98 /* the same as ZEPH_MODE_KEYED_CHUNK */

#ifdef __cplusplus
extern "C" {
#endif

ZEPH_API int32_t ZEPH_CALL EncodeToZeph(int32_t mode, int32_t *header, int32_t length,
                                        int32_t *values, uint8_t *hostKeys);

#ifdef __cplusplus
}
#endif

#endif /* ZEPH_ZEPH_H */
