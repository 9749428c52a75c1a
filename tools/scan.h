// The byte-level check (pngscan.h) run on a SOURCE as the command reads it:
// the bytes of a local file read with pread, of anything else (URLs, mem:// images,
// standard input) read through the driver's own I/O table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"
#include "pngscan.h"

namespace zubtool {

struct Options;

// Scans SOURCE `name` (as SourceName gave it), `doc` being a document the
// driver made for it, opened or not.  False when its bytes cannot be had;
// then the driver's own word on the file stands alone.
// With `keep`, a local file's bytes are handed back there, for the caller
// to read again without a second trip to the file.
bool ScanSource(const Document& doc, const std::string& name, const std::string& base,
                pngscan::ScanReport* report, std::vector<uint8_t>* keep = nullptr);

// The first finding of exactly `severity`, or null.
const pngscan::Finding* FirstFinding(const pngscan::ScanReport& report, pngscan::Severity severity);

// A refusal by the driver, with the reason the file's bytes give for it.
void AddRefusalReason(const pngscan::ScanReport& report, Failure* f);

// A failure of the driver on a file whose bytes are damaged or broken:
// the first such finding is put first in the failure's line, since it is
// most likely why the driver failed.
void AddDamage(const pngscan::ScanReport& report, Failure* f);

// The same for a failure while reading SOURCE `arg`: scans it, unless the
// failure is the network's own (which a second fetch would not explain).
void AddDamageOf(Host& host, const Document& doc, const std::string& arg, const std::string& base, Failure* f);

// Before decode or convert writes anything: says what the bytes show that
// the driver passes over (a checksum that does not match, transparency
// dropped), one warning line each unless `quiet`.  With `strict` a
// checksum mismatch is a failure instead (false, `f` set).
bool WarnAboutBytes(Host& host, const Document& doc, const std::string& arg, const std::string& base, bool strict,
                    bool quiet, Failure* f);

// decode and convert: opens SOURCE `arg` (OpenSource), then WarnAboutBytes
// with the options' --base, --strict and -q; a failure is reported, false.
bool OpenToCopy(Host& host, const Options& o, const std::string& arg, Document* doc, PageInfo* info);

// "alpha channel", "tRNS", "alpha channel and tRNS", or empty.
std::string TransparencyOf(const pngscan::HeaderInfo& header);

}  // namespace zubtool
