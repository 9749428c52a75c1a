// Internal header of the driver: the inflate engine.
//
// One InflateEngine holds the whole state of one zlib stream being decoded;
// ZipInflate is the resumable state machine over it (see inflate.cpp for
// the table of states).  Only the stream interface (stream_inflate.cpp)
// calls it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "errors.h"
#include "zip/huffman_table.h"
#include "zip/zip_constants.h"
#include "zip/stream.h"

// ---- Run results and engine codes ---------------------------------------------
// A run returns one of the stream results (errors.h); every negative code
// (errors.h: the inflate engine codes, or kErrNoMemory) is a failure that
// sticks.

// ---- States ------------------------------------------------------------------
// The numbers are kept across runs in InflateEngine::state; 11 and 16 are unused.
enum InflateState : int32_t {
    kInfStart = 0,              // nothing read yet: set the window constants
    kInfZlibHeader = 1,         // waits for input: CMF, FLG
    kInfBlockHeader = 2,        // waits for input: BFINAL, BTYPE
    kInfDynamicHeader = 3,      // waits for input: HLIT, HDIST, HCLEN
    kInfStoredLength = 4,       // waits for input: LEN
    kInfStoredComplement = 5,   // waits for input: NLEN
    kInfStoredCopy = 6,         // waits for input and output space: the stored bytes
    kInfCodeLengthLengths = 7,  // waits for input: 3 bits per code-length code length
    kInfLitLengths = 8,         // waits for input: code-length symbols, literal/length part
    kInfLitRepeat = 9,          // waits for input: 2 bits of a code 16
    kInfLitZeroRun = 10,        // waits for input: 3 or 7 bits of a code 17 or 18
    kInfDistLengths = 12,       // waits for input: code-length symbols, distance part
    kInfDistRepeat = 13,        // waits for input: 2 bits of a code 16
    kInfDistZeroShort = 14,     // waits for input: 3 bits of a code 17
    kInfDistZeroLong = 15,      // waits for input: 7 bits of a code 18
    kInfSymbol = 17,            // waits for input: a literal/length symbol (fast path door)
    kInfLengthExtra = 18,       // waits for input: extra bits of the length
    kInfDistance = 19,          // waits for input: the distance code
    kInfDistanceExtra = 20,     // waits for input: extra bits of the distance
    kInfMatchCopy = 21,         // waits for nothing: copy the match inside the window
    kInfDeliver = 22,           // waits for output space: deliver within a block
    kInfBlockEndDeliver = 23,   // waits for output space: deliver the rest of a block
    kInfBlockEnd = 24,          // waits for nothing: release the tables; next block or end
};

constexpr uint16_t kInflateWindowSize = 33026;  // 32768 of history + the longest match
constexpr uint16_t kInflateFlushLimit = 32768;

// All-zero fields are the start state; the window itself starts unwritten
// (see windowFilled), so ZipInflateInit zeroes every field but the window.
// Between runs the bit buffer holds at most 32 bits, all taken from input
// windows; `pending` bytes from `readPos` (wrapping at `windowSize`) are
// decoded and not yet delivered, and writePos == (readPos + pending) mod
// windowSize.
struct InflateEngine {
    // Where the machine stands.  A negative state is the failure code of an
    // earlier run, which every later run returns again.
    int32_t state;          // current state, InflateState
    uint8_t blockType;      // BTYPE of the current block: 0 stored, 1 fixed, 2 dynamic
    uint32_t extraSymbol;   // length symbol 257-285 or distance code 0-29 whose extra
                            // bits are being read
    uint16_t copyLength;    // length of the match being decoded or copied, 3-258
    uint16_t copyDistance;  // distance of that match, 1-32768
    uint16_t flushLimit;    // 32768: this many pending bytes are delivered at once
    uint16_t storedLeft;    // bytes of the current stored block still to copy
    int32_t lastBlock;      // 1 once a header with BFINAL set was read; never cleared

    // Input bits.
    uint32_t bitBuffer;  // bits taken from the input and not consumed; next bit in bit 0
    uint8_t bitCount;    // valid bits in bitBuffer, 0-32; the bits above them are 0
    uint8_t laxness;     // InflateLaxness: the first of zlib's rules the stream broke
                         // and the engine let pass; never changes a result

    // The caller's windows, as SetOutput and SetInput gave them and as far as used.
    uint8_t* outCursor;        // where the next delivered byte goes
    int32_t outLeft;           // space left in the output window
    const uint8_t* inCursor;   // next input byte not yet taken
    int32_t inLeft;            // input bytes not yet taken

    // The circular window: history for matches and holding area for output.
    uint16_t readPos;                     // first decoded byte not yet delivered
    uint16_t pending;                     // decoded bytes not yet delivered, at most 33025
    uint16_t windowSize;                  // 33026
    uint16_t writePos;                    // where the next decoded byte goes
    uint8_t window[kInflateWindowSize];   // reads as zero-filled at the start (windowFilled)

    // Code tables of the current block and the dynamic header's progress.
    int32_t clCount;          // code-length code lengths in the header, 4-19
    int32_t clIndex;          // code-length code lengths read so far
    HuffTable* clTable;       // code-length code (symbols 0-18); dynamic header only
    int32_t litCount;         // literal/length code lengths, 257-288
    int32_t litIndex;         // literal/length code lengths read so far
    HuffTable* litTable;      // literal/length code: the block's own, or the shared fixed one
    uint8_t litPrevLength;    // last literal/length code length read; kept across blocks
    int32_t distCount;        // distance code lengths, 1-32
    int32_t distIndex;        // distance code lengths read so far
    HuffTable* distTable;     // distance code; dynamic blocks only
    uint8_t distPrevLength;   // last code length read before or among the distance
                              // lengths, repeated by a code 16 there
    uint8_t zeroRunBits;      // extra bits of the zero run being read in the literal/length
                              // part: 3 for code 17, 7 for code 18
    uint8_t zeroRunBase;      // the run's base count: 3 or 11

    // How much of the window holds bytes.  It is not zero-filled at the
    // start, which would cost 32 KiB of writes per stream: bytes
    // window[0 .. max(windowFilled, writePos)) have been written (or
    // zeroed), the rest never.  windowFilled is 0 until writing first wraps
    // round, or until a match reaching before the stream's start zeroes the
    // unwritten rest; it is windowSize from then on.  So such a match still
    // copies zeros, as from a zero-filled window.
    uint16_t windowFilled;

    // The dynamic header's code lengths as read: a table is built in one
    // pass once all its lengths are in, and a header that stops for input
    // keeps what it has here.
    uint8_t clLengths[kCodeLengthAlphabet];  // code-length code length of each symbol (0: none)
    uint8_t codeLengths[kLitLenAlphabet + kDistanceAlphabet];  // the literal/length lengths,
                                                               // then the distance lengths
                                                               // from index litCount on
};
static_assert(std::is_standard_layout_v<InflateEngine> && std::is_trivially_copyable_v<InflateEngine>);

// Notes `what` unless an earlier laxness is noted already.
inline void ZipInflateNoteLax(InflateEngine* e, InflateLaxness what)
{
    if (e->laxness == kInflateStrict)
        e->laxness = what;
}

// The start state: every field zero; the window is left as it is.
void ZipInflateInit(InflateEngine* e);
// Releases the code tables the engine holds (those that exist).
void ZipInflateReleaseTables(InflateEngine* e);
// Runs the machine until it needs input, has filled the output window, has
// reached the end of the final block, or fails.  1, 2, 3 or a negative code.
int ZipInflate(InflateEngine* e);
// 0 once at least n (at most 25) bits are held; 1 when the input is used up
// first; -22 for n == -1 (HuffDecode found no code for the bits).
int ZipNeedBits(int n, InflateEngine* e);
// Puts one literal into the window; switches to delivery when due.
void ZipPutByte(uint8_t byte, InflateEngine* e);
// Copies the match copyLength/copyDistance inside the window.
void ZipCopyMatch(InflateEngine* e);
// Copies `length` bytes from `distance` back to window index w one byte at
// a time, each end wrapping at windowSize; a source before the stream's
// start first zeroes the unwritten rest (ZipInflateZeroUnwritten, with
// writePos set to w).  Sets windowFilled when writing wraps; returns the
// index after the copy.  Neither pending nor the state changes.
uint32_t ZipCopyMatchWrapping(InflateEngine* e, uint32_t w, uint32_t distance, uint32_t length);
// For a match whose source wraps below index 0 while windowFilled is 0: the
// window was never written from writePos on, so those bytes are the ones
// before the stream's start; zero them and set windowFilled.  Notes the
// distance as too far back.
void ZipInflateZeroUnwritten(InflateEngine* e);

// ---- Fast path (inflate_fast.cpp) ---------------------------------------------
// Entered only from kInfSymbol while ZipInflateFastMayRun holds; decodes
// literals and matches while the margins last and leaves the engine exactly
// where the careful states would have left it, in kInfSymbol, kInfDistance,
// kInfDeliver or kInfBlockEndDeliver.
bool ZipInflateFastMayRun(const InflateEngine* e);
void ZipInflateFast(InflateEngine* e);
// The fast loop's variants (the same loop compiled for the baseline and
// with BMI2), chosen once from the features in use (cpu_features.h).
struct InflateFastKernels {
    const char* name;
    void (*run)(InflateEngine* e);
};
const InflateFastKernels& SelectInflateFast(uint32_t features);

// Test only: turns the fast path off (false) or on again (true, the default).
void ZipInflateTestFastPath(bool enabled);
