// SPDX-License-Identifier: BSD-2-Clause
// The chunk call behind EncodeToZeph, for the library's int32 values and for
// bytes. The int32 form is the exported function's; the byte form is for
// the project's own hosts, which link the library's objects statically and
// so walk the bytes they read without widening them. It is not exported
// from the shared library.
#pragma once

#include <cstdint>

namespace zeph {

// A chunk call of EncodeToZeph (`mode` any chunk mode): keys the cipher as
// the mode says and enciphers the frames of values[0 .. length-1] in place;
// the result as documented in zeph.h. On bytes the same call, with no
// EndMarker and no value outside 0-255 to meet.
template <class T>
int32_t EncodeChunk(int32_t mode, int32_t length, T* values, const uint8_t* hostKeys);
extern template int32_t EncodeChunk(int32_t, int32_t, int32_t*, const uint8_t*);
extern template int32_t EncodeChunk(int32_t, int32_t, uint8_t*, const uint8_t*);

}  // namespace zeph
