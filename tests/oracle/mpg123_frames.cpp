// SPDX-License-Identifier: BSD-2-Clause
#include "mpg123_frames.h"

#include <mpg123.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace oracle {
namespace {

struct HandleDeleter {
    void operator()(mpg123_handle* mh) const
    {
        mpg123_close(mh);
        mpg123_delete(mh);
    }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

[[noreturn]] void Fail(const std::string& what, mpg123_handle* mh, int err)
{
    const char* msg = mh != nullptr ? mpg123_strerror(mh) : mpg123_plain_strerror(err);
    throw std::runtime_error("oracle: " + what + ": " + (msg != nullptr ? msg : "unknown error"));
}

void Check(mpg123_handle* mh, int err, const char* what)
{
    if (err != MPG123_OK) Fail(what, mh, err);
}

int VersionCode(int v)
{
    switch (v) {
        case MPG123_1_0:
            return 10;
        case MPG123_2_0:
            return 20;
        case MPG123_2_5:
            return 25;
        default:
            return 0;
    }
}

}  // namespace

std::vector<Frame> ListFrames(const std::string& path, bool quiet)
{
    // mpg123_init() is a no-op since 1.27 but required by older releases.
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });

    int err = MPG123_OK;
    Handle mh(mpg123_new(nullptr, &err));
    if (!mh) Fail("mpg123_new", nullptr, err);

    // Treat the Xing/Info/LAME frame as ordinary MPEG data so it is listed.
    Check(mh.get(), mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_IGNORE_INFOFRAME, 0.),
          "MPG123_IGNORE_INFOFRAME");
    // ID3v2 only needs skipping, not parsing.
    Check(mh.get(), mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_SKIP_ID3V2, 0.), "MPG123_SKIP_ID3V2");
    if (quiet) {
        Check(mh.get(), mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.), "MPG123_QUIET");
    }
    // No limit on how far to search for sync (junk before or between frames).
    Check(mh.get(), mpg123_param(mh.get(), MPG123_RESYNC_LIMIT, -1, 0.), "MPG123_RESYNC_LIMIT");

    if (mpg123_open(mh.get(), path.c_str()) != MPG123_OK) Fail("open " + path, mh.get(), 0);

    std::vector<Frame> frames;
    for (;;) {
        err = mpg123_framebyframe_next(mh.get());
        if (err == MPG123_DONE) break;
        if (err != MPG123_OK && err != MPG123_NEW_FORMAT) Fail("parse " + path, mh.get(), err);

        unsigned long header = 0;
        unsigned char* body = nullptr;
        size_t bodyBytes = 0;
        Check(mh.get(), mpg123_framedata(mh.get(), &header, &body, &bodyBytes), "mpg123_framedata");

        mpg123_frameinfo info{};
        Check(mh.get(), mpg123_info(mh.get(), &info), "mpg123_info");

        Frame f{};
        f.offset = static_cast<long>(mpg123_framepos(mh.get()));
        f.length = static_cast<long>(bodyBytes) + 4;
        f.version = VersionCode(info.version);
        f.layer = info.layer;
        f.bitrate = info.bitrate;
        f.sampleRate = static_cast<int>(info.rate);
        if (info.framesize != f.length) {
            throw std::runtime_error("oracle: frame size mismatch in " + path);
        }
        frames.push_back(f);
    }
    return frames;
}

Playback Play(const std::string& path)
{
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int err = MPG123_OK;
    Handle mh(mpg123_new(nullptr, &err));
    if (!mh) Fail("mpg123_new", nullptr, err);
    Check(mh.get(), mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.), "MPG123_QUIET");
    mpg123_param(mh.get(), MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.);
    Check(mh.get(), mpg123_param(mh.get(), MPG123_RESYNC_LIMIT, -1, 0.), "MPG123_RESYNC_LIMIT");
    if (mpg123_open(mh.get(), path.c_str()) != MPG123_OK) Fail("open " + path, mh.get(), 0);
    Playback p;
    long rate = 0;
    double samples = 0;
    for (;;) {
        err = mpg123_framebyframe_next(mh.get());
        if (err == MPG123_DONE) break;
        if (err != MPG123_OK && err != MPG123_NEW_FORMAT) Fail("parse " + path, mh.get(), err);
        ++p.frames;
        mpg123_frameinfo info{};
        Check(mh.get(), mpg123_info(mh.get(), &info), "mpg123_info");
        rate = info.rate;
        samples += mpg123_spf(mh.get());
    }
    // The samples of the frames decoded, not the length a Xing/Info frame
    // claims (mpg123_length believes it).
    if (rate > 0) p.seconds = samples / static_cast<double>(rate);
    return p;
}

}  // namespace oracle
