// Writing a PNG through the driver to an OUTPUT operand, for the commands
// that make one.
#pragma once

#include <cstdint>
#include <string>

#include "command.h"
#include "host.h"
#include "output.h"
#include "progress.h"
#include "report.h"

namespace zubtool {

// Writes `info` and its rows (info.rowBytes() each) to OUTPUT through the
// driver.  `nextPiece(done, &size, &failure)` yields the image data from
// byte `done` on, any amount of it, or null with a failure of the source.
template <typename NextPiece>
int WritePng(Host& host, const Options& o, const std::string& sourceArg, const std::string& outArg,
             const PageInfo& info, NextPiece nextPiece)
{
    Output output(host, outArg);
    Failure f;
    if (!output.open(true, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    Document doc(host);
    int32_t r = doc.openWrite(output.driverName());
    if (r == 0)
        r = doc.setWriteTags(info);
    // Without --filter the tag stays out: the file is the writer's default.
    if (r == 0 && o.rowFilter >= 0)
        r = doc.setRowFilter(uint32_t(o.rowFilter));
    if (r == 0 && o.compression >= 0)
        r = doc.setPageLong(ZUB_TAG_DEFLATE_ENGINE, o.compression);
    bool ok = r == 0;
    Progress progress(o.progress, "write", info.height, "rows");
    const uint64_t total = uint64_t(info.rowBytes()) * info.height;
    for (uint64_t done = 0; ok && done < total;) {
        size_t size = 0;
        const uint8_t* piece = nextPiece(done, &size, &f);
        if (!piece) {
            ok = false;
            break;
        }
        r = doc.write(piece, size);
        ok = r == 0;
        done += size;
        progress.update(done / info.rowBytes());
    }
    // A close after missing rows fails too (ZUB_ERR_INCOMPLETE): such a
    // file is never taken for a finished one.
    int32_t closed = doc.close();
    if (ok && closed < 0) {
        r = closed;
        ok = false;
    }
    if (!ok) {
        // Only our own temporary file or memory image goes with `output`.
        if (r < 0)
            Report(outArg, output.driverFailure(r));
        else
            Report(sourceArg, f);
        return kExitFailed;
    }
    if (!output.commit(&f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace zubtool
