// Internal header of the driver: the deflate engine's worker threads.
//
// A small pool of POSIX threads that runs one job over the indices
// 0..count-1 together with the calling thread: every thread claims the next
// unclaimed index until none is left, and ZipPoolRun returns only when every
// claimed index is done.  The pool knows nothing of deflate; the engine hands
// it whole blocks (deflate_batch.cpp).  A pool of zero workers runs every
// index on the caller.
//
// Memory order: everything the caller wrote before ZipPoolRun is visible to
// the job, and everything the job wrote is visible to the caller after it
// (the pool's mutex orders both).  Jobs of one run must not share writes.
//
// Fork: in a child process a pool made before the fork has no workers; it
// runs every index on the caller and is destroyed without joining.
#pragma once

#include <cstdint>

struct ZipPool;

using ZipPoolJob = void (*)(void* context, int32_t index);

// Starts up to `workers` threads (0 to kZipPoolMaxWorkers).  A thread that
// cannot be started is simply not there: fewer workers, the same results.
// 0, or -4500 when the pool record cannot be had (*pool unchanged).
int ZipPoolCreate(ZipPool** pool, int32_t workers);
// Worker threads actually running.
int32_t ZipPoolWorkers(const ZipPool* pool);
// Runs job(context, i) for every i in 0..count-1, on the workers and the
// caller; returns when all are done.  A null pool runs them all on the caller.
void ZipPoolRun(ZipPool* pool, int32_t count, ZipPoolJob job, void* context);
// Stops and joins every worker, releases the pool and clears *pool.  A null
// place or a null pool does nothing.
void ZipPoolDestroy(ZipPool** pool);

constexpr int32_t kZipPoolMaxWorkers = 63;

// Coding threads a deflate stream may use, from the environment variable
// ZUBPNG_THREADS, read once per process: 1 (no worker) when unset or not a
// whole number from 1 up; at most kZipPoolMaxWorkers + 1.
int32_t ZipThreadsWanted();
// The rule ZipThreadsWanted applies to the variable's text (null when unset).
int32_t ZipThreadsFromText(const char* text);
// Benchmarks and tests only: streams begun from now on code `threads` blocks
// at once whatever the variable says; 0 gives the variable back its say.
void ZipThreadsOverride(int32_t threads);
