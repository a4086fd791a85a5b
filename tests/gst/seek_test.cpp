// SPDX-License-Identifier: BSD-2-Clause
// Seeking in a Zeph file against seeking in the MP3 it was made from, with
// the same pipelines on both sides:
//   decoded: filesrc [! queue] ! decodebin ! audioconvert ! appsink, time
//            seeks (FLUSH | ACCURATE) forwards and back; decodebin must pick
//            mpegaudioparse and mpg123audiodec on both sides; the PCM after
//            each seek, the durations and the tags must be the same.
//   bytes:   filesrc [! queue] [! zephdec] ! appsink, byte seeks; the bytes
//            after each seek must be the same.
// With a queue upstream is pushed (the parser seeks by bytes upstream);
// without, it is pulled.
//
// zeph_gst_seek_test decoded|bytes pull|push FILE.zeph FILE.mp3
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Run {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    std::string failure;
    std::vector<std::string> tags;
};

std::string TagsAsText(const GstTagList* list)
{
    std::string s;
    for (gint i = 0; i < gst_tag_list_n_tags(list); ++i) {
        const gchar* name = gst_tag_list_nth_tag_name(list, i);
        for (guint k = 0; k < gst_tag_list_get_tag_size(list, name); ++k) {
            gchar* value = gst_value_serialize(gst_tag_list_get_value_index(list, name, k));
            s += std::string(name) + "=" + (value != nullptr ? value : "?") + ";";
            g_free(value);
        }
    }
    return s;
}

// Waits for the pipeline to settle (or fail); collects the tags on the way.
bool Settle(Run& run)
{
    GstBus* bus = gst_element_get_bus(run.pipeline);
    bool ok = false;
    for (;;) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_TAG));
        if (m == nullptr) {
            run.failure = "no preroll in 20 s";
            break;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_TAG) {
            GstTagList* list = nullptr;
            gst_message_parse_tag(m, &list);
            run.tags.push_back(TagsAsText(list));
            gst_tag_list_unref(list);
            gst_message_unref(m);
            continue;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            run.failure = e->message;
            g_error_free(e);
        } else {
            ok = true;
        }
        gst_message_unref(m);
        break;
    }
    gst_object_unref(bus);
    return ok;
}

bool Start(Run& run, const std::string& description)
{
    GError* e = nullptr;
    run.pipeline = gst_parse_launch(description.c_str(), &e);
    if (run.pipeline == nullptr) {
        run.failure = e != nullptr ? e->message : "no pipeline";
        return false;
    }
    run.sink = gst_bin_get_by_name(GST_BIN(run.pipeline), "sink");
    gst_element_set_state(run.pipeline, GST_STATE_PAUSED);
    if (!Settle(run)) return false;
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    return true;
}

void Stop(Run& run)
{
    if (run.pipeline == nullptr) return;
    gst_element_set_state(run.pipeline, GST_STATE_NULL);
    if (run.sink != nullptr) gst_object_unref(run.sink);
    gst_object_unref(run.pipeline);
    run.pipeline = run.sink = nullptr;
}

// Up to `want` bytes from the sink, and the first buffer's position.
std::string Take(Run& run, size_t want, bool times)
{
    std::string got;
    guint64 first = GST_CLOCK_TIME_NONE, firstOffset = GST_BUFFER_OFFSET_NONE;
    while (got.size() < want) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(run.sink), 20 * GST_SECOND);
        if (sample == nullptr) break;  // the end
        GstBuffer* b = gst_sample_get_buffer(sample);
        if (got.empty()) {
            // A byte stream's times are not the stream's: only offsets count.
            first = times ? GST_BUFFER_PTS(b) : GST_CLOCK_TIME_NONE;
            firstOffset = GST_BUFFER_OFFSET(b);
        }
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        got.append(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(b, &map);
        gst_sample_unref(sample);
    }
    char head[96];
    std::snprintf(head, sizeof head, "pts %" G_GUINT64_FORMAT " offset %" G_GUINT64_FORMAT " bytes %zu|",
                  first, firstOffset, std::min(got.size(), want));
    return head + got.substr(0, want);
}

// The factories of the elements inside `bin`, recursively.
std::set<std::string> Factories(GstElement* bin)
{
    std::set<std::string> names;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement* e = GST_ELEMENT(g_value_get_object(&item));
        if (GstElementFactory* f = gst_element_get_factory(e); f != nullptr)
            names.insert(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
}

struct Outcome {
    std::string failure;
    gint64 duration = -1;
    std::vector<std::string> tags;
    std::vector<std::string> pieces;  // what follows each seek
    std::set<std::string> factories;
};

Outcome Session(const std::string& mode, bool push, const std::string& file, bool zeph)
{
    Outcome out;
    Run run;
    const std::string queue = push ? " ! queue" : "";
    std::string description = "filesrc location=\"" + file + "\"" + queue;
    const bool decoded = mode == "decoded";
    if (decoded)
        description +=
            " ! decodebin name=d ! audioconvert ! audio/x-raw,format=S16LE ! appsink name=sink "
            "sync=false max-buffers=16";
    else
        description +=
            std::string(zeph ? " ! zephdec" : "") + " ! appsink name=sink sync=false max-buffers=16";
    if (!Start(run, description)) {
        out.failure = run.failure;
        Stop(run);
        return out;
    }
    const GstFormat format = decoded ? GST_FORMAT_TIME : GST_FORMAT_BYTES;
    gst_element_query_duration(run.pipeline, format, &out.duration);
    if (decoded) {
        GstElement* d = gst_bin_get_by_name(GST_BIN(run.pipeline), "d");
        out.factories = Factories(d);
        gst_object_unref(d);
    }
    out.tags = run.tags;
    // Forwards and back, the start and near the end.
    const double where[] = {0.5, 0.12, 0.83, 0.31, 0.0, 0.66, 0.97, 0.2};
    const size_t want = decoded ? 32768 : 20000;
    out.pieces.push_back(Take(run, want, decoded));
    for (const double w : where) {
        const gint64 target =
            out.duration > 0 ? static_cast<gint64>(w * static_cast<double>(out.duration)) : 0;
        const auto flags =
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | (decoded ? GST_SEEK_FLAG_ACCURATE : 0));
        if (!gst_element_seek_simple(run.pipeline, format, flags, target)) {
            out.pieces.push_back("seek to " + std::to_string(target) + " refused");
            continue;
        }
        out.pieces.push_back(std::to_string(target) + ": " + Take(run, want, decoded));
    }
    Stop(run);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    // The same decoder on both sides, and one that gives the same samples
    // after a seek whatever was decoded before (avdec_mp3, of the same rank,
    // does not).
    if (GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), "mpg123audiodec");
        f != nullptr) {
        gst_plugin_feature_set_rank(f, GST_RANK_PRIMARY + 1);
        gst_object_unref(f);
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s decoded|bytes pull|push FILE.zeph FILE.mp3\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const bool push = std::strcmp(argv[2], "push") == 0;
    const Outcome z = Session(mode, push, argv[3], true);
    const Outcome m = Session(mode, push, argv[4], false);
    int bad = 0;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s (%s %s): %s\n", argv[3], mode.c_str(), argv[2], what.c_str());
        ++bad;
    };
    if (!z.failure.empty()) fail("the Zeph file: " + z.failure);
    if (!m.failure.empty()) fail("the MP3: " + m.failure);
    if (bad > 0) return 1;
    if (z.duration != m.duration)
        fail("durations differ: " + std::to_string(z.duration) + " and " + std::to_string(m.duration));
    if (z.duration <= 0) fail("no duration");
    if (mode == "decoded") {
        for (const char* needed : {"mpegaudioparse", "mpg123audiodec"})
            for (const auto* side : {&z, &m})
                if (side->factories.count(needed) == 0)
                    fail(std::string("decodebin did not pick ") + needed +
                         (side == &z ? " for the Zeph file" : " for the MP3"));
        if (z.tags != m.tags) {
            std::string both = "tags differ:\n";
            for (const std::string& t : z.tags) both += "  zeph " + t + "\n";
            for (const std::string& t : m.tags) both += "  mp3  " + t + "\n";
            fail(both);
        }
    }
    for (size_t i = 0; i < z.pieces.size() || i < m.pieces.size(); ++i) {
        const std::string a = i < z.pieces.size() ? z.pieces[i] : "(none)";
        const std::string b = i < m.pieces.size() ? m.pieces[i] : "(none)";
        if (a != b)
            fail("after seek " + std::to_string(i) + ": " + a.substr(0, a.find('|')) + " against " +
                 b.substr(0, b.find('|')) +
                 (a.substr(0, a.find('|')) == b.substr(0, b.find('|')) ? " (bytes differ)" : ""));
    }
    if (bad == 0)
        std::printf("%s: %zu seeks (%s, %s), the same as the MP3's\n", argv[3], z.pieces.size() - 1,
                    mode.c_str(), argv[2]);
    return bad == 0 ? 0 : 1;
}
