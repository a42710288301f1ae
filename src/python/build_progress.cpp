// prebuildTree with a progress bar: the build runs on a worker thread while the caller's thread,
// the interpreter lock released between updates, shows how far it has come.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "tree/build_progress.h"
#include "tree/kdtree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

using kdtree::KDTree;

namespace {

// tqdm's bar when tqdm is installed, else a line on standard error rewritten in place.
class ProgressDisplay {
public:
    ProgressDisplay() {
        try {
            bar = nb::module_::import_("tqdm").attr("tqdm")("total"_a = 100, "desc"_a = "prebuildTree", "unit"_a = "%",
                                                          "leave"_a = true);
        } catch (nb::python_error&) {
            stderrStream = nb::module_::import_("sys").attr("stderr");
        }
    }

    void show(int percent) {
        if (percent == shown) return;
        shown = percent;
        if (bar.is_valid()) {
            bar.attr("n") = percent;
            bar.attr("refresh")();
        } else {
            stderrStream.attr("write")(nb::str(("\rprebuildTree: " + std::to_string(percent) + "%").c_str()));
            stderrStream.attr("flush")();
        }
    }

    void close() {
        if (bar.is_valid()) {
            bar.attr("close")();
        } else {
            stderrStream.attr("write")(nb::str("\n"));
            stderrStream.attr("flush")();
        }
    }

private:
    nb::object bar;
    nb::object stderrStream;
    int shown = -1;
};

KDTree& prebuildWithProgress(KDTree& tree, bool progress) {
    if (!progress) return tree.prebuildTree();
    ProgressDisplay display;
    kdtree::BuildProgress counter;
    std::exception_ptr failure;
    bool finished = false;
    std::mutex mutex;
    std::condition_variable ended;
    std::exception_ptr displayFailure;
    {
        const nb::gil_scoped_release release;
        std::thread worker([&] {
            try {
                tree.prebuildTree(&counter);
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard guard(mutex);
            finished = true;
            ended.notify_all();
        });
        for (;;) {
            std::unique_lock lock(mutex);
            if (ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) break;
            lock.unlock();
            if (displayFailure) continue;
            const nb::gil_scoped_acquire acquire;
            try {
                display.show(static_cast<int>(counter.fraction() * 100));
            } catch (...) {
                // The build goes on to its end either way; the display's error is raised after.
                displayFailure = std::current_exception();
            }
        }
        worker.join();
    }
    // The bar is closed however the build and the display ended.
    try {
        if (!failure && !displayFailure) display.show(static_cast<int>(counter.fraction() * 100));
    } catch (...) {
        displayFailure = std::current_exception();
    }
    try {
        display.close();
    } catch (...) {
        if (!displayFailure) displayFailure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (displayFailure) std::rethrow_exception(displayFailure);
    return tree;
}

}  // namespace

void bindPrebuild(nb::class_<KDTree>& cls) {
    cls.def("prebuildTree", &prebuildWithProgress, "progress"_a = false, nb::rv_policy::reference_internal,
            "Prebuild the KDTree for faster queries.\n"
            "\n"
            "With progress=True a progress bar shows how much of the tree is built (tqdm's when it is\n"
            "installed, else a line on standard error); it reaches 100% when the last node is made.");
}

}  // namespace mirelcast
