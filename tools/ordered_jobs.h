// Runs jobs 0..n-1 on `workers` threads and hands each result to `done`
// on the calling thread in job order, as soon as it and all before it are
// finished, so output keeps the input's order while work runs ahead.
// One worker runs everything on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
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
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::optional<Result>> results(n);
    size_t next = 0;
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next == n)
                    return;
                i = next++;
            }
            Result r = run(i);
            std::lock_guard<std::mutex> hold(lock);
            results[i] = std::move(r);
            ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::min(workers, n); ++t)
        threads.emplace_back(work);
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return results[i].has_value(); });
        Result r = std::move(*results[i]);
        results[i].reset();
        hold.unlock();
        done(i, std::move(r));
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace zubtool
