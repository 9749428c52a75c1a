// Runs jobs 0..n-1 on `workers` threads and hands each result to `done`
// on the calling thread in job order, as soon as it and all before it are
// finished, so output keeps the input's order while work runs ahead.
// One worker runs everything on the calling thread.
//
// Waits are kept to what the order needs: workers take jobs from an atomic
// counter (no lock), and a finished job wakes the calling thread only when
// it is the very one that thread waits for; every other result is stored
// and found ready when its turn comes, with no sleep and no wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zubtool {

template <typename Result, typename Run, typename Done>
void RunOrdered(size_t n, size_t workers, Run run, Done done)
{
    if (workers <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i)
            done(i, run(i));
        return;
    }
    constexpr size_t kNobody = SIZE_MAX;
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::optional<Result>> results(n);
    size_t waitingFor = kNobody;  // the job the calling thread sleeps on; under `lock`
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n)
                return;
            Result r = run(i);
            bool wake;
            {
                std::lock_guard<std::mutex> hold(lock);
                results[i] = std::move(r);
                wake = i == waitingFor;
            }
            if (wake)
                ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::min(workers, n); ++t)
        threads.emplace_back(work);
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> hold(lock);
        if (!results[i].has_value()) {
            waitingFor = i;
            ready.wait(hold, [&] { return results[i].has_value(); });
            waitingFor = kNobody;
        }
        Result r = std::move(*results[i]);
        results[i].reset();
        hold.unlock();
        done(i, std::move(r));
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace zubtool
