// SPDX-License-Identifier: BSD-2-Clause
/* The negative control for the host's convention check: EncodeToZeph
 * exported under its plain name but as stdcall, so the callee removes its
 * 20 bytes of arguments. It does nothing else. */
#include <stdint.h>

/* Exported by stdcall_control.def alone, under the plain name only. */
int32_t __stdcall EncodeToZeph(int32_t mode, int32_t* header, int32_t length, int32_t* values,
                               uint8_t* hostKeys);

int32_t __stdcall EncodeToZeph(int32_t mode, int32_t* header, int32_t length, int32_t* values,
                               uint8_t* hostKeys)
{
    (void)mode;
    (void)header;
    (void)length;
    (void)values;
    (void)hostKeys;
    return 0;
}
