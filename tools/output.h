// Where a job's output goes.  A job never harms a path it did not make: a
// regular file is written whole to a new file first and takes the target's
// place only when the whole job succeeded; anything else (a device, a FIFO,
// standard output) is written to and never created or removed.  A symlink
// is followed; the file it names is replaced, the link stays.
//
// The new file is made beside the target (".NAME.zubpng-XXXXXX", renamed
// over it).  Where the target's folder cannot be written but the target
// can, it is made in another folder on the same file system and copied over
// the target in place once complete, growing the target before anything of
// the old bytes is overwritten; with no such folder the job is refused and
// the target left as it was.  The new file is synced before it takes the
// target's place.  A signal that ends the command (INT, TERM, HUP, QUIT)
// takes the new file with it; a file-size limit fails the write (EFBIG)
// instead of killing the command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

namespace zubtool {

// True once a failure of writing standard output has been handed out for
// reporting, so the final check of standard output does not say it again.
bool StdoutFailureReported();

// Refuses binary output to a terminal unless "-" was written out: the
// failure to report, or false when the output may go ahead.
bool RefuseTerminal(const std::string& outArg, bool spelledOut, Failure* failure);

class Output {
public:
    // `arg` is the OUTPUT operand; "-" is standard output.
    Output(Host& host, const std::string& arg);
    ~Output();  // an output not committed: removes only what this object made
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Decides how to reach the target and, for a regular file, creates the
    // new file.  `png` says the driver writes the bytes (through
    // driverName()), otherwise the command does (through stream()).
    bool open(bool png, Failure* failure);

    // The name under which the driver creates the PNG: the new file, or a
    // memory image copied to the target by commit().
    const std::string& driverName() const { return driverName_; }
    // The stream for bytes the command writes itself (netpbm, raw rows).
    FILE* stream() const { return stream_; }
    // Makes what was written the target's content: flushes and syncs the
    // new file and renames it or copies it over the target, or copies the
    // PNG out of memory.
    bool commit(Failure* failure);

    // How the output is named in messages.
    const std::string& arg() const { return arg_; }
    // A failure of writing to the output, with the system's reason.
    Failure writeFailure(int err) const;
    // The driver failed with `code` while writing: the system's reason
    // (a full disk, a file-size limit) where the new file shows one.
    Failure driverFailure(int32_t code) const;

private:
    enum class Kind {
        Stdout,   // "-": written through
        Replace,  // regular file or none yet: new file beside it, renamed at the end
        Through,  // a device, a FIFO, a /proc link: opened for writing, never created or removed
        InPlace,  // a writable file in a folder we cannot create in: new file elsewhere on
                  // its file system, copied over the target at the end
    };

    bool resolve(std::string* final, Failure* failure);
    bool openTemp(const std::string& final, Failure* failure);
    bool makeTemp(const std::string& dir, const std::string& final);
    bool writeAll(int fd, const uint8_t* bytes, size_t size, Failure* failure) const;
    bool copyOverTarget(Failure* failure);

    Host& host_;
    std::string arg_;
    bool png_ = false;
    Kind kind_ = Kind::Replace;
    std::string target_;      // the path that finally receives the bytes
    std::string temp_;        // Replace, InPlace: the new file
    int fd_ = -1;             // Replace, InPlace: temp_
    std::string memName_;     // a PNG kept as a memory image (Stdout, Through, or a new
                              // file's name too long for the driver)
    std::string driverName_;  // what the driver creates
    FILE* stream_ = nullptr;
    bool committed_ = false;
};

}  // namespace zubtool
