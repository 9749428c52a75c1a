// Inflate fast path: literals and matches of compressed blocks, decoded on
// locals while generous margins hold.
//
// One door in, one door out.  ZipInflate enters it only in kInfSymbol and
// only when ZipInflateFastMayRun holds.  It leaves the engine in a state the
// careful states could have reached with the same bytes consumed and the
// same bytes in the window:
//   kInfSymbol          margins ran out, or the next symbol is one the careful
//                       states must judge (a code HuffDecode cannot finish, an
//                       empty slot, symbol 286 or 287): nothing of it consumed;
//   kInfDistance        a length was read but the distance code needs judging
//                       (empty slot, code 30 or 31): copyLength is set;
//   kInfDeliver         pending reached the caller's space or flushLimit;
//   kInfBlockEndDeliver the end-of-block symbol was read.
// So every error code, every result and every delivered byte are those of the
// careful path; the switch ZipInflateTestFastPath lets tests compare.
//
// Margins.  The bit buffer is 64 bits wide here.  A refill reads 8 bytes at
// once and keeps at least 56 bits, so it needs kFastMinInput = 8 input bytes
// left; one step (a length symbol of at most 15 bits, 5 extra bits, a
// distance code of 15, 13 extra bits: 48 bits) never needs a second refill.
// Matches that neither wrap nor come within kCopySlack of the window's end
// are copied in 8- or 16-byte pieces that may write up to 15 bytes past the
// match.  Those bytes are neither pending (pending stays at most
// kFastMaxPending + 258, leaving kCopySlack free) nor history (they are more
// than 32768 bytes behind the new write position), and decoding overwrites
// them before either could matter.
//
// History before the stream's start.  The window is not cleared at the
// start (InflateEngine::windowFilled): a match whose source wraps below
// index 0 before writing has ever wrapped zeroes the never-written rest
// first, as ZipCopyMatch does; one call writes fewer than windowSize bytes,
// so wrapping within the call shows as a write position below the first.
//
// Giving back.  On leaving, whole bytes read ahead by this call go back to
// the input window, so the bit buffer keeps at most 32 bits and only holds
// bytes of the current window, as the careful reader does; which of the bits
// sit in the buffer and which still in the window changes no result (the
// reader only asks whether enough are available, and a stored block steps
// back over whole held bytes).
#include <cstring>

#include "zip/zip_constants.h"
#include "zip/zipinfla.h"

namespace {

constexpr int32_t kFastMinInput = 8;
constexpr uint32_t kCopySlack = 16;
constexpr uint32_t kFastMaxPending = kInflateWindowSize - kMaxMatchLength - kCopySlack;
static_assert(kMaxCodeBits + kMaxLengthExtraBits + kMaxCodeBits + kMaxDistanceExtraBits <= 56,
              "one length/distance step must fit in a refilled bit buffer");
static_assert(kInflateWindowSize - kFastMaxPending - kMaxMatchLength >= kCopySlack);
static_assert(56 - kMaxCodeBits - 2 * kHuffFastBits >= kHuffFastBits,
              "the extra literals of one refill must be looked up with enough bits");
static_assert(kInflateWindowSize - kCopySlack > kMaxMatchDistance,
              "slack bytes must lie outside the history");

// Fixed distance codes: the 5 bits arrive most significant first.
constexpr uint8_t kReverse5[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                                   1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian hosts only, as the whole driver
}

// Copies a match that neither wraps nor comes within kCopySlack of the
// window's end; may write up to 15 bytes past it.
inline void CopyNear(uint8_t* d, uint32_t distance, uint32_t length)
{
    const uint8_t* s = d - distance;
    uint8_t* const end = d + length;
    if (distance >= 16) {
        do {
            std::memcpy(d, s, 16);
            d += 16;
            s += 16;
        } while (d < end);
    } else if (distance >= 8) {
        do {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
        } while (d < end);
    } else if (distance == 1) {
        const uint64_t v = s[0] * 0x0101010101010101ull;
        do {
            std::memcpy(d, &v, 8);
            d += 8;
        } while (d < end);
    } else {
        // The bytes repeat with period `distance`; once a multiple of it of
        // at least 8 is written, 8-byte pieces from that far back are exact.
        const uint32_t period = distance * ((8 + distance - 1) / distance);
        const uint32_t head = period - distance;
        for (uint32_t i = 0; i < head && d < end; ++i)
            *d++ = *s++;
        s = d - period;
        while (d < end) {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
        }
    }
}

}  // namespace

bool ZipInflateFastMayRun(const InflateEngine* e)
{
    return e->inLeft >= kFastMinInput && e->pending < e->outLeft && e->pending < e->flushLimit &&
           e->pending <= kFastMaxPending;
}

void ZipInflateFast(InflateEngine* e)
{
    const uint8_t* in = e->inCursor;
    const uint8_t* const inStart = in;
    const uint8_t* const inLast = in + (e->inLeft - kFastMinInput);  // last place to refill
    uint64_t hold = e->bitBuffer;
    uint32_t bits = e->bitCount;

    uint8_t* const win = e->window;
    const uint32_t size = e->windowSize;
    uint32_t wp = e->writePos;
    const uint32_t wpStart = wp;
    uint32_t pending = e->pending;
    uint32_t due = static_cast<uint32_t>(e->outLeft) < e->flushLimit
                       ? static_cast<uint32_t>(e->outLeft)
                       : e->flushLimit;  // careful path delivers at this many
    const uint32_t stop = due < kFastMaxPending + 1 ? due : kFastMaxPending + 1;

    const HuffTable* const litTable = e->litTable;
    uint32_t litBits;
    const uint32_t* const litFast = HuffFastLookup(litTable, &litBits);
    const uint64_t litMask = kBitMask[litBits];
    const bool dynamic = e->blockType == kBlockDynamic;
    const HuffTable* const distTable = e->distTable;
    uint32_t distBits = 0;
    const uint32_t* const distFast = dynamic ? HuffFastLookup(distTable, &distBits) : nullptr;
    const uint64_t distMask = kBitMask[distBits];

    int32_t next = kInfSymbol;
    while (pending < stop && in <= inLast) {
        hold |= Load64(in) << bits;
        in += (63 - bits) >> 3;
        bits |= 56;

        uint32_t entry = litFast[hold & litMask];
        if (entry == 0) {
            uint32_t sym, len;
            if (HuffDecode(litTable, static_cast<uint32_t>(hold), 32, &sym, &len) != 0)
                break;  // the careful path reports the empty slot
            entry = sym | (len << 16);
        }
        const uint32_t symbol = entry & 0xFFFF;
        const uint32_t codeLen = entry >> 16;
        if (symbol < kEndOfBlock) {
            hold >>= codeLen;
            bits -= codeLen;
            win[wp] = static_cast<uint8_t>(symbol);
            wp = wp + 1 == size ? 0 : wp + 1;
            ++pending;
            // Two more literals from the bits in hand, when the lookup has
            // them: after a refill and one code (15 bits) 41 bits remain, and
            // looked-up codes are at most kHuffFastBits long.
            for (int k = 0; k < 2 && pending < stop; ++k) {
                const uint32_t more = litFast[hold & litMask];
                if (more == 0 || (more & 0xFFFF) >= kEndOfBlock)
                    break;
                hold >>= more >> 16;
                bits -= more >> 16;
                win[wp] = static_cast<uint8_t>(more);
                wp = wp + 1 == size ? 0 : wp + 1;
                ++pending;
            }
            continue;
        }
        if (symbol == kEndOfBlock) {
            hold >>= codeLen;
            bits -= codeLen;
            next = kInfBlockEndDeliver;
            break;
        }
        if (symbol > kLastLengthSymbol)
            break;
        hold >>= codeLen;
        bits -= codeLen;
        const uint32_t li = symbol - kFirstLengthSymbol;
        const uint32_t length = kLengthBase[li] + static_cast<uint32_t>(hold & kBitMask[kLengthExtra[li]]);
        hold >>= kLengthExtra[li];
        bits -= kLengthExtra[li];

        uint32_t dcode, dlen;
        if (dynamic) {
            const uint32_t d = distFast[hold & distMask];
            if (d != 0) {
                dcode = d & 0xFFFF;
                dlen = d >> 16;
            } else if (HuffDecode(distTable, static_cast<uint32_t>(hold), 32, &dcode, &dlen) != 0) {
                dcode = kDistanceAlphabet;  // judged by the careful path
            }
        } else {
            dcode = kReverse5[hold & 31];
            dlen = 5;
        }
        if (dcode > kLastDistanceCode) {
            e->copyLength = static_cast<uint16_t>(length);
            next = kInfDistance;
            break;
        }
        hold >>= dlen;
        bits -= dlen;
        const uint32_t distance =
            kDistanceBase[dcode] + static_cast<uint32_t>(hold & kBitMask[kDistanceExtra[dcode]]);
        hold >>= kDistanceExtra[dcode];
        bits -= kDistanceExtra[dcode];

        if (distance <= wp && wp + length + kCopySlack <= size) {
            CopyNear(win + wp, distance, length);
            wp += length;
        } else {
            if (distance > wp && e->windowFilled != size && wp >= wpStart) {
                e->writePos = static_cast<uint16_t>(wp);
                ZipInflateZeroUnwritten(e);  // the source starts before the stream
            }
            uint32_t s = wp >= distance ? wp - distance : wp + size - distance;
            for (uint32_t i = 0; i < length; ++i) {
                win[wp] = win[s];
                if (++wp == size)
                    wp = 0;
                if (++s == size)
                    s = 0;
            }
        }
        pending += length;
    }
    if (next == kInfSymbol && pending >= due)
        next = kInfDeliver;

    // Give back the whole bytes this call read ahead.
    uint32_t back = bits / 8;
    const uint32_t taken = static_cast<uint32_t>(in - inStart);
    if (back > taken)
        back = taken;
    in -= back;
    bits -= back * 8;
    e->bitBuffer = static_cast<uint32_t>(hold & ((uint64_t{1} << bits) - 1));  // bits <= 32
    e->bitCount = static_cast<uint8_t>(bits);
    e->inCursor = in;
    e->inLeft = static_cast<int32_t>(inLast + kFastMinInput - in);
    if (wp < wpStart)
        e->windowFilled = static_cast<uint16_t>(size);
    e->writePos = static_cast<uint16_t>(wp);
    e->pending = static_cast<uint16_t>(pending);
    e->state = next;
}
