// The deflate engine's worker threads.
//
// Decisions:
// - Plain POSIX threads, a mutex and two condition variables: thread
//   creation reports failure as a result (the library has no exceptions), and
//   a failed start only leaves the pool smaller, which changes no byte.
// - One run at a time, announced by a generation number.  Each worker that
//   saw the generation counts itself out when it finds no index left; the
//   caller waits until all have, so a slow worker can never carry a stale
//   job into the next run, and the job's writes are ordered before the
//   caller's reads by the mutex.
// - Indices are claimed from an atomic counter: one atomic per block of
//   32,768 bytes, never per symbol.
// - A fork leaves the child with the pool's record but none of its threads
//   (and its mutex in whatever state a worker left it).  A handler counts
//   forks in the child; a pool made before the last fork is an orphan: it
//   runs every index on the caller and is released without a join, never
//   touching its lock again.  So a host's child can go on writing (the
//   same bytes, on one thread) or close the page.
#include "zip/deflate_pool.h"

#include <pthread.h>

#include <cstdlib>

#include "io/zubmem.h"
#include "errors.h"

struct ZipPool {
    pthread_mutex_t lock;
    pthread_cond_t wake;        // a new run or the stop order
    pthread_cond_t done;        // the last busy worker has finished its part
    uint64_t generation;        // number of the current run; workers keep the last seen
    int32_t busy;               // workers of the current run not yet finished
    int32_t stop;               // 1: workers leave
    ZipPoolJob job;             // the current run
    void* context;
    int32_t count;
    int32_t next;               // next unclaimed index of the current run (atomic access)
    int32_t started;            // worker threads running
    uint32_t forks;             // the process's fork count when the pool was made
    pthread_t threads[kZipPoolMaxWorkers];
};

namespace {

uint32_t g_forks = 0;  // forks into this process; atomic access
pthread_once_t g_forkWatch = PTHREAD_ONCE_INIT;

void CountFork() { __atomic_fetch_add(&g_forks, 1, __ATOMIC_RELAXED); }
void WatchForks() { pthread_atfork(nullptr, nullptr, CountFork); }

// The pool's threads belong to a parent process.
bool Orphaned(const ZipPool* p) { return p->forks != __atomic_load_n(&g_forks, __ATOMIC_RELAXED); }

void ClaimAll(ZipPool* p, ZipPoolJob job, void* context, int32_t count)
{
    for (;;) {
        const int32_t i = __atomic_fetch_add(&p->next, 1, __ATOMIC_RELAXED);
        if (i >= count)
            return;
        job(context, i);
    }
}

void* WorkerMain(void* arg)
{
    auto* p = static_cast<ZipPool*>(arg);
    uint64_t seen = 0;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!p->stop && p->generation == seen)
            pthread_cond_wait(&p->wake, &p->lock);
        if (p->stop)
            break;
        seen = p->generation;
        const ZipPoolJob job = p->job;
        void* const context = p->context;
        const int32_t count = p->count;
        pthread_mutex_unlock(&p->lock);
        ClaimAll(p, job, context, count);
        pthread_mutex_lock(&p->lock);
        if (--p->busy == 0)
            pthread_cond_signal(&p->done);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

}  // namespace

int ZipPoolCreate(ZipPool** pool, int32_t workers)
{
    pthread_once(&g_forkWatch, WatchForks);
    auto* p = static_cast<ZipPool*>(MemAlloc(sizeof(ZipPool), kMemZeroFill));
    if (!p)
        return kErrNoMemory;
    p->forks = __atomic_load_n(&g_forks, __ATOMIC_RELAXED);
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->wake, nullptr);
    pthread_cond_init(&p->done, nullptr);
    if (workers > kZipPoolMaxWorkers)
        workers = kZipPoolMaxWorkers;
    for (int32_t i = 0; i < workers; ++i) {
        if (pthread_create(&p->threads[p->started], nullptr, WorkerMain, p) != 0)
            break;
        ++p->started;
    }
    *pool = p;
    return 0;
}

int32_t ZipPoolWorkers(const ZipPool* pool) { return pool && !Orphaned(pool) ? pool->started : 0; }

void ZipPoolRun(ZipPool* pool, int32_t count, ZipPoolJob job, void* context)
{
    if (!pool || pool->started == 0 || count <= 1 || Orphaned(pool)) {
        for (int32_t i = 0; i < count; ++i)
            job(context, i);
        return;
    }
    pthread_mutex_lock(&pool->lock);
    pool->job = job;
    pool->context = context;
    pool->count = count;
    __atomic_store_n(&pool->next, 0, __ATOMIC_RELAXED);
    pool->busy = pool->started;
    ++pool->generation;
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);

    ClaimAll(pool, job, context, count);

    pthread_mutex_lock(&pool->lock);
    while (pool->busy > 0)
        pthread_cond_wait(&pool->done, &pool->lock);
    pthread_mutex_unlock(&pool->lock);
}

void ZipPoolDestroy(ZipPool** pool)
{
    if (!pool || !*pool)
        return;
    ZipPool* p = *pool;
    *pool = nullptr;
    if (Orphaned(p)) {
        MemFree(p);  // no thread to join, and the lock may be held by one that is gone
        return;
    }
    pthread_mutex_lock(&p->lock);
    p->stop = 1;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->lock);
    for (int32_t i = 0; i < p->started; ++i)
        pthread_join(p->threads[i], nullptr);
    pthread_cond_destroy(&p->done);
    pthread_cond_destroy(&p->wake);
    pthread_mutex_destroy(&p->lock);
    MemFree(p);
}

int32_t ZipThreadsFromText(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return 1;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1)
        return 1;
    return n > kZipPoolMaxWorkers + 1 ? kZipPoolMaxWorkers + 1 : int32_t(n);
}

namespace {
int32_t g_threadsOverride = 0;  // atomic access; 0: none
}  // namespace

void ZipThreadsOverride(int32_t threads)
{
    if (threads > kZipPoolMaxWorkers + 1)
        threads = kZipPoolMaxWorkers + 1;
    __atomic_store_n(&g_threadsOverride, threads > 0 ? threads : 0, __ATOMIC_RELAXED);
}

int32_t ZipThreadsWanted()
{
    if (const int32_t forced = __atomic_load_n(&g_threadsOverride, __ATOMIC_RELAXED))
        return forced;
    static const int32_t wanted = ZipThreadsFromText(std::getenv("ZUBPNG_THREADS"));
    return wanted;
}
