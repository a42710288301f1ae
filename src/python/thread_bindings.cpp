/*
 * Gives Python a process-wide cap on TBB's threads, held in one heap-allocated global_control. The
 * setter swaps that object under a mutex; the getter asks TBB for the cap in force and clips it to
 * the core count. The cap lasts as long as the object lives, so lifting it means deleting the
 * object.
 */
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <nanobind/nanobind.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

namespace {

std::mutex limitMutex;
/// The limit setThreadCount set, if any. Never destroyed at exit: the task pool may be torn down
/// before the module's statics are.
tbb::global_control* threadLimit = nullptr;

std::size_t coreCount() { return static_cast<std::size_t>(tbb::info::default_concurrency()); }

}  // namespace

void bindThreadCount(nb::module_& m) {
    m.def(
        "setThreadCount",
        [](long long count) {
            if (count < 0) {
                throw nb::value_error(("setThreadCount(): the count must be 0 (every core) or positive, not " +
                                       std::to_string(count))
                                          .c_str());
            }
            std::lock_guard<std::mutex> lock(limitMutex);
            // Deletes the old limit on leaving the block: after the new one exists and, being
            // declared after the lock, with the mutex still held. TBB applies the smallest living
            // limit, so going from 2 to 6 stays at 2 until the old object is gone, with no
            // unlimited moment between.
            std::unique_ptr<tbb::global_control> previous(threadLimit);
            threadLimit = nullptr;
            if (count > 0) {
                threadLimit = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                                      static_cast<std::size_t>(count));
            }
        },
        "count"_a,
        "Limit every build and batch query of the process to count threads, the calling thread\n"
        "included (1: none but the caller); 0 lifts the limit, so that every core is used again, as\n"
        "at import. A limit above the number of cores uses them all. For a pool of worker processes\n"
        "on one machine, each should take its share of the cores. Trees and answers do not depend\n"
        "on the count. ValueError for a negative count.");
    m.def(
        "getThreadCount",
        [] {
            const std::size_t limit =
                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
            // On 8 cores, a limit of 16 reports 8 and a limit of 2 reports 2.
            return limit < coreCount() ? limit : coreCount();
        },
        "The number of threads a build or batch query may use: the cores this process may run on,\n"
        "or fewer under setThreadCount.");
}

}  // namespace mirelcast
