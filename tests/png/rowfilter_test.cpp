// The writer's row filters: every variant gives the textbook filter's bytes
// and the exact cost, gives up only past its limit, and the adaptive choice
// returns the cheapest filter's own bytes.
// Guards against: vector loops that read the wrong neighbour at the first
// pixel or in the tail, Average overflowing or rounding up, Paeth ties going
// the wrong way, a cost that wraps or drops bytes, an early stop below the
// limit, and the adaptive choice handing out the buffer of a losing
// candidate.
#include <random>
#include <set>

#include "png_support.h"
#include "cpu_variants.h"
#include "png/rowfilter.h"

namespace {

using pngtest::Bytes;

struct Variant {
    const char* name;
    FilterRowFn fn;
};

// Every variant this machine has, the one in use first.
std::vector<Variant> Variants()
{
    std::vector<Variant> v;
    for (const auto& variant : cputest::EveryVariant(SelectRowFilter))
        v.push_back({variant.second->name, variant.second->filterRow});
    return v;
}

uint64_t CostOf(const Bytes& filtered)
{
    uint64_t sum = 0;
    for (uint8_t v : filtered)
        sum += v < 128 ? v : 256 - v;
    return sum;
}

// Row and row above of a named shape.
struct Shape {
    const char* name;
    uint8_t (*row)(size_t i, std::mt19937& rng);
    uint8_t (*prior)(size_t i, std::mt19937& rng);
};

const Shape kShapes[] = {
    {"noise", [](size_t, std::mt19937& r) { return uint8_t(r()); }, [](size_t, std::mt19937& r) { return uint8_t(r()); }},
    {"zeros under 255s", [](size_t, std::mt19937&) { return uint8_t(0); }, [](size_t, std::mt19937&) { return uint8_t(255); }},
    {"255s under zeros", [](size_t, std::mt19937&) { return uint8_t(255); }, [](size_t, std::mt19937&) { return uint8_t(0); }},
    // Average of 255 and 255 must not wrap; alternation makes Paeth's
    // distances tie.
    {"all 255", [](size_t, std::mt19937&) { return uint8_t(255); }, [](size_t, std::mt19937&) { return uint8_t(255); }},
    {"alternating", [](size_t i, std::mt19937&) { return uint8_t(i & 1 ? 255 : 0); },
     [](size_t i, std::mt19937&) { return uint8_t(i & 2 ? 0 : 255); }},
    {"ramps", [](size_t i, std::mt19937&) { return uint8_t(i * 7); }, [](size_t i, std::mt19937&) { return uint8_t(i * 5 + 3); }},
    {"128s", [](size_t, std::mt19937&) { return uint8_t(128); }, [](size_t i, std::mt19937&) { return uint8_t(i & 1 ? 0 : 128); }},
};

const size_t kDistances[] = {1, 2, 3, 4, 6, 8};
const size_t kLengths[] = {1, 2, 3, 5, 6, 15, 16, 17, 18, 31, 32, 33, 63, 65, 100, 255, 256, 257, 1000, 4099};

TEST(RowFilter, EveryVariantGivesTheTextbookBytesAndCost)
{
    std::mt19937 rng(5);
    for (const Shape& shape : kShapes)
        for (size_t length : kLengths) {
            Bytes row(length), prior(length);
            for (size_t i = 0; i < length; ++i) {
                row[i] = shape.row(i, rng);
                prior[i] = shape.prior(i, rng);
            }
            for (size_t distance : kDistances)
                for (uint8_t type = 0; type < kFilterTypeCount; ++type) {
                    const Bytes want = pngtest::FilterRow(prior, row, type, distance);
                    for (const Variant& v : Variants()) {
                        SCOPED_TRACE(std::string(v.name) + " " + shape.name + " length " + std::to_string(length) +
                                     " distance " + std::to_string(distance) + " type " + std::to_string(type));
                        Bytes out(length + 1, 0xA5);
                        const uint64_t cost = v.fn(type, row.data(), prior.data(), length, distance, out.data(),
                                                   UINT64_MAX);
                        EXPECT_EQ(0xA5, out[length]);  // nothing past the row
                        out.pop_back();
                        ASSERT_EQ(want, out);
                        EXPECT_EQ(CostOf(want), cost);
                    }
                }
        }
}

// A limit below the cost lets a variant stop, with any answer above the
// limit; at or above the cost it must give the cost itself.
TEST(RowFilter, LimitStopsOnlyPastTheCost)
{
    std::mt19937 rng(11);
    for (size_t length : {size_t(40), size_t(700), size_t(5000)}) {
        Bytes row(length), prior(length);
        for (size_t i = 0; i < length; ++i) {
            row[i] = uint8_t(rng());
            prior[i] = uint8_t(rng());
        }
        for (uint8_t type = 0; type < kFilterTypeCount; ++type) {
            const uint64_t cost = CostOf(pngtest::FilterRow(prior, row, type, 3));
            for (const Variant& v : Variants())
                for (uint64_t limit : {uint64_t(0), uint64_t(1), cost / 2, cost - 1, cost, cost + 1}) {
                    SCOPED_TRACE(std::string(v.name) + " length " + std::to_string(length) + " type " +
                                 std::to_string(type) + " limit " + std::to_string(limit));
                    Bytes out(length);
                    const uint64_t got = v.fn(type, row.data(), prior.data(), length, 3, out.data(), limit);
                    if (cost <= limit)
                        EXPECT_EQ(cost, got);
                    else
                        EXPECT_GT(got, limit);
                }
        }
    }
}

size_t Distinct(const Bytes& b) { return std::set<uint8_t>(b.begin(), b.end()).size(); }

// Adaptive: the cheapest of the five by the cost above, the lowest type on
// a tie, unless the raw row takes no more distinct values than the
// cheapest's bytes; the bytes handed out are the chosen filter's.  Fixed
// modes give their filter; None gives the row itself.
TEST(RowFilter, ModesHandOutTheChosenFiltersBytes)
{
    struct Case {
        const char* name;
        Bytes row, prior;
        int expected;  // -1: whatever is cheapest
    };
    std::mt19937 rng(3);
    std::vector<Case> cases = {
        {"zeros: None costs nothing", Bytes(50, 0), Bytes(50, 9), 0},
        // Sub sums to 77 but takes two values where the row takes one.
        {"flat 77 over zeros: None", Bytes(50, 77), Bytes(50, 0), 0},
    };
    Bytes noise(50), ramp(50);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = uint8_t(rng());
        ramp[i] = uint8_t(3 * i);
    }
    cases.push_back({"noise under the same noise: Up", noise, noise, 2});
    // Paeth predicts the left byte here too, and loses the tie.
    cases.push_back({"ramp over zeros: Sub", ramp, Bytes(50, 0), 1});
    // Runs of two colours: Sub has the smallest sum, but 0, 10, 16 and 240
    // are more values than the row's two, so the row stays None.
    Bytes runs(48);
    for (size_t i = 0; i < runs.size(); ++i)
        runs[i] = (i / 6) % 2 ? 250 : 10;
    cases.push_back({"runs of two colours: None", runs, Bytes(48, 0), 0});
    for (int k = 0; k < 40; ++k) {
        const size_t length = 1 + rng() % 300;
        Bytes row(length), prior(length);
        for (size_t i = 0; i < length; ++i) {
            prior[i] = uint8_t(i * (k % 7) + (rng() & (k % 4 == 0 ? 255 : 7)));
            row[i] = uint8_t(prior[i] + (k & 1 ? i : 0) + (rng() & 3));
        }
        cases.push_back({"smooth rows", row, prior, -1});
    }
    for (const auto& [mask, filter] : cputest::EveryVariant(SelectRowFilter)) {
        cputest::MaskScope scope(mask);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + filter->name);
            const size_t length = c.row.size();
            int cheapest = 0;
            uint64_t best = UINT64_MAX;
            for (uint8_t t = 0; t < kFilterTypeCount; ++t) {
                const uint64_t cost = CostOf(pngtest::FilterRow(c.prior, c.row, t, 1));
                if (cost < best) {
                    best = cost;
                    cheapest = t;
                }
            }
            if (cheapest != 0 && Distinct(c.row) <= Distinct(pngtest::FilterRow(c.prior, c.row, uint8_t(cheapest), 1)))
                cheapest = 0;
            if (c.expected >= 0) {
                EXPECT_EQ(c.expected, cheapest);  // the case says what it claims
            }
            Bytes work(2 * length, 0xEE);
            const FilteredRow got =
                FilterForMode(kFilterModeAdaptive, c.row.data(), c.prior.data(), length, 1, work.data());
            EXPECT_EQ(cheapest, got.type);
            EXPECT_EQ(pngtest::FilterRow(c.prior, c.row, got.type, 1), Bytes(got.bytes, got.bytes + length));

            for (int mode = 0; mode < kFilterTypeCount; ++mode) {
                const FilteredRow fixed = FilterForMode(mode, c.row.data(), c.prior.data(), length, 1, work.data());
                EXPECT_EQ(mode, fixed.type);
                EXPECT_EQ(pngtest::FilterRow(c.prior, c.row, uint8_t(mode), 1),
                          Bytes(fixed.bytes, fixed.bytes + length));
                if (mode == 0) {
                    EXPECT_EQ(c.row.data(), fixed.bytes);
                }
            }
        }
    }
}

}  // namespace
