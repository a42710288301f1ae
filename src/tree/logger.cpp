#include "tree/logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace kdtree {

std::shared_ptr<spdlog::logger> getLogger() {
    // A throwing initialiser leaves the static uninitialised, so the next message tries again.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto created = spdlog::stdout_color_mt("KDTREE_LOGGER", spdlog::color_mode::automatic);
        created->set_level(spdlog::level::info);
        return created;
    }();
    return logger;
}

spdlog::logger& detail::createdLogger() { return *getLogger(); }

}  // namespace kdtree
