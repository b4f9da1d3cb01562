// r_threads.cpp -- the threads of fits started from R: forked children and
// busy processors.
//
// A forked child (parallel::mclapply, mcparallel, multicore futures)
// inherits the OpenMP runtime's record of its parent's thread pool but not
// the threads, and its first parallel region may wait for them forever.  The
// child handler of pthread_atfork runs in every child right after fork() and
// sets forked_child, under which every loop runs on the calling thread: the
// child never enters an OpenMP region and gives the bits the parent would
// give on any number of threads.  Platforms without fork() have no such
// children.
//
// The processors free at the start of a fit are those of the process less
// the runnable tasks of other processes.  Linux counts the runnable tasks
// of the machine in the fourth field of /proc/loadavg ("running/total");
// the runnable threads of this process (the caller, and pool threads still
// spinning after an earlier fit) are read from /proc/self/task/*/stat and
// left out.  Elsewhere the count is not known and nothing is taken off.
#include "host/r_threads.h"

#include <cstdio>
#include <cstring>

#include "support/parallel.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define ORBEK_HAS_FORK 1
#endif

#ifdef __linux__
#include <dirent.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

#ifdef ORBEK_HAS_FORK
void mark_child() { forked_child.store(true, std::memory_order_relaxed); }
#endif

#ifdef __linux__
// Runnable tasks of the machine (-1 when unknown).
int machine_running() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return -1;
    double l1, l5, l15;
    int running = -1, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) != 5)
        running = -1;
    std::fclose(f);
    return running;
}

// Runnable threads of this process (state R in /proc/self/task/<tid>/stat;
// the state follows the parenthesised command name).
int own_running() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    int running = 0;
    char path[64], line[512];
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", entry->d_name);
        std::FILE* f = std::fopen(path, "r");
        if (!f) continue;
        const size_t got = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[got] = '\0';
        const char* close = std::strrchr(line, ')');
        if (close && close[1] == ' ' && close[2] == 'R') ++running;
    }
    closedir(dir);
    return running > 0 ? running : 1;
}
#endif

}  // namespace

void register_fork_handler() {
#ifdef ORBEK_HAS_FORK
    static bool registered = false;
    if (!registered) registered = pthread_atfork(nullptr, nullptr, mark_child) == 0;
#endif
}

int threads_free(int wanted) {
    wanted = threads_available(wanted);
#if defined(__linux__) && defined(_OPENMP)
    if (wanted <= 1) return 1;
    const int running = machine_running();
    if (running < 0) return wanted;
    const int procs = omp_get_num_procs();
    // Counting this process's runnable threads reads a file per thread:
    // only where the machine's count, less the caller, leaves too few free.
    if (procs - (running - 1) >= wanted) return wanted;
    int others = running - own_running();
    if (others < 0) others = 0;
    const int free_procs = procs - others;
    if (free_procs < wanted) wanted = free_procs;
#endif
    return wanted > 1 ? wanted : 1;
}
