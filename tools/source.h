// Where a job's input comes from, and reading it: SOURCE operands become
// names the driver opens (standard input a memory image), netpbm input is
// read whole, and rows are read into buffers that grow with the data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace zubtool {

// What a stream must start with to be worth reading to its end.
enum class Expect { Png, Netpbm };

// Reads a whole file ("-": standard input), refused by its first bytes
// when they cannot start what `expect` names.
bool ReadFile(const std::string& path, Expect expect, std::vector<uint8_t>* bytes, Failure* f);

// The name to hand the driver for a SOURCE operand.  Standard input is read
// once, judged by its first bytes, and refused as soon as it holds more
// than a memory image can.
bool SourceName(Host& host, const std::string& arg, std::string* name, Failure* f);
// Drops the memory image of standard input, if one was made.
void ReleaseStdin(Host& host);

// The Open slot's URL cache bits for the host's URL cache policy, for
// every open of a stream the command makes itself.
int32_t UrlOpenFlags(const Host& host);

namespace pngscan {
struct ScanReport;
}

// Opens SOURCE for reading and describes its page.  A URL is fetched once
// and its bytes held while `doc` lives, so whatever else the job opens of
// it reads the same bytes.  A refusal is explained from the file's bytes:
// from `scanned` when the caller has scanned them already, else by a scan
// of its own.
bool OpenSource(Host& host, const std::string& base, const std::string& arg, Document* doc, PageInfo* info,
                Failure* f, const pngscan::ScanReport* scanned = nullptr);

// A row buffer that grows only as the driver delivers data: a header may
// claim rows of gigabytes, and the memory must follow what the file holds.
// Nothing is zero-filled; every byte is read before it is used.
class RowBuffer {
public:
    RowBuffer() = default;
    ~RowBuffer() { std::free(data_); }
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    uint8_t* data() { return data_; }
    size_t capacity() const { return capacity_; }
    bool reserve(size_t n)
    {
        if (n <= capacity_)
            return true;
        void* grown = std::realloc(data_, n);
        if (!grown)
            return false;
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = n;
        return true;
    }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// The first piece of a row; each later piece at most doubles what has come.
constexpr size_t kFirstPiece = size_t(1) << 16;

// Reads the next `n` bytes of the page into `buf`, growing it as the data
// comes.  A short read is the end of the data, reported with its code.
bool ReadRow(Document& doc, RowBuffer* buf, size_t n, Failure* f);

// Once the height is read: data past it is ignored, and said so once.
void WarnExtraRows(Document& doc, const PageInfo& info, const std::string& arg, bool quiet);

// Whether two operands name one file (neither is "-").
bool SameFile(const std::string& a, const std::string& b);

}  // namespace zubtool
