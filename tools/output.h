// Where a job's output goes.  A job never harms a path it did not make: a
// regular file is written beside its target under a temporary name and
// renamed over it only when the whole job succeeded; anything else (a
// device, a FIFO, standard output) is written to and never created or
// removed.  A symlink is followed; the file it names is replaced, the link
// stays.  A signal that ends the command (INT, TERM, HUP, QUIT) takes the
// temporary file with it.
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

class Output {
public:
    // `arg` is the OUTPUT operand; "-" is standard output.
    Output(Host& host, const std::string& arg);
    ~Output();  // an output not committed: removes only what this object made
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Decides how to reach the target and, for a regular file, creates the
    // temporary file beside it.  `png` says the driver writes the bytes
    // (through driverName()), otherwise the command does (through stream()).
    bool open(bool png, Failure* failure);

    // The name under which the driver creates the PNG: the temporary file,
    // or a memory image copied to the target by commit().
    const std::string& driverName() const { return driverName_; }
    // The stream for bytes the command writes itself (netpbm, raw rows).
    FILE* stream() const { return stream_; }
    // Makes what was written the target's content: flushes the stream,
    // renames the temporary file, or copies the PNG out of memory.
    bool commit(Failure* failure);

    // How the output is named in messages.
    const std::string& arg() const { return arg_; }
    // A failure of writing to the output, with the system's reason.
    Failure writeFailure(int err) const;

private:
    enum class Kind {
        Stdout,     // "-": written through
        Replace,    // regular file or none yet: temporary file, renamed at the end
        Through,    // a device, a FIFO, a /proc link: opened for writing, never created or removed
        CopyAtEnd,  // a writable file in a folder we cannot create in: kept in memory,
                    // written over the file at the end
    };

    bool resolve(std::string* final, Failure* failure);
    bool openTemp(const std::string& final, Failure* failure);
    bool writeAll(int fd, const uint8_t* bytes, size_t size, Failure* failure) const;

    Host& host_;
    std::string arg_;
    bool png_ = false;
    Kind kind_ = Kind::Replace;
    std::string target_;      // the path that finally receives the bytes
    std::string temp_;        // Replace: the temporary file beside target_
    int fd_ = -1;             // Replace: temp_; Through: the target
    std::string memName_;     // a PNG kept as a memory image (not Replace, or a temporary
                              // name too long for the driver)
    std::string driverName_;  // what the driver creates
    FILE* stream_ = nullptr;
    char* memBuf_ = nullptr;  // CopyAtEnd, not png: open_memstream's buffer
    size_t memSize_ = 0;
    bool committed_ = false;
};

}  // namespace zubtool
