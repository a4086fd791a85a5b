// SPDX-License-Identifier: BSD-2-Clause
// RunJob (batch.h): what each command does to one file of a batch.
#include "batch.h"
#include "rekey.h"
#include "resume.h"

namespace zeph::host {

// Each case copies into the callee's options only the settings that command takes. Info and Rekey
// are handed no output path, so the check for an existing output is made for Encode and Decode
// alone.
Status RunJob(const Work& work, const Job& job, const std::function<void(size_t)>& progress)
{
    // Asking for verification implies skipping, so either setting turns the check on; `check`
    // still carries which of the two was asked for.
    const bool skipExisting = work.skipExisting || work.verifyExisting;
    const ExistingCheck check{work.force, work.verifyExisting, work.window};
    Status done;
    switch (work.command) {
        case Work::Command::Encode: {
            // True means `done` is already decided, as skipped or as failed, so it is returned
            // untouched. False means the work goes ahead, also when force lets an existing file be
            // replaced.
            if (skipExisting && ExistingOutput(job, Naming::Encode, work.key, check, done)) return done;
            EncodeFileOptions o;
            o.key = work.key;
            o.allowInexact = work.allowInexact;
            o.allowPartial = work.allowPartial;
            o.window = work.window;
            o.progress = progress;
            o.force = work.force;
            o.namedOutput = work.namedOutput;
            return EncodeFile(job.in, job.out, o, job.inAt, job.outAt);
        }
        case Work::Command::Decode: {
            if (skipExisting && ExistingOutput(job, Naming::Decode, work.key, check, done)) return done;
            DecodeFileOptions o;
            o.key = work.key;
            o.force = work.force;
            o.namedOutput = work.namedOutput;
            o.strict = work.strict;
            o.window = work.window;
            o.progress = progress;
            return DecodeFile(job.in, job.out, o, job.inAt, job.outAt);
        }
        case Work::Command::Info:
            return InfoFile(job.in, work.key, work.json, work.window, job.inAt);
        case Work::Command::Rekey: {
            RekeyFileOptions o;
            o.from = work.key;
            o.to = work.newKey;
            o.skipDone = work.skipExisting;
            o.force = work.force;
            return RekeyFile(job.in, o, job.inAt);
        }
    }
    // Reached only when `command` holds none of the listed values.
    return done;
}

}  // namespace zeph::host
