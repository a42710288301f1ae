#pragma once

#include <memory>
#include <sstream>

#include <spdlog/spdlog.h>

namespace kdtree {

/// The process's logger "KDTREE_LOGGER" (colour stdout sink, level info), created on first use.
std::shared_ptr<spdlog::logger> getLogger();

namespace detail {

/// The logger itself, created on first use; no reference count is touched per message.
spdlog::logger& loggerInstance();

template <class... Pieces>
void log(spdlog::level::level_enum level, const Pieces&... pieces) {
    spdlog::logger& logger = loggerInstance();
    // The level is asked first, so a dropped message costs no formatting.
    if (!logger.should_log(level)) return;
    std::ostringstream message;
    (message << ... << pieces);
    const std::string text = message.str();
    logger.log(spdlog::source_loc{}, level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace detail

/// Whether debug lines are written at the logger's current level.
inline bool debugLinesWritten() { return detail::loggerInstance().should_log(spdlog::level::debug); }

/// Each piece is written as by stream insertion, one after another, into one message.
template <class... Pieces>
void logDebug(const Pieces&... pieces) {
    detail::log(spdlog::level::debug, pieces...);
}
template <class... Pieces>
void logInfo(const Pieces&... pieces) {
    detail::log(spdlog::level::info, pieces...);
}
template <class... Pieces>
void logWarning(const Pieces&... pieces) {
    detail::log(spdlog::level::warn, pieces...);
}
template <class... Pieces>
void logError(const Pieces&... pieces) {
    detail::log(spdlog::level::err, pieces...);
}

}  // namespace kdtree
