// A one-line progress bar on standard error, drawn only when asked for and
// when standard error is a terminal, so logs and pipes stay clean.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace zubtool {

// Draws the bar in place by returning to the start of the line and overwriting it. Callers pass a
// running count to update, which redraws only when the whole percentage changes, so it can be
// called for small steps. The destructor ends the line, but only if a bar was drawn.
class Progress {
public:
    Progress(bool wanted, std::string label, uint64_t total, const char* unit)
        : on_(wanted && total > 0 && isatty(STDERR_FILENO)), label_(std::move(label)), unit_(unit), total_(total)
    {
    }
    ~Progress()
    {
        if (on_ && drawn_)
            std::fputc('\n', stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t done)
    {
        if (!on_)
            return;
        // A zero total never gets here, since on_ is false for it. With 50 of 200 done this gives
        // 25, and 25 * 30 / 100 fills 7 of the 30 cells.
        int percent = int(done >= total_ ? 100 : done * 100 / total_);
        if (drawn_ && percent == percent_)
            return;
        percent_ = percent;
        drawn_ = true;
        constexpr int kWidth = 30;
        char bar[kWidth + 1];
        int filled = percent * kWidth / 100;
        for (int i = 0; i < kWidth; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = 0;
        std::fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu %s", label_.c_str(), bar, percent,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), unit_);
        std::fflush(stderr);
    }

private:
    bool on_;
    std::string label_;
    const char* unit_;
    uint64_t total_;
    int percent_ = -1;
    bool drawn_ = false;
};

}  // namespace zubtool
