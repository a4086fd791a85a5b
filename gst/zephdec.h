// SPDX-License-Identifier: BSD-2-Clause
// zephdec: application/x-zeph in, the MPEG audio stream it was made from
// out, byte for byte, at any offset a parser asks for.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define ZEPH_TYPE_DEC (zeph_dec_get_type())
G_DECLARE_FINAL_TYPE(ZephDec, zeph_dec, ZEPH, DEC, GstElement)

// The element's chain function, for the fuzz target, which feeds it
// without a pipeline.
GstFlowReturn zeph_dec_chain_for_tests(ZephDec* self, GstBuffer* buffer);

G_END_DECLS
