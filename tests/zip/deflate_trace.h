// Test support: a small, slow, independent reader of dynamic-block zlib
// streams that records what each block holds (its code lengths and its
// literals and matches), so tests can check the block rules that the bytes
// alone do not show.  It refuses everything the deflate engine must never
// write: other block types, over-subscribed or incomplete codes (save the one
// allowed single distance code), counts beyond 286 / 30, distances reaching
// before the block's data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace deflate_test {

struct TracedOp {
    int length;       // 0 for a literal
    int distance;     // for a match
    uint8_t literal;  // for a literal
};

// One entry per block. The counts are the declared sizes, so they include zero lengths for unused
// symbols; summing the ops (1 per literal, length per match) gives size.
struct TracedBlock {
    bool final = false;
    int litLenCount = 0, distCount = 0, codeLenCount = 0;
    // codeLenLengths is indexed by symbol and has 19 entries, with zeros for those the header left
    // out.
    std::vector<int> litLenLengths, distLengths, codeLenLengths;  // as sent
    std::vector<TracedOp> ops;
    size_t start = 0;  // offset of the block's first byte in the output
    size_t size = 0;   // bytes the block produces
    size_t eobStartBit = 0, eobEndBit = 0;  // where its end-of-block code lies in the stream
};

// Run walks the blocks: Header rebuilds the code lengths, Data decodes symbols with them and
// appends to the output. Both draw on one bit reader, so fields must be read in exact stream
// order. Use a fresh tracer for each Run, because the error, overrun flag and bit buffer carry
// over.
class StreamTracer {
public:
    // Only a reference is kept, so the vector must outlive the tracer.
    explicit StreamTracer(const std::vector<uint8_t>& s) : s_(s) {}

    // Reads the whole stream; false with error() set on anything refused.
    bool Run(std::vector<TracedBlock>* blocks, std::vector<uint8_t>* out)
    {
        // Two header bytes plus the four-byte checksum make 6 the smallest size worth reading.
        if (s_.size() < 6 || s_[0] != 0x78 || s_[1] != 0x9C)
            return Fail("header");
        pos_ = 2;
        for (bool last = false; !last;) {
            TracedBlock b;
            // Output is appended, and the checksum below covers all of it, so the caller must pass
            // in an empty vector.
            b.start = out->size();
            last = b.final = Bits(1);
            if (Bits(2) != 2)
                return Fail("block type other than dynamic");
            // A refused block is not added to the list, though bytes it already decoded stay in
            // the output.
            if (!Header(&b) || !Data(&b, out))
                return false;
            b.size = out->size() - b.start;
            blocks->push_back(std::move(b));
        }
        // Bits fetches a byte only when it needs one, so fewer than 8 bits are left over here and
        // pos_ already points at the trailer.
        bitCount_ = 0;  // to the byte boundary
        // Exact equality refuses stray bytes after the checksum and keeps the four reads below in
        // range.
        if (pos_ + 4 != s_.size())
            return Fail("trailer length");
        const uint32_t adler = uint32_t(s_[pos_]) << 24 | uint32_t(s_[pos_ + 1]) << 16 |
                               uint32_t(s_[pos_ + 2]) << 8 | s_[pos_ + 3];
        uint32_t a = 1, bsum = 0;
        for (uint8_t c : *out) {
            a = (a + c) % 65521;
            bsum = (bsum + a) % 65521;
        }
        if (adler != (bsum << 16 | a))
            return Fail("adler");
        return !overrun_ || Fail("overrun");
    }

    const std::string& error() const { return error_; }

    // Kraft sum of lengths in units of 2^-15: 32768 for a complete code.
    static long Kraft(const std::vector<int>& lengths)
    {
        long sum = 0;
        for (int l : lengths)
            if (l)
                sum += 1L << (15 - l);
        return sum;
    }

private:
    // count[l] is the number of codes of length l; symbols lists the used symbols by length, then
    // by value.
    struct Code {
        int count[16] = {};
        std::vector<int> symbols;
    };

    // The first reason is kept, so a later failure cannot hide the cause.
    bool Fail(const char* why)
    {
        if (error_.empty())
            error_ = why;
        return false;
    }

    // Counted from the start of the stream, header included: after the first block's 3 leading
    // bits, pos_ is 3 and 5 bits are unread, giving 19.
    size_t BitPosition() const { return pos_ * 8 - size_t(bitCount_); }

    // Takes bits from the low end of each byte. Past the end it returns 0 and sets overrun_, which
    // stays set, so callers may check later.
    uint32_t Bits(int n)
    {
        while (bitCount_ < n) {
            if (pos_ >= s_.size()) {
                overrun_ = true;
                return 0;
            }
            bitBuf_ |= uint32_t(s_[pos_++]) << bitCount_;
            bitCount_ += 8;
        }
        const uint32_t v = bitBuf_ & ((1u << n) - 1);
        bitBuf_ >>= n;
        bitCount_ -= n;
        return v;
    }

    // Canonical code from lengths; `allowSingle` admits one code of length 1.
    bool Build(const std::vector<int>& lengths, Code* c, bool allowSingle)
    {
        for (int l : lengths)
            ++c->count[l];
        c->count[0] = 0;
        long left = 1;
        for (int l = 1; l <= 15; ++l) {
            // left is the number of unassigned codes at this length. Lengths 2 1 3 3 leave 1, 1,
            // then 0.
            left = left * 2 - c->count[l];
            if (left < 0)
                return Fail("over-subscribed code");
        }
        const int used = int(lengths.size()) - int(std::count(lengths.begin(), lengths.end(), 0));
        if (left != 0 && !(allowSingle && used == 1 && c->count[1] == 1))
            return Fail("incomplete code");
        int offs[16] = {};
        // Each length's symbols start after all the shorter ones. Lengths 2 1 3 3 give offsets 0,
        // 1, 2 and the symbol list 1 0 2 3.
        for (int l = 1; l < 15; ++l)
            offs[l + 1] = offs[l] + c->count[l];
        c->symbols.assign(lengths.size(), 0);
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s])
                c->symbols[size_t(offs[lengths[s]]++)] = int(s);
        return true;
    }

    // Codes arrive highest bit first, so they are read one bit at a time. first is the lowest code
    // of the current length and index the number of shorter codes. With lengths 2 1 3 3, bits 110
    // reach length 3 with code 6, first 6, index 2, which is symbol 2.
    int Decode(const Code& c)
    {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= 15; ++l) {
            code |= int(Bits(1));
            const int n = c.count[l];
            if (code - n < first)
                return c.symbols[size_t(index + code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        // Reached only with the single-code table, when the first bit is 1.
        return -1;
    }

    bool Header(TracedBlock* b)
    {
        static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        b->litLenCount = int(Bits(5)) + 257;
        b->distCount = int(Bits(5)) + 1;
        b->codeLenCount = int(Bits(4)) + 4;
        // The five-bit fields can express up to 288 and 32.
        if (b->litLenCount > 286 || b->distCount > 30)
            return Fail("too many length or distance symbols");
        b->codeLenLengths.assign(19, 0);
        for (int i = 0; i < b->codeLenCount; ++i)
            b->codeLenLengths[size_t(kOrder[i])] = int(Bits(3));
        Code cl;
        if (!Build(b->codeLenLengths, &cl, false))
            return false;
        // Both alphabets' lengths form one sequence, so a repeat may run from the literal/length
        // part into the distance part.
        std::vector<int> all;
        const size_t total = size_t(b->litLenCount + b->distCount);
        while (all.size() < total) {
            const int sym = Decode(cl);
            if (sym < 0)
                return Fail("bad code-length code");
            if (sym < 16) {
                all.push_back(sym);
                continue;
            }
            // Symbols 17 and 18 repeat zero; only 16 copies the previous length.
            int len = 0, rep;
            if (sym == 16) {
                if (all.empty())
                    return Fail("repeat with no length");
                len = all.back();
                rep = 3 + int(Bits(2));
            } else if (sym == 17) {
                rep = 3 + int(Bits(3));
            } else {
                rep = 11 + int(Bits(7));
            }
            if (all.size() + size_t(rep) > total)
                return Fail("lengths overrun");
            all.insert(all.end(), size_t(rep), len);
        }
        b->litLenLengths.assign(all.begin(), all.begin() + b->litLenCount);
        b->distLengths.assign(all.begin() + b->litLenCount, all.end());
        // Index 256 exists because the count is at least 257. Without this code Data could not
        // finish normally.
        if (b->litLenLengths[256] == 0)
            return Fail("no end-of-block code");
        return true;
    }

    bool Data(TracedBlock* b, std::vector<uint8_t>* out)
    {
        static const int kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const int kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                          33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                          1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        Code lit, dist;
        if (!Build(b->litLenLengths, &lit, false))
            return false;
        // A block of literals alone may send only zero distance lengths, which Build would refuse;
        // any length symbol is then refused below.
        const bool anyDist = Kraft(b->distLengths) != 0;
        if (anyDist && !Build(b->distLengths, &dist, true))
            return false;
        for (;;) {
            const size_t startBit = BitPosition();
            const int sym = Decode(lit);
            // Checked before the symbol is used: past the end, zero bits would go on decoding as
            // symbols.
            if (overrun_)
                return Fail("overrun");
            if (sym < 0)
                return Fail("bad literal/length code");
            if (sym < 256) {
                out->push_back(uint8_t(sym));
                b->ops.push_back({0, 0, uint8_t(sym)});
                continue;
            }
            if (sym == 256) {
                b->eobStartBit = startBit;
                b->eobEndBit = BitPosition();
                return true;
            }
            if (sym > 285 || !anyDist)
                return Fail("bad length symbol");
            // Symbol 266 has base 13 and one extra bit, so it means 13 or 14.
            const int len = kLenBase[sym - 257] + int(Bits(kLenExtra[sym - 257]));
            const int dsym = Decode(dist);
            if (dsym < 0 || dsym > 29)
                return Fail("bad distance code");
            // Symbol 10 has base 33 and (10 - 2) / 2 = 4 extra bits, covering 33 to 48.
            const int d = kDistBase[dsym] + int(Bits(dsym < 4 ? 0 : (dsym - 2) / 2));
            if (size_t(d) > out->size() - b->start)
                return Fail("distance reaches before the block");
            // Copied byte by byte because a match may overlap its own output: distance 1 with
            // length 5 repeats the last byte five times.
            for (int i = 0; i < len; ++i)
                out->push_back((*out)[out->size() - size_t(d)]);
            b->ops.push_back({len, d, 0});
        }
    }

    const std::vector<uint8_t>& s_;
    size_t pos_ = 0;
    uint32_t bitBuf_ = 0;
    int bitCount_ = 0;
    bool overrun_ = false;
    std::string error_;
};

}  // namespace deflate_test
