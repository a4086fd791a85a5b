// SPDX-License-Identifier: BSD-2-Clause
// The player element, zephdec, fed hostile Zeph streams through its sink
// pad's chain function as a pushing upstream feeds it: the fuzzer's bytes
// behind a well-formed version-2 header made here (or, when the control
// byte says so, as they are, header and all), in pieces of sizes the
// control byte seeds, then the end of the stream. What the element pushes
// must be exactly what the host library's decode writes, and it must fail
// where decode fails; a crash, a sanitizer report or a difference stops the
// fuzzer.
//
// Input: a control byte (bit 0: the bytes as they are; bits 1-7 seed the
// piece sizes), then the stream.
#include <gst/gst.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file_header.h"
#include "keys.h"
#include "streams.h"
#include "zephdec.h"

namespace {

constexpr char kKek[] = "5EC0DE7A11";

struct Harness {
    std::string keyFile;
    std::vector<uint8_t> header;  // a version-2 FileHeader under kKek
};

std::vector<uint8_t> g_out;

GstFlowReturn Catch(GstPad*, GstObject*, GstBuffer* buffer)
{
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    g_out.insert(g_out.end(), map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

const Harness& Setup()
{
    static Harness h = [] {
        Harness made;
        gst_init(nullptr, nullptr);
        char name[] = "/tmp/zeph-fuzz-kek-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, kKek, sizeof kKek - 1) != static_cast<ssize_t>(sizeof kKek - 1)) std::abort();
        close(fd);
        made.keyFile = name;
        // Three MPEG-1 Layer III frames are enough for encode to make a header.
        std::vector<uint8_t> mp3;
        for (int i = 0; i < 3; ++i) {
            const uint8_t frame[4] = {0xFF, 0xFB, 0x90, 0x00};
            mp3.insert(mp3.end(), frame, frame + 4);
            mp3.resize(mp3.size() + 413, 0);
        }
        zeph::host::EncodeOptions options;
        options.key.kind = zeph::host::KeyArg::Kind::Kek;
        options.key.hex = std::string_view(kKek);
        size_t at = 0;
        std::vector<uint8_t> zeph;
        zeph::host::EncodeStream(
            [&](uint8_t* out, size_t size) {
                const size_t n = std::min(size, mp3.size() - at);
                std::memcpy(out, mp3.data() + at, n);
                at += n;
                return n;
            },
            [&](const uint8_t* p, size_t n) { zeph.insert(zeph.end(), p, p + n); }, options);
        made.header.assign(zeph.begin(), zeph.begin() + zeph::host::kFileHeaderSize);
        return made;
    }();
    return h;
}

// What decode writes, and whether it fails.
void Reference(const std::vector<uint8_t>& file, std::vector<uint8_t>& out, bool& failed)
{
    zeph::host::KeyArg key;
    key.kind = zeph::host::KeyArg::Kind::Kek;
    key.hex = std::string_view(kKek);
    size_t at = 0;
    failed = false;
    try {
        zeph::host::DecodeStream(
            [&](uint8_t* p, size_t size) {
                const size_t n = std::min(size, file.size() - at);
                if (n > 0) std::memcpy(p, file.data() + at, n);
                at += n;
                return n;
            },
            [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }, key);
    } catch (const zeph::host::Error&) {
        failed = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const Harness& h = Setup();
    const uint8_t control = data[0];
    std::vector<uint8_t> file;
    if ((control & 1) == 0) file = h.header;
    file.insert(file.end(), data + 1, data + size);

    GstElement* dec = GST_ELEMENT(g_object_new(ZEPH_TYPE_DEC, nullptr));
    g_object_ref_sink(dec);
    g_object_set(dec, "kek-file", h.keyFile.c_str(), nullptr);
    GstPad* sink = gst_element_get_static_pad(dec, "sink");
    GstPad* src = gst_element_get_static_pad(dec, "src");
    GstPad* feeder = gst_pad_new("feeder", GST_PAD_SRC);
    GstPad* catcher = gst_pad_new("catcher", GST_PAD_SINK);
    gst_pad_set_chain_function(catcher, Catch);
    gst_pad_link(feeder, sink);
    gst_pad_link(src, catcher);
    gst_pad_set_active(feeder, TRUE);
    gst_pad_set_active(catcher, TRUE);
    // Errors and warnings go to a bus nobody reads: the element's words
    // are the stage's business (scripts/stages/gst.sh).
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(dec, bus);
    gst_element_set_state(dec, GST_STATE_PAUSED);
    g_out.clear();

    gst_pad_push_event(feeder, gst_event_new_stream_start("fuzz"));
    GstCaps* caps = gst_caps_new_empty_simple("application/x-zeph");
    gst_pad_push_event(feeder, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(feeder, gst_event_new_segment(&segment));
    std::mt19937 rng(control >> 1);
    GstFlowReturn flow = GST_FLOW_OK;
    for (size_t at = 0; at < file.size() && flow == GST_FLOW_OK;) {
        const size_t n = std::min(file.size() - at, size_t{1} + rng() % 700);
        flow = gst_pad_push(feeder, gst_buffer_new_memdup(file.data() + at, n));
        at += n;
    }
    if (flow == GST_FLOW_OK) gst_pad_push_event(feeder, gst_event_new_eos());
    bool elementFailed = flow != GST_FLOW_OK;
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        elementFailed = true;
        gst_message_unref(m);
    }

    std::vector<uint8_t> expected;
    bool failed = false;
    Reference(file, expected, failed);
    if (elementFailed != failed || (!failed && g_out != expected)) {
        std::fprintf(stderr, "zephdec: %zu bytes out, decode %zu; failed %d, decode failed %d\n",
                     g_out.size(), expected.size(), elementFailed, failed);
        std::abort();
    }

    gst_element_set_state(dec, GST_STATE_NULL);
    gst_element_set_bus(dec, nullptr);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(feeder);
    gst_object_unref(catcher);
    gst_object_unref(dec);
    return 0;
}
