// SPDX-License-Identifier: BSD-2-Clause
// The element. Two ways to run, as its neighbours allow:
//  - pulling: upstream allows random access (filesrc, and typefind in
//    decodebin). The src pad then serves ranges of the clear stream to a
//    pulling parser (mpegaudioparse seeks by itself), or a task pushes it
//    in order to a downstream that does not pull (filesink).
//  - pushing: upstream pushes (a network source). The chain function
//    deciphers in order; a byte seek from downstream goes upstream as a
//    seek to the restart point before it.
// Clear offsets are those of the MP3 the file was made from: the stored
// stream's less the 26 header bytes.
#include "zephdec.h"

#include <gst/base/gstadapter.h>
#include <gst/base/gsttypefindhelper.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clear_stream.h"
#include "element_keys.h"
#include "error.h"
#include "file_header.h"
#include "support/secure_wipe.h"

GST_DEBUG_CATEGORY_STATIC(zeph_dec_debug);
#define GST_CAT_DEFAULT zeph_dec_debug

namespace {

using zeph::host::ClearStream;
using zeph::host::FileHeader;
using zeph::host::kFileHeaderSize;

constexpr guint kPushBlock = 64 * 1024;      // what the task pushes at a time
// Applied before the buffer is allocated, so the size a caller asks for cannot make one pull
// allocate more than 1 MiB.
constexpr guint kMaxRange = 1024 * 1024;     // the most one pull hands out
constexpr gsize kTypeFindBytes = 64 * 1024;  // the clear start typefinding sees (pushing)

// PROP_0 only takes up the value 0, which GObject does not accept as a property id.
enum { PROP_0, PROP_KEK_FILE, PROP_WRAPPED_KEY_FILE };

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-zeph"));
// The clear stream is the MPEG audio stream as it was; with its tags at the
// start or end it is what GStreamer's own typefinding calls such a file,
// so that the tag demuxers take the tags to the player as for the MP3.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 1; application/x-id3; application/x-apetag"));

// The element's state beside GObject's.
struct State {
    // Not recursive: ClearRange, OpenHeader, Chain and the function Collector returns expect the
    // caller to hold it and do not take it themselves. PushOut and EndOfStream take it, so they
    // must be called without it.
    std::mutex lock;  // the stream, from getrange, the task and the chain
    std::string kekFile, wrappedKeyFile;
    FileHeader head;
    std::unique_ptr<ClearStream> clear;
    bool pulling = false;   // the sink pad pulls
    // Stays -1 until StartPulling has opened the header and knows the size. A stored file of 10026
    // bytes gives 10000.
    int64_t bodySize = -1;  // pulling: stored bytes behind the header
    // Pushing (chain):
    GstAdapter* adapter = nullptr;  // the header as it comes, and the first clear bytes
    // Used when pulling too: there it keeps a stream failure from being posted again for each
    // further range that fails.
    bool failed = false;
    bool warned = false;       // decode's warning at the end is out
    bool started = false;      // stream-start, caps and segment are out
    // Its sign is what the code tests: below 0, Chain is still collecting the header; from 0 on,
    // buffers go to the stream.
    int64_t bodyAt = -1;       // body offset of the next stored byte, -1 before the header
    // Set with seekRestart when a seek goes upstream and cleared when the segment that answers it
    // arrives. Both are -1 while no seek is waiting.
    int64_t seekTarget = -1;   // a byte seek sent upstream: its clear offset
    int64_t seekRestart = -1;  //   and the restart point it went to
    int64_t segmentStart = 0;  // clear offset the next segment starts at
    // True at first, so that a segment goes out before the first clear buffer, and true again
    // after each byte seek.
    bool segmentPending = true;
    std::vector<GstBuffer*> out;  // clear bytes to push after a feed
    // The task (pulling, pushing downstream):
    int64_t taskOffset = 0;
    // Makes PushLoop send a segment starting at taskOffset before its next buffer. True at the
    // start and after each seek, as both move the offset.
    bool taskSegment = true;
    gboolean taskDiscont = TRUE;
};

}  // namespace

// GObject allocates this zeroed and runs no C++ constructor in it, so the C++ members live in a
// State that zeph_dec_init creates and finalize deletes.
struct _ZephDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    State* st;
};

// Defines zeph_dec_get_type and zeph_dec_parent_class, through which finalize and change_state
// reach GstElement's own versions.
G_DEFINE_TYPE(ZephDec, zeph_dec, GST_TYPE_ELEMENT)

namespace {

// Whether upstream is a local file: its URI says file://.
bool UpstreamIsLocal(ZephDec* self)
{
    // The answer decides which keys may be tried: for a stream that is not local, OpenWithKeys
    // uses the two properties alone. An upstream that does not answer, or gives no URI, counts as
    // not local.
    GstQuery* q = gst_query_new_uri();
    bool local = false;
    if (gst_pad_peer_query(self->sinkpad, q)) {
        gchar* uri = nullptr;
        gst_query_parse_uri(q, &uri);
        local = uri != nullptr && g_ascii_strncasecmp(uri, "file:", 5) == 0;
        g_free(uri);
    }
    gst_query_unref(q);
    return local;
}

// Opens the header with the keys there are; false (error posted) when none does.
bool OpenHeader(ZephDec* self, const FileHeader& head)
{
    // Called with the lock held, from StartPulling and Chain. `st.head` and `st.clear` are set
    // together and only on success, so a null `st.clear` means that no header has been opened.
    State& st = *self->st;
    zeph::gst::KeySettings settings{st.kekFile, st.wrappedKeyFile, UpstreamIsLocal(self)};
    zeph::host::Wiped<zeph::CipherState> content;
    zeph::gst::KeyOutcome outcome;
    try {
        // Throws for a header that is refused outright, which is posted as a wrong type. Key
        // trouble comes back in the outcome and is posted as a decryption error.
        outcome = zeph::gst::OpenWithKeys(head, settings, content.value);
    } catch (const zeph::host::Error& e) {
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", e.what()), (nullptr));
        return false;
    }
    // Posted before the result is looked at, so the user hears of a refused or malformed key even
    // when another one opens the stream.
    for (const std::string& w : outcome.warnings)
        GST_ELEMENT_WARNING(self, RESOURCE, OPEN_READ, ("%s", w.c_str()), (nullptr));
    if (!outcome.opened) {
        if (outcome.noKey)
            GST_ELEMENT_ERROR(self, STREAM, DECRYPT_NOKEY, ("%s", outcome.error.c_str()), (nullptr));
        else
            GST_ELEMENT_ERROR(self, STREAM, DECRYPT, ("%s", outcome.error.c_str()), (nullptr));
        return false;
    }
    st.head = head;
    st.clear = std::make_unique<ClearStream>(head, content.value);
    return true;
}

// Puts the State back as it was before a stream, for the next one. The two property values stay,
// so a second play uses the same key files, and the adapter is emptied but kept. The caller holds
// the lock, except in finalize, where no other user is left.
void Close(State& st)
{
    // The ContentKey goes with the stream (wiped by it).
    st.clear.reset();
    st.head = FileHeader();
    if (st.adapter != nullptr) gst_adapter_clear(st.adapter);
    // Buffers in `out` are owned by it until PushOut swaps them away, so those not yet pushed are
    // released here.
    for (GstBuffer* b : st.out) gst_buffer_unref(b);
    st.out.clear();
    st.failed = false;
    st.warned = false;
    st.started = false;
    st.bodyAt = -1;
    st.seekTarget = st.seekRestart = -1;
    st.segmentStart = 0;
    st.segmentPending = true;
    st.bodySize = -1;
    st.taskOffset = 0;
    st.taskSegment = true;
    st.taskDiscont = TRUE;
}

// ---- Pulling ------------------------------------------------------------

// Stored bytes of the body from upstream.
size_t PullStored(ZephDec* self, int64_t offset, uint8_t* out, size_t size, GstFlowReturn& flow)
{
    // Called back from ClearStream::Read while ClearRange runs. `offset` counts from the start of
    // the body, so the header's 26 bytes are added: body offset 1000 is read at stored offset
    // 1026.
    GstBuffer* buf = nullptr;
    flow = gst_pad_pull_range(self->sinkpad, static_cast<guint64>(offset) + kFileHeaderSize,
                              static_cast<guint>(size), &buf);
    // The end of the upstream is reported to the stream as 0 bytes and not as a failure, so that
    // Read can finish with what it has.
    if (flow == GST_FLOW_EOS) {
        flow = GST_FLOW_OK;
        return 0;
    }
    // The exception only serves to leave Read. ClearRange drops its text and returns the value
    // left in `flow`, so that a flush or an upstream error reaches the caller unchanged.
    if (flow != GST_FLOW_OK) throw std::runtime_error("upstream");
    // Can be fewer than `size` when upstream gives a short buffer; the count tells Read how many
    // bytes are valid.
    const gsize n = gst_buffer_extract(buf, 0, out, size);
    gst_buffer_unref(buf);
    return n;
}

// Clear bytes [offset, offset + length) as a buffer.
GstFlowReturn ClearRange(ZephDec* self, guint64 offset, guint length, GstBuffer** buffer)
{
    // Shared by a pulling downstream, the task and typefinding. The caller holds the lock, since
    // Read works on the one ClearStream. `*buffer` is set only when GST_FLOW_OK is returned, and
    // the caller then owns it.
    State& st = *self->st;
    // No stream means that the element is closed or not yet opened. FLUSHING makes PushLoop pause
    // without posting an error.
    if (!st.clear) return GST_FLOW_FLUSHING;
    length = std::min(length, kMaxRange);
    if (st.bodySize >= 0 && offset >= static_cast<guint64>(st.bodySize)) return GST_FLOW_EOS;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, length, nullptr);
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    GstFlowReturn flow = GST_FLOW_OK;
    size_t got = 0;
    std::string failure;
    try {
        got = st.clear->Read(
            static_cast<int64_t>(offset), map.data, length,
            [&](int64_t at, uint8_t* p, size_t n) { return PullStored(self, at, p, n, flow); });
    } catch (const zeph::host::StreamError& e) {
        failure = e.what();
    } catch (const std::runtime_error&) {
        // upstream's flow, in `flow`
    }
    gst_buffer_unmap(out, &map);
    // Looked at before `failure`: when the pull itself failed, upstream's result is what the
    // caller must see.
    if (flow != GST_FLOW_OK) {
        gst_buffer_unref(out);
        return flow;
    }
    if (!failure.empty()) {
        gst_buffer_unref(out);
        // Each range asked for after a failure can fail again, so the message is posted the first
        // time and GST_FLOW_ERROR returned each time.
        if (!st.failed) GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", failure.c_str()), (nullptr));
        st.failed = true;
        return GST_FLOW_ERROR;
    }
    if (!st.warned && !st.clear->EndWarning().empty()) {
        // Said once, as decode says it at its end.
        st.warned = true;
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("%s", st.clear->EndWarning().c_str()), (nullptr));
    }
    // Nothing clear is left at this offset. An empty buffer would make a reader ask again without
    // moving on.
    if (got == 0) {
        gst_buffer_unref(out);
        return GST_FLOW_EOS;
    }
    // The buffer was allocated for the full request; near the end of the stream Read can give
    // less, and the size must say what is valid.
    gst_buffer_set_size(out, got);
    GST_BUFFER_OFFSET(out) = offset;
    GST_BUFFER_OFFSET_END(out) = offset + got;
    *buffer = out;
    return GST_FLOW_OK;
}

// Entry for a downstream that pulls. It may ask from another thread than the one that activates or
// closes the element, hence the lock.
GstFlowReturn src_getrange(GstPad*, GstObject* parent, guint64 offset, guint length, GstBuffer** buffer)
{
    ZephDec* self = ZEPH_DEC(parent);
    const std::lock_guard<std::mutex> lock(self->st->lock);
    return ClearRange(self, offset, length, buffer);
}

// Used by typefinding inside StartPulling, which already holds the lock. Taking it here, as
// src_getrange does, would deadlock.
GstFlowReturn typefind_getrange(GstObject* obj, GstObject* parent, guint64 offset, guint length,
                                GstBuffer** buffer)
{
    (void)parent;
    return ClearRange(ZEPH_DEC(obj), offset, length, buffer);
}

// The src pad's caps: what typefinding makes of the clear stream.
GstCaps* ClearCaps(ZephDec* self, const uint8_t* data, gsize size)
{
    // Two ways in: with null `data` (pulling) typefinding reads ranges itself and needs the lock
    // held and bodySize known; with `data` (pushing) it sees just those bytes. The caller owns the
    // caps returned and must unref them.
    GstCaps* caps = nullptr;
    if (data == nullptr)
        caps = gst_type_find_helper_get_range(GST_OBJECT(self), nullptr, typefind_getrange,
                                              static_cast<guint64>(self->st->bodySize), "mp3", nullptr);
    else if (size > 0)
        caps = gst_type_find_helper_for_data(GST_OBJECT(self), data, size, nullptr);
    // Caps that the src pad's template does not allow are dropped for the plain MPEG audio caps
    // below, which also serve when typefinding recognises nothing or gets no bytes.
    if (caps != nullptr) {
        GstCaps* allowed = gst_static_pad_template_get_caps(&src_template);
        const bool fits = gst_caps_can_intersect(caps, allowed);
        gst_caps_unref(allowed);
        if (fits) return caps;
        gst_caps_unref(caps);
    }
    return gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, nullptr);
}

// GStreamer wants stream-start, caps and segment in that order before the first buffer. This sends
// the first two, and PushLoop or PushOut sends the segment. `caps` stays the caller's.
void PushStartEvents(ZephDec* self, GstCaps* caps)
{
    gchar* id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), nullptr);
    // Upstream's stream id is passed on when there is one. The id made above serves only when the
    // sink pad has seen no stream-start event.
    GstEvent* start = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_STREAM_START, 0);
    if (start != nullptr) {
        const gchar* upstream = nullptr;
        gst_event_parse_stream_start(start, &upstream);
        if (upstream != nullptr) {
            g_free(id);
            id = g_strdup(upstream);
        }
        gst_event_unref(start);
    }
    gst_pad_push_event(self->srcpad, gst_event_new_stream_start(id));
    g_free(id);
    gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
}

// Reads and opens the header when the sink pad starts pulling.
bool StartPulling(ZephDec* self)
{
    // The steps depend on each other: the header gives the key and the stream, the size gives
    // bodySize, and typefinding needs both before the start events can be sent. False makes the
    // activation of the sink pad fail.
    State& st = *self->st;
    const std::lock_guard<std::mutex> lock(st.lock);
    Close(st);
    st.pulling = true;
    GstQuery* q = gst_query_new_duration(GST_FORMAT_BYTES);
    gint64 size = -1;
    if (gst_pad_peer_query(self->sinkpad, q)) gst_query_parse_duration(q, nullptr, &size);
    gst_query_unref(q);
    GstBuffer* buf = nullptr;
    FileHeader head;
    const GstFlowReturn flow = gst_pad_pull_range(self->sinkpad, 0, kFileHeaderSize, &buf);
    if (flow == GST_FLOW_OK) {
        // A file shorter than the header gives a smaller `got`, and the header check in OpenHeader
        // sees that number. At the end of stream with no buffer, `got` stays 0 and the file is
        // reported as empty below.
        head.got = gst_buffer_extract(buf, 0, head.bytes.data(), kFileHeaderSize);
        gst_buffer_unref(buf);
    } else if (flow != GST_FLOW_EOS) {
        // Upstream's own failure or a flush, for which no message is posted here.
        return false;
    }
    if (head.got == 0) {
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("empty file"), (nullptr));
        return false;
    }
    if (!OpenHeader(self, head)) return false;
    // The body is what lies behind the header: a size of 26 gives an empty body of 0, while a
    // smaller or unknown size gives -1.
    st.bodySize =
        size >= static_cast<gint64>(kFileHeaderSize) ? size - static_cast<gint64>(kFileHeaderSize) : -1;
    // ClearCaps passes bodySize on as an unsigned size, where -1 would turn into a huge one, so a
    // stream of unknown size is refused first.
    if (st.bodySize < 0) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("the size of the stream is not known"), (nullptr));
        return false;
    }
    GstCaps* caps = ClearCaps(self, nullptr, 0);
    PushStartEvents(self, caps);
    gst_caps_unref(caps);
    return true;
}

// The task when pulling from upstream and pushing downstream.
void PushLoop(ZephDec* self)
{
    // One round of the src pad's task: a segment if one is due, then one block. With a body of
    // 100000 bytes the rounds push 65536 and 34464 bytes, and the third, at offset 100000, gets
    // EOS and pauses the task.
    State& st = *self->st;
    GstBuffer* buf = nullptr;
    GstFlowReturn flow;
    {
        const std::lock_guard<std::mutex> lock(st.lock);
        if (st.taskSegment) {
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_BYTES);
            // Start, position and time are all the clear offset, so after a seek to 5000
            // downstream knows that the next buffer belongs at 5000.
            segment.start = segment.position = segment.time = static_cast<guint64>(st.taskOffset);
            if (st.bodySize >= 0) segment.duration = static_cast<guint64>(st.bodySize);
            gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
            st.taskSegment = false;
        }
        flow = ClearRange(self, static_cast<guint64>(st.taskOffset), kPushBlock, &buf);
        if (flow == GST_FLOW_OK) {
            // Moves on by what was read, not by kPushBlock, as a block can be shorter. It is done
            // under the lock together with the read, so a seek cannot change the offset between
            // the two.
            st.taskOffset += static_cast<int64_t>(gst_buffer_get_size(buf));
            if (st.taskDiscont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
            st.taskDiscont = FALSE;
        }
    }
    // Outside the lock, because a push can block on a full queue while other threads need the
    // State. gst_pad_push takes over the buffer whatever it returns.
    if (flow == GST_FLOW_OK) flow = gst_pad_push(self->srcpad, buf);
    if (flow == GST_FLOW_OK) return;
    // Paused and not stopped, so that a later seek can start the task again through StartTask.
    // FLUSHING takes neither branch below: a seek or a shutdown is under way, and an EOS would be
    // wrong then.
    gst_pad_pause_task(self->srcpad);
    if (flow == GST_FLOW_EOS) {
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
    } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
        // GST_FLOW_ERROR means that the element where it arose has posted its message already, so
        // only the other failures get one here.
        if (flow != GST_FLOW_ERROR) GST_ELEMENT_FLOW_ERROR(self, flow);
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
    }
}

// Used when either pad is activated and after a seek. The task runs PushLoop again and again, with
// the src pad's stream lock held, until it is paused or stopped.
bool StartTask(ZephDec* self)
{
    return gst_pad_start_task(self->srcpad, reinterpret_cast<GstTaskFunction>(PushLoop), self, nullptr);
}

// ---- Pushing ------------------------------------------------------------

// Pushes what the walk gave, outside the lock: a downstream that blocks
// (a full queue) must not hold up a seek, which takes the lock.
GstFlowReturn PushOut(ZephDec* self)
{
    State& st = *self->st;
    std::vector<GstBuffer*> out;
    bool start = false, segment = false;
    int64_t segmentStart = 0;
    {
        const std::lock_guard<std::mutex> lock(st.lock);
        // Taking the whole list under the lock makes this call the owner of its buffers: each is
        // either pushed or released below.
        out.swap(st.out);
        // Before `started` and `segmentPending` are touched, so a feed that gave no clear bytes
        // leaves the start events and the segment due for the next one.
        if (out.empty()) return GST_FLOW_OK;
        start = !st.started;
        st.started = true;
        segment = st.segmentPending;
        st.segmentPending = false;
        segmentStart = st.segmentStart;
    }
    if (start) {
        // Typefinding on the clear stream's start.
        GstAdapter* a = gst_adapter_new();
        // The adapter takes over a reference, so each buffer gets an extra one here; the original
        // is still needed for the push below.
        for (GstBuffer* b : out) gst_adapter_push(a, gst_buffer_ref(b));
        // Whatever the first feed gave, up to 64 KiB. With 10000 clear bytes, typefinding sees
        // 10000 and does not wait for more.
        const gsize n = std::min<gsize>(gst_adapter_available(a), kTypeFindBytes);
        GstBuffer* head = gst_adapter_take_buffer(a, n);
        g_object_unref(a);
        GstMapInfo map;
        gst_buffer_map(head, &map, GST_MAP_READ);
        GstCaps* caps = ClearCaps(self, map.data, map.size);
        gst_buffer_unmap(head, &map);
        gst_buffer_unref(head);
        PushStartEvents(self, caps);
        gst_caps_unref(caps);
    }
    if (segment) {
        GstSegment seg;
        gst_segment_init(&seg, GST_FORMAT_BYTES);
        // Taken from segmentStart, which after a seek is the clear offset downstream asked for and
        // not the restart point before it.
        seg.start = seg.position = seg.time = static_cast<guint64>(segmentStart);
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&seg));
    }
    GstFlowReturn flow = GST_FLOW_OK;
    // After the first failure the remaining buffers are released unpushed, and that first result
    // is returned to upstream.
    for (GstBuffer* b : out) {
        if (flow == GST_FLOW_OK)
            flow = gst_pad_push(self->srcpad, b);
        else
            gst_buffer_unref(b);
    }
    return flow;
}

// Gives the stream a function that queues clear bytes in `st.out`, with their clear offsets, for
// PushOut. It must run with the lock held, as in Chain and EndOfStream.
ClearStream::Push Collector(ZephDec* self)
{
    return [self](int64_t offset, const uint8_t* p, size_t n) {
        // Copies the bytes, since the buffer outlives the call that hands them over.
        GstBuffer* b = gst_buffer_new_memdup(p, n);
        GST_BUFFER_OFFSET(b) = static_cast<guint64>(offset);
        GST_BUFFER_OFFSET_END(b) = static_cast<guint64>(offset) + n;
        self->st->out.push_back(b);
    };
}

// Takes ownership of `buffer` on every path. First it collects the 26 header bytes, however
// upstream splits them, then feeds the rest to the stream. It pushes nothing itself: the clear
// bytes wait in `st.out` for PushOut.
GstFlowReturn Chain(ZephDec* self, GstBuffer* buffer)
{
    State& st = *self->st;
    if (st.failed) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    if (st.bodyAt < 0) {
        gst_adapter_push(st.adapter, buffer);
        // Not enough for a header yet. A first buffer of 10 bytes waits in the adapter until 16
        // more have come.
        if (gst_adapter_available(st.adapter) < kFileHeaderSize) return GST_FLOW_OK;
        FileHeader head;
        gst_adapter_copy(st.adapter, head.bytes.data(), 0, kFileHeaderSize);
        head.got = kFileHeaderSize;
        gst_adapter_flush(st.adapter, kFileHeaderSize);
        if (!OpenHeader(self, head)) {
            // From here on each further buffer is released and answered with GST_FLOW_ERROR, so
            // the keys are not tried again on later data.
            st.failed = true;
            return GST_FLOW_ERROR;
        }
        st.bodyAt = 0;
        const gsize rest = gst_adapter_available(st.adapter);
        if (rest == 0) return GST_FLOW_OK;
        // Body bytes that came along with the header. A first buffer of 4096 bytes leaves 4070,
        // which are fed now as if they had come alone.
        buffer = gst_adapter_take_buffer(st.adapter, rest);
    }
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const ClearStream::Push push = Collector(self);
    st.clear->Feed(map.data, map.size, push);
    st.bodyAt += static_cast<int64_t>(map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

// Deciphers under the lock, then pushes without it. PushOut runs after a failed Chain as well, and
// Chain's failure takes precedence over the result of the push.
GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    ZephDec* self = ZEPH_DEC(parent);
    GstFlowReturn flow;
    {
        const std::lock_guard<std::mutex> lock(self->st->lock);
        flow = Chain(self, buffer);
    }
    const GstFlowReturn pushed = PushOut(self);
    return flow != GST_FLOW_OK ? flow : pushed;
}

// The end of the stored stream, pushing: the rest, then decode's failure
// or warning.
void EndOfStream(ZephDec* self)
{
    State& st = *self->st;
    std::string failure, warning;
    {
        const std::lock_guard<std::mutex> lock(st.lock);
        // The failure has been posted already, so the end of the stream adds no second message.
        if (st.failed) return;
        // The stream ended before a full header came. What there is goes through the header check
        // for its message; with no bytes at all the message is "empty file".
        if (!st.clear) {
            st.failed = true;
            const gsize got = st.bodyAt < 0 ? gst_adapter_available(st.adapter) : 0;
            FileHeader head;
            head.got = std::min<gsize>(got, kFileHeaderSize);
            if (head.got > 0) gst_adapter_copy(st.adapter, head.bytes.data(), 0, head.got);
            try {
                if (head.got == 0) throw zeph::host::StreamError("empty file");
                zeph::host::CheckFileHeader(head);
            } catch (const zeph::host::Error& e) {
                GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", e.what()), (nullptr));
            }
            return;
        }
        try {
            // Can give last clear bytes through the Collector and can also throw. What was queued
            // is pushed below either way, before the failure is posted.
            st.clear->Finish(Collector(self));
        } catch (const zeph::host::StreamError& e) {
            failure = e.what();
            st.failed = true;
        }
        warning = st.clear->EndWarning();
    }
    PushOut(self);
    if (!failure.empty())
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", failure.c_str()), (nullptr));
    else if (!warning.empty())
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("%s", warning.c_str()), (nullptr));
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    ZephDec* self = ZEPH_DEC(parent);
    State& st = *self->st;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_CAPS:
            // The src pad's caps come from the clear stream.
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_STREAM_START:
            // Sent with the caps, once they are known.
            gst_event_unref(event);
            return TRUE;
        // Upstream's segments count stored bytes and are not passed on. PushOut makes its own in
        // clear offsets.
        case GST_EVENT_SEGMENT: {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const std::lock_guard<std::mutex> lock(st.lock);
            // Only the segment that answers our seek restarts the walk. Say clear offset 5000 has
            // its restart point at 4800: the seek went to 4826, so a segment starting at 4826
            // matches, and bodyAt becomes 4800 and segmentStart 5000.
            if (segment->format == GST_FORMAT_BYTES && st.clear && st.seekRestart >= 0 &&
                segment->start == static_cast<guint64>(st.seekRestart) + kFileHeaderSize) {
                // The seek sent upstream: the walk restarts there, and what
                // lies before the target is not pushed.
                st.clear->Restart(st.seekRestart, st.seekTarget);
                st.bodyAt = st.seekRestart;
                st.segmentStart = st.seekTarget;
                st.segmentPending = true;
                st.seekRestart = st.seekTarget = -1;
            }
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_EOS:
            // Must come before the event is passed on: it pushes the last clear bytes, and nothing
            // may follow an EOS.
            EndOfStream(self);
            return gst_pad_push_event(self->srcpad, event);
        case GST_EVENT_FLUSH_STOP: {
            const std::lock_guard<std::mutex> lock(st.lock);
            // Clear bytes from before the flush must not reach downstream after it. The seek marks
            // are left alone, as the segment that answers the seek comes after this event. The
            // event itself then goes on downstream by default.
            for (GstBuffer* b : st.out) gst_buffer_unref(b);
            st.out.clear();
            break;
        }
        default:
            break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// ---- The src pad's events and queries -----------------------------------

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    ZephDec* self = ZEPH_DEC(parent);
    State& st = *self->st;
    // Other events take GStreamer's default way. A seek is dealt with by mode: refused when
    // downstream pulls, handled by the task when only the sink pad pulls, and sent upstream when
    // pushing.
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return gst_pad_event_default(pad, parent, event);
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType startType, stopType;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
    // Time seeks are the parser's to turn into byte seeks; only forward
    // byte seeks from the start are ours.
    if (format != GST_FORMAT_BYTES || rate <= 0.0 || startType != GST_SEEK_TYPE_SET || start < 0) {
        gst_event_unref(event);
        return FALSE;
    }
    if (GST_PAD_MODE(self->srcpad) == GST_PAD_MODE_PULL) {
        // Downstream pulls: it reads where it will.
        gst_event_unref(event);
        return FALSE;
    }
    if (GST_PAD_MODE(self->sinkpad) == GST_PAD_MODE_PULL) {
        // Our own task pushes: restart it at the offset.
        const bool flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
        // Unblocks a push that waits downstream, so that the task's round can end. Without it, the
        // stream lock below might not be had for a long time.
        if (flush) gst_pad_push_event(self->srcpad, gst_event_new_flush_start());
        gst_pad_pause_task(self->srcpad);
        // PushLoop runs under this lock, so holding it until the task is started again means that
        // no round sees a half-made seek.
        GST_PAD_STREAM_LOCK(self->srcpad);
        if (flush) gst_pad_push_event(self->srcpad, gst_event_new_flush_stop(TRUE));
        {
            const std::lock_guard<std::mutex> lock(st.lock);
            // Not checked against the body's size: an offset at or past the end makes ClearRange
            // return EOS in the next round.
            st.taskOffset = start;
            st.taskSegment = true;
            st.taskDiscont = TRUE;
        }
        StartTask(self);
        GST_PAD_STREAM_UNLOCK(self->srcpad);
        gst_event_unref(event);
        return TRUE;
    }
    int64_t restart;
    {
        const std::lock_guard<std::mutex> lock(st.lock);
        // Before the header is opened there is no stream to give a restart point, so the seek is
        // refused.
        if (!st.clear) {
            gst_event_unref(event);
            return FALSE;
        }
        restart = st.clear->RestartFor(start);
        // Both marks are set before the seek is pushed, because the segment that answers it can
        // arrive on another thread before the push returns.
        st.seekTarget = start;
        st.seekRestart = restart;
    }
    GstEvent* up = gst_event_new_seek(rate, GST_FORMAT_BYTES, flags, GST_SEEK_TYPE_SET,
                                      restart + static_cast<gint64>(kFileHeaderSize), GST_SEEK_TYPE_NONE, -1);
    // Keeps the sequence number, by which an application can match later events and messages to
    // its seek.
    gst_event_set_seqnum(up, gst_event_get_seqnum(event));
    gst_event_unref(event);
    return gst_pad_push_event(self->sinkpad, up);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    ZephDec* self = ZEPH_DEC(parent);
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_SCHEDULING: {
            // Pull mode is offered only when upstream allows it with seeking, as each clear range
            // is read from upstream on demand. Push mode is offered in both cases.
            GstQuery* up = gst_query_new_scheduling();
            const bool asked = gst_pad_peer_query(self->sinkpad, up);
            const bool pull = asked && gst_query_has_scheduling_mode_with_flags(up, GST_PAD_MODE_PULL,
                                                                                GST_SCHEDULING_FLAG_SEEKABLE);
            gst_query_unref(up);
            gst_query_set_scheduling(
                query, pull ? GST_SCHEDULING_FLAG_SEEKABLE : GST_SCHEDULING_FLAG_SEQUENTIAL, 1, -1, 0);
            if (pull) gst_query_add_scheduling_mode(query, GST_PAD_MODE_PULL);
            gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
            return TRUE;
        }
        case GST_QUERY_DURATION: {
            GstFormat format;
            gst_query_parse_duration(query, &format, nullptr);
            // Only the length in bytes is known here; a duration in time is for the parser
            // downstream to work out.
            if (format != GST_FORMAT_BYTES) return FALSE;
            gint64 size = -1;
            if (!gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size) ||
                size < static_cast<gint64>(kFileHeaderSize))
                return FALSE;
            // The header is not part of the clear stream: 1026 stored bytes are answered as 1000.
            gst_query_set_duration(query, GST_FORMAT_BYTES, size - static_cast<gint64>(kFileHeaderSize));
            return TRUE;
        }
        case GST_QUERY_SEEKING: {
            GstFormat format;
            gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
            if (format != GST_FORMAT_BYTES) return FALSE;
            // Seekable if upstream is, since a byte seek ends as one upstream or as pulls at
            // another offset. An end of -1 says that the size is not known.
            GstQuery* up = gst_query_new_seeking(GST_FORMAT_BYTES);
            gboolean seekable = FALSE;
            if (gst_pad_peer_query(self->sinkpad, up))
                gst_query_parse_seeking(up, nullptr, &seekable, nullptr, nullptr);
            gst_query_unref(up);
            gint64 size = -1;
            gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size);
            gst_query_set_seeking(query, GST_FORMAT_BYTES, seekable, 0,
                                  size >= static_cast<gint64>(kFileHeaderSize)
                                      ? size - static_cast<gint64>(kFileHeaderSize)
                                      : -1);
            return TRUE;
        }
        case GST_QUERY_POSITION:
        case GST_QUERY_CONVERT:
            // The stored stream's positions are not the clear stream's.
            return FALSE;
        default:
            return gst_pad_query_default(pad, parent, query);
    }
}

// ---- Activation ---------------------------------------------------------

gboolean sink_activate(GstPad* pad, GstObject*)
{
    // Asks for the same conditions as the scheduling query of the src pad, so both pads come to
    // the same choice. Anything short of seekable pulling falls back to push mode.
    GstQuery* q = gst_query_new_scheduling();
    bool pull = false;
    if (gst_pad_peer_query(pad, q))
        pull = gst_query_has_scheduling_mode_with_flags(q, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(q);
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean sink_activate_mode(GstPad*, GstObject* parent, GstPadMode mode, gboolean active)
{
    ZephDec* self = ZEPH_DEC(parent);
    State& st = *self->st;
    if (mode == GST_PAD_MODE_PULL) {
        if (!active) {
            // Before the lock is taken: stopping waits for the running PushLoop, which needs that
            // lock to finish its round.
            gst_pad_stop_task(self->srcpad);
            const std::lock_guard<std::mutex> lock(st.lock);
            Close(st);
            return TRUE;
        }
        if (!StartPulling(self)) return FALSE;
        // A downstream that does not pull: our task pushes to it.
        if (GST_PAD_MODE(self->srcpad) == GST_PAD_MODE_PUSH) return StartTask(self);
        return TRUE;
    }
    // Push mode needs no preparation, as Chain opens the header when it comes. Closing on
    // activation and on deactivation alike gives each run a fresh State.
    const std::lock_guard<std::mutex> lock(st.lock);
    Close(st);
    st.pulling = false;
    return TRUE;
}

gboolean src_activate_mode(GstPad*, GstObject* parent, GstPadMode mode, gboolean active)
{
    ZephDec* self = ZEPH_DEC(parent);
    if (mode == GST_PAD_MODE_PULL) {
        // The task and a pulling downstream must not both read the stream. Activating the sink pad
        // for pulling then leads to sink_activate_mode, and so to StartPulling.
        gst_pad_stop_task(self->srcpad);
        return gst_pad_activate_mode(self->sinkpad, GST_PAD_MODE_PULL, active);
    }
    if (!active) return gst_pad_stop_task(self->srcpad);
    // For a src pad activated after the sink pad already pulls. In the other order
    // sink_activate_mode starts the task, and when upstream pushes no task is needed.
    if (GST_PAD_MODE(self->sinkpad) == GST_PAD_MODE_PULL) return StartTask(self);
    return TRUE;
}

// ---- GObject ------------------------------------------------------------

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    ZephDec* self = ZEPH_DEC(object);
    // OpenHeader reads these strings under the same lock when a header is opened, so a value set
    // after that counts for the next stream.
    const std::lock_guard<std::mutex> lock(self->st->lock);
    const gchar* s = g_value_get_string(value);
    switch (id) {
        case PROP_KEK_FILE:
            self->st->kekFile = s != nullptr ? s : "";
            break;
        case PROP_WRAPPED_KEY_FILE:
            self->st->wrappedKeyFile = s != nullptr ? s : "";
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    ZephDec* self = ZEPH_DEC(object);
    const std::lock_guard<std::mutex> lock(self->st->lock);
    switch (id) {
        case PROP_KEK_FILE:
            g_value_set_string(value, self->st->kekFile.c_str());
            break;
        case PROP_WRAPPED_KEY_FILE:
            g_value_set_string(value, self->st->wrappedKeyFile.c_str());
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void finalize(GObject* object)
{
    ZephDec* self = ZEPH_DEC(object);
    // Before the adapter is released, because Close empties it. The parent's finalize comes last,
    // as it frees what the element itself is built on.
    Close(*self->st);
    g_object_unref(self->st->adapter);
    delete self->st;
    G_OBJECT_CLASS(zeph_dec_parent_class)->finalize(object);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition)
{
    ZephDec* self = ZEPH_DEC(element);
    // The parent goes first: on the way from PAUSED to READY it deactivates the pads, which ends
    // the streaming before the State is closed.
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(zeph_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // Stopped: no key stays behind.
        const std::lock_guard<std::mutex> lock(self->st->lock);
        Close(*self->st);
    }
    return ret;
}

}  // namespace

static void zeph_dec_class_init(ZephDecClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    object->set_property = set_property;
    object->get_property = get_property;
    object->finalize = finalize;
    element->change_state = change_state;
    // MUTABLE_READY tells applications to set the key files in READY or below, before a header is
    // opened with them.
    const auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        object, PROP_KEK_FILE,
        g_param_spec_string(
            "kek-file", "KEK file",
            "A file whose first line is the key-encryption key (10 hex digits) of version-2 files", nullptr,
            flags));
    g_object_class_install_property(
        object, PROP_WRAPPED_KEY_FILE,
        g_param_spec_string(
            "wrapped-key-file", "WrappedKeyBlock file",
            "A file whose first line is the WrappedKeyBlock (32 hex digits) of version-3 files", nullptr,
            flags));
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "Zeph file decoder", "Codec/Demuxer/Decryptor/Audio",
                                          "Gives back the MPEG audio stream a Zeph file was made from",
                                          "The Zeph authors");
    // Must run before the category is used for logging; class_init runs once, before the first
    // element is made.
    GST_DEBUG_CATEGORY_INIT(zeph_dec_debug, "zephdec", 0, "Zeph file decoder");
}

static void zeph_dec_init(ZephDec* self)
{
    // The adapter is made here once and kept for the element's life, so Chain and EndOfStream can
    // use it without a null check.
    self->st = new State();
    self->st->adapter = gst_adapter_new();
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, sink_activate);
    gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    // Has no activate function of its own, so it starts in GStreamer's default push mode until a
    // downstream activates it for pulling.
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
    gst_pad_set_getrange_function(self->srcpad, src_getrange);
    gst_pad_set_event_function(self->srcpad, src_event);
    gst_pad_set_query_function(self->srcpad, src_query);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

// Takes ownership of `buffer` and runs the whole of sink_chain, the lock and the push included,
// without an upstream pad.
GstFlowReturn zeph_dec_chain_for_tests(ZephDec* self, GstBuffer* buffer)
{
    return sink_chain(self->sinkpad, GST_OBJECT(self), buffer);
}
