// Inflate fast path: literals and matches of compressed blocks, decoded on
// locals while generous margins hold.
//
// One door in, one door out.  ZipInflate enters it only in kInfSymbol and
// only when ZipInflateFastMayRun holds.  It leaves the engine in a state the
// careful states could have reached with the same bytes consumed and the
// same bytes in the window:
//   kInfSymbol          margins ran out, or the next symbol is one the careful
//                       states must judge (no code matches, symbol 286 or
//                       287): nothing of it consumed;
//   kInfDistance        a length was read but the distance code needs judging
//                       (no code matches, code 30 or 31): copyLength is set;
//   kInfDeliver         pending reached the caller's space or flushLimit;
//   kInfBlockEndDeliver the end-of-block symbol was read.
// So every error code, every result and every delivered byte are those of the
// careful path; the switch ZipInflateTestFastPath lets tests compare.
//
// Decoding.  Symbols come from the tables' decode tables (huffman_table.h), the
// same ones the careful states read through HuffDecode: one load gives a
// literal, or two literals whose codes both fit, or a length's base with the
// bits its code and extra bits take, and likewise for the distance.  Codes
// longer than the main level take one more load from its subtable; what the
// entries leave to judgement (no code matches, symbols 286 and 287,
// distance codes 30 and 31) is left to the careful states, unconsumed.
//
// Margins, checked once per step.  The bit buffer is 64 bits wide here.  A
// refill reads 8 bytes at once, branch-free, and keeps at least 56 bits.
// A literal entry takes at most 15 (a pair at most 11), so two of them and
// the lookup of the next entry need one refill; a length takes
// at most 20 and a distance 28, with a refill between them when fewer than
// kDistanceAndLookupBits are left, so that the next entry can be looked up
// before the copy.  Two refills per step at most; kFastMinInput = 24 input
// bytes left keeps a third in reserve.  The main loop runs while no step can reach the
// point of delivery or come within kCopySlack of the window's end; an edge
// loop then takes one literal at a time and checks each match, and a match
// that would come that near the end is copied byte by byte, wrapping as
// the careful states do, and ends the call, so that no other step wraps
// the window.  Below kFastMinInput input bytes an input tail loop reads
// one byte at a time: it takes a literal whose code is held, and any other
// step only when kStepBits are held (so the step needs no refill); the
// careful states get what is left, the last few bytes of the input window.
// Matches are copied in 8- or 16-byte pieces that may write up
// to 31 bytes past the match, and a literal entry writes two bytes when it
// delivers one.  Those bytes are neither pending (pending stays at most
// kFastMaxPending + 258, leaving kCopySlack free) nor history (they are
// more than 32768 bytes behind the new write position), and decoding
// overwrites them before either could matter.  A source that wraps round
// the window's end is found without a branch (on images whose rows are long
// against the window, such as bilevel pages, one match in seven wraps); only
// one whose copy would run over the window's end is copied as two runs.
//
// Tried and not kept: three or four literal entries per refill instead of
// two (3 % fewer instructions, but more mispredicted branches and 2-4 %
// slower on every group).
//
// History before the stream's start.  The window is not cleared at the
// start (InflateEngine::windowFilled): a match whose source wraps below
// index 0 before writing has ever wrapped zeroes the never-written rest
// first, as ZipCopyMatch does.
//
// Giving back.  On leaving, whole bytes read ahead by this call go back to
// the input window, so the bit buffer keeps at most 32 bits and only holds
// bytes of the current window, as the careful reader does; which of the bits
// sit in the buffer and which still in the window changes no result (the
// reader only asks whether enough are available, and a stored block steps
// back over whole held bytes).
#include <cstring>

#include "cpu_features.h"
#include "zip/zip_constants.h"
#include "zip/inflate.h"

namespace {

constexpr int32_t kFastMinInput = 24;
// Bits of the longest length/distance step: the input tail loop takes
// such a step only with this many held.
constexpr uint32_t kStepBits = kMaxCodeBits + kMaxLengthExtraBits + kMaxCodeBits + kMaxDistanceExtraBits;
constexpr uint32_t kPairBytes = 4;  // two literal entries of a step
constexpr uint32_t kCopySlack = 32;
constexpr uint32_t kFastMaxPending = kInflateWindowSize - kMaxMatchLength - kCopySlack;
// Literal entries write below this (a single literal's entry writes two bytes).
constexpr uint32_t kWriteLimit = kInflateWindowSize - 1;
// A main-loop step from this far before the window's end stays clear of it.
constexpr uint32_t kEndMargin = kPairBytes + kMaxMatchLength + kCopySlack;
static_assert(kMaxCodeBits + kMaxLengthExtraBits + kMaxCodeBits + kMaxDistanceExtraBits <= 56,
              "one length/distance step must fit in a refilled bit buffer");
static_assert(56 - 2 * kMaxCodeBits >= kHuffLitLenBits,
              "two literal entries and the next lookup must fit in one refill");
static_assert(56 - kMaxCodeBits - kMaxDistanceExtraBits >= kHuffLitLenBits,
              "a distance and the next lookup must fit in one refill");
// Bits a distance and the next entry's lookup take: fewer held after the
// length, and the step refills first.
constexpr uint32_t kDistanceAndLookupBits = kMaxCodeBits + kMaxDistanceExtraBits + kHuffLitLenBits;
// After one literal entry (at most kMaxCodeBits) a refilled buffer still
// holds a whole length code with its extra bits, or a subtable's lookup.
static_assert(56 - kMaxCodeBits >= kMaxCodeBits + kMaxLengthExtraBits,
              "a length must follow a literal entry without a refill");
static_assert(kInflateWindowSize - kCopySlack > kMaxMatchDistance,
              "slack bytes must lie outside the history");

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian hosts only, as the whole driver
}

// Copies a match from `s` to `d` in the window, with kCopySlack bytes of
// room after it; may write up to 31 bytes past it.  `s` is d - distance, or
// for a source that wraps round the window's end (then distance is above
// length + 31) its place there, at least length + 32 bytes before the end.
// The first 32 bytes go without a test: most matches are no longer.
inline void CopyNear(uint8_t* d, const uint8_t* s, uint32_t distance, uint32_t length)
{
    uint8_t* const end = d + length;
    // Each loop writes 32 (or 16) bytes per turn, in pieces that read only
    // bytes already written when source and destination overlap.
    if (distance >= 16) {
        do {
            std::memcpy(d, s, 16);
            std::memcpy(d + 16, s + 16, 16);
            d += 32;
            s += 32;
        } while (d < end);
    } else if (distance >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + 8, s + 8, 8);
        std::memcpy(d + 16, s + 16, 8);
        std::memcpy(d + 24, s + 24, 8);
        d += 32;
        s += 32;
        while (d < end) {
            std::memcpy(d, s, 8);
            std::memcpy(d + 8, s + 8, 8);
            d += 16;
            s += 16;
        }
    } else if (distance == 1) {
        const uint64_t v = s[0] * 0x0101010101010101ull;
        do {
            std::memcpy(d, &v, 8);
            std::memcpy(d + 8, &v, 8);
            std::memcpy(d + 16, &v, 8);
            std::memcpy(d + 24, &v, 8);
            d += 32;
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
            std::memcpy(d + 8, s + 8, 8);
            d += 16;
            s += 16;
        }
    }
}

// Copies a match whose source lies at least kMaxMatchLength bytes after
// its destination (it wraps round the window's end), in 16-byte pieces
// where they stay inside the window (srcEnd), else at once; may write up to
// 15 bytes past it.
inline void CopyFar(uint8_t* d, const uint8_t* s, uint32_t length, const uint8_t* srcEnd)
{
    if (s + length + 15 > srcEnd) {
        std::memcpy(d, s, length);
        return;
    }
    uint8_t* const end = d + length;
    do {
        std::memcpy(d, s, 16);
        d += 16;
        s += 16;
    } while (d < end);
}

// The value of a length or distance entry: base plus extra bits.
inline uint32_t ValueOf(uint32_t entry, uint64_t hold)
{
    const uint32_t used = entry & 0xFF;
    // Bits 12-15 are clear in these entries: & 31 is what a shift by a
    // register takes anyway.
    const uint32_t extra = (static_cast<uint32_t>(hold) & ((1u << used) - 1)) >> ((entry >> 8) & 31);
    return (entry >> 16) + extra;
}

}  // namespace

bool ZipInflateFastMayRun(const InflateEngine* e)
{
    return e->inLeft > 0 && e->outLeft > 0 && e->windowSize == kInflateWindowSize &&
           e->pending + kPairBytes < static_cast<uint32_t>(e->outLeft) &&
           e->pending + kPairBytes < e->flushLimit && e->pending + kPairBytes <= kFastMaxPending &&
           e->writePos + kPairBytes < kWriteLimit;
}

namespace {

// The loop, compiled twice: for any x86-64 and with BMI2 (shifts by a
// register count and bit-field extraction without extra moves), chosen
// from the features in use at first use (cpu_features.h).
[[gnu::always_inline]] inline void FastLoop(InflateEngine* e)
{
    const uint8_t* in = e->inCursor;
    const uint8_t* const inStart = in;
    const uint8_t* const inEnd = in + e->inLeft;
    // Steps with 8-byte refills start up to inLast; below kFastMinInput
    // bytes only the input tail loop runs.
    const bool roomy = e->inLeft >= kFastMinInput;
    const uint8_t* const inLast = roomy ? inEnd - kFastMinInput : in;
    uint64_t hold = e->bitBuffer;
    // Only the low 6 bits of `bits` count (the held bits, 0 to 63): entries
    // are subtracted whole, and shifts use the low 6 bits of their count.
    uint32_t bits = e->bitCount;

    // Pending and the write position grow together here, so one bound on
    // the write position stands for both limits: the steps stop where the
    // careful path delivers (pending at `due`), where pending would leave
    // too little slack, and at kWriteLimit (outStop).  The main loop goes
    // on while two literal entries and a match cannot pass that bound nor
    // come within kCopySlack of the window's end; the edge loop takes one
    // literal at a time, and checks each match against the window's end.
    uint8_t* const win = e->window;
    constexpr uint32_t size = kInflateWindowSize;  // MayRun: windowSize is this
    uint8_t* const winEnd = win + size;
    uint8_t* out = win + e->writePos;
    uint8_t* const outStart = out;
    const uint32_t due = static_cast<uint32_t>(e->outLeft) < e->flushLimit
                             ? static_cast<uint32_t>(e->outLeft)
                             : e->flushLimit;  // careful path delivers at this many
    const uint32_t stop = due < kFastMaxPending + 1 ? due : kFastMaxPending + 1;
    uint32_t room = stop - e->pending;  // MayRun: more than kPairBytes on both counts
    if (room > kWriteLimit - e->writePos)
        room = kWriteLimit - e->writePos;
    uint8_t* const outStop = out + room;
    uint8_t* outLoopEnd = outStop - kPairBytes;
    if (out + kEndMargin > winEnd)
        outLoopEnd = out - 1;  // the edge loop only
    else if (outLoopEnd > winEnd - kEndMargin)
        outLoopEnd = winEnd - kEndMargin;

    // Both tables' main levels are of the kinds' fixed widths.
    uint32_t litBits = 0, distBits = kHuffDistanceBits;
    const uint32_t* const lit = HuffDecodeTable(e->litTable, &litBits);
    const bool dynamic = e->blockType == kBlockDynamic;
    const uint32_t* const dist = dynamic ? HuffDecodeTable(e->distTable, &distBits) : HuffFixedDistanceLookup();
    constexpr uint32_t litMask = kBitMask[kHuffLitLenBits];
    constexpr uint32_t distMask = kBitMask[kHuffDistanceBits];

    auto refill = [&]() __attribute__((always_inline)) {
        hold |= Load64(in) << (bits & 63);
        in += 7 - ((bits >> 3) & 7);  // whole bytes that fit above the held bits
        bits |= 56;
    };
    // Consumes the bits an entry's low byte counts (at most 28).
    auto consume = [&](uint32_t entry) __attribute__((always_inline)) {
        hold >>= (entry & 63);
        bits -= entry;
    };
    // One literal entry: one literal, or both of a pair.
    auto putLiterals = [&](uint32_t entry) __attribute__((always_inline)) {
        const uint16_t bytes = static_cast<uint16_t>(entry >> 16);
        std::memcpy(out, &bytes, 2);  // little-endian: the first literal first
        consume(entry);
        out += 1 + ((entry >> 12) & 1);
    };

    bool written = e->windowFilled == size;  // every window byte written once
    // Added to a source below the window's start: size once every byte was
    // written, else 0 (such a source stays below the start and takes the
    // careful branch, which zeroes the unwritten rest first).  The same
    // fact as `written`, kept apart: deriving one from the other cost 0.5 %
    // more instructions and 1.5 % of the time on the derived group.
    uint32_t wrapAdd = written ? size : 0;
    uint32_t tail = 0, tailPos = 0;  // a last match that reached the window's end
    int32_t next = kInfSymbol;
    bool stopped = false;  // a step ended the call (not a margin)
    // A step from a length/distance or exceptional entry; false when it
    // ends the call.  `checkEnd`: the match may come near the window's end.
    // `refillOk`: 8 bytes may be read at `in` (else the bits for the whole
    // step are held already).
    auto otherStep = [&](uint32_t entry, uint32_t& following, bool checkEnd, bool refillOk)
                         __attribute__((always_inline)) -> bool {
        if (entry & kHuffExceptional) {
            if (entry & kHuffSubtable) {
                entry = lit[(entry >> 16) + ((hold >> kHuffLitLenBits) & kBitMask[(entry >> 8) & 0xF])];
                if ((entry & kHuffExceptional) && !(entry & kHuffEndOfBlock))
                    return false;  // no code, or symbol 286 or 287: the careful path judges
            } else if (!(entry & kHuffEndOfBlock)) {
                return false;  // the careful path judges
            }
            if (entry & kHuffLiteral) {
                *out++ = static_cast<uint8_t>(entry >> 16);
                consume(entry);
                following = lit[hold & litMask];
                return true;
            }
            if (entry & kHuffEndOfBlock) {
                consume(entry);
                next = kInfBlockEndDeliver;
                return false;
            }
        }
        const uint32_t length = ValueOf(entry, hold);
        consume(entry);
        // The distance and the next entry's lookup before the copy: a
        // refill only when fewer bits are held (mostly after literals).
        if (refillOk && (bits & 63) < kDistanceAndLookupBits)
            refill();

        uint32_t d = dist[hold & distMask];
        if (d & kHuffExceptional) {
            d = d & kHuffSubtable ? dist[(d >> 16) + ((hold >> kHuffDistanceBits) & kBitMask[(d >> 8) & 0xF])] : d;
            if (d & kHuffExceptional) {  // no code, or code 30 or 31
                e->copyLength = static_cast<uint16_t>(length);
                next = kInfDistance;  // judged by the careful path
                return false;
            }
        }
        const uint32_t distance = ValueOf(d, hold);
        consume(d);
        following = lit[hold & litMask];

        const uint32_t wp = static_cast<uint32_t>(out - win);
        if (checkEnd && out + length + kCopySlack > winEnd) {
            // At the window's end: byte by byte, as the careful states copy
            // (windowFilled says what `written` says), and leave.
            tail = length;
            tailPos = ZipCopyMatchWrapping(e, wp, distance, length);
            return false;
        }
        // Where the source starts: a cmov rather than a branch, since on
        // images whose rows are long against the window many sources wrap.
        // Only a source that would run over the window's end, or that
        // reaches before the stream's start, takes the branch below.
        uint32_t from = wp - distance;
        if (distance > wp)
            from += wrapAdd;
        if (from < kInflateWindowSize - kCopySlack - length) {
            CopyNear(out, win + from, distance, length);
        } else {
            // The source wraps round the window's end: its part before the
            // end, then the rest from index 0 on, which may overlap the
            // destination as any match may.
            if (!written) {
                e->writePos = static_cast<uint16_t>(wp);
                ZipInflateZeroUnwritten(e);  // the source starts before the stream
                written = true;
                wrapAdd = size;
            }
            const uint8_t* const src = out + size - distance;
            const uint32_t head = distance - wp;  // bytes before the window's end
            if (length <= head) {
                CopyFar(out, src, length, winEnd);
            } else {
                CopyFar(out, src, head, winEnd);
                CopyNear(out + head, out + head - distance, distance, length - head);
            }
        }
        out += length;
        return true;
    };

    // Each step starts with its entry already looked up (the refill keeps
    // the bits it was looked up with), so the load overlaps the copy before.
    uint32_t entry = 0;
    if (roomy && in <= inLast && out <= outLoopEnd) {
        refill();
        entry = lit[hold & litMask];
    }
    while (roomy && in <= inLast && out <= outLoopEnd) {
        refill();
        if (entry & kHuffLiteral) {
            putLiterals(entry);
            entry = lit[hold & litMask];
            if (entry & kHuffLiteral) {
                putLiterals(entry);
                entry = lit[hold & litMask];  // at least 12 bits left
                continue;
            }
        }
        if (!otherStep(entry, entry, false, true)) {
            stopped = true;
            break;
        }
    }
    // The last bytes before `due` or the window's end: one literal at a time.
    while (!stopped && roomy && in <= inLast && out < outStop) {
        refill();
        const uint32_t entry = lit[hold & litMask];
        if (entry & kHuffLiteral) {
            *out++ = static_cast<uint8_t>(entry >> 16);
            consume((entry >> 8) & 0xF);
            continue;
        }
        uint32_t unused;
        stopped = !otherStep(entry, unused, true, true);
    }
    // The input window's last bytes, read one at a time: a literal whose
    // code is held, or any other step when the bits of the longest one are
    // (a length and a distance code with their extra bits); what is left
    // goes to the careful states.
    while (!stopped && out < outStop) {
        uint32_t held = bits & 63;
        while (held < 56 && in < inEnd) {  // at most 63 held
            hold |= static_cast<uint64_t>(*in++) << held;
            held += 8;
        }
        bits = held;
        const uint32_t entry = lit[hold & litMask];
        if (entry & kHuffLiteral) {
            const uint32_t length = (entry >> 8) & 0xF;
            if (length > held)
                break;
            *out++ = static_cast<uint8_t>(entry >> 16);
            consume(length);
            continue;
        }
        if (held < kStepBits)
            break;
        uint32_t unused;
        stopped = !otherStep(entry, unused, true, false);
    }
    const uint32_t pending = e->pending + static_cast<uint32_t>(out - outStart) + tail;
    if (next == kInfSymbol && pending >= due)
        next = kInfDeliver;

    // Give back the whole bytes this call read ahead.
    bits &= 63;
    uint32_t back = bits / 8;
    const uint32_t taken = static_cast<uint32_t>(in - inStart);
    if (back > taken)
        back = taken;
    in -= back;
    bits -= back * 8;
    e->bitBuffer = static_cast<uint32_t>(hold & ((uint64_t{1} << bits) - 1));  // bits <= 32
    e->bitCount = static_cast<uint8_t>(bits);
    e->inCursor = in;
    e->inLeft = static_cast<int32_t>(inEnd - in);
    e->writePos = static_cast<uint16_t>(tail ? tailPos : static_cast<uint32_t>(out - win));
    e->pending = static_cast<uint16_t>(pending);
    e->state = next;
}

void FastPortable(InflateEngine* e) { FastLoop(e); }

#if ZUBPNG_X86_VARIANTS
[[gnu::target("bmi2")]] void FastBmi2(InflateEngine* e) { FastLoop(e); }

constexpr InflateFastKernels kBmi2Fast = {"bmi2", FastBmi2};
#endif
constexpr InflateFastKernels kPortableFast = {"portable", FastPortable};

}  // namespace

const InflateFastKernels& SelectInflateFast(uint32_t features)
{
#if ZUBPNG_X86_VARIANTS
    if (features & kCpuBmi2)
        return kBmi2Fast;
#endif
    (void)features;
    return kPortableFast;
}

void ZipInflateFast(InflateEngine* e) { ActiveVariant<InflateFastKernels, SelectInflateFast>().run(e); }
