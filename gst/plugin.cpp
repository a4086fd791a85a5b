// SPDX-License-Identifier: BSD-2-Clause
// The plugin: the type finder for Zeph files and the zephdec element.
#include <gst/gst.h>

#include <cstring>

#include "file_header.h"
#include "zephdec.h"

#ifndef PACKAGE
#define PACKAGE "zeph"
#endif

namespace {

// "ZEPH" and a version the format defines: certain, and ahead of the
// typefinders of tags and MPEG audio (whose frames an enciphered body still
// looks like), so that no MP3 parser ever plays one as noise.
void FindZeph(GstTypeFind* tf, gpointer)
{
    const guint8* data = gst_type_find_peek(tf, 0, zeph::host::kVersionOffset + 1);
    if (data == nullptr || std::memcmp(data, "ZEPH", 4) != 0) return;
    const guint8 version = data[zeph::host::kVersionOffset];
    if (version != 2 && version != 3) return;
    GstCaps* caps = gst_caps_new_empty_simple("application/x-zeph");
    gst_type_find_suggest(tf, GST_TYPE_FIND_MAXIMUM, caps);
    gst_caps_unref(caps);
}

gboolean plugin_init(GstPlugin* plugin)
{
    GstCaps* caps = gst_caps_new_empty_simple("application/x-zeph");
    const gboolean found = gst_type_find_register(plugin, "application/x-zeph", GST_RANK_PRIMARY + 200,
                                                  FindZeph, "zeph", caps, nullptr, nullptr);
    gst_caps_unref(caps);
    return found && gst_element_register(plugin, "zephdec", GST_RANK_PRIMARY, ZEPH_TYPE_DEC);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zeph,
                  "Plays Zeph files: their type finder and decoder", plugin_init, ZEPH_VERSION, "BSD", "zeph",
                  "Zeph")
