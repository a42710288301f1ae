#pragma once

#include <memory>
#include <sstream>

#include <spdlog/spdlog.h>

namespace kdtree {

/// The process's logger "KDTREE_LOGGER" (colour stdout sink, level info), created on first use.
std::shared_ptr<spdlog::logger> getLogger();

namespace detail {

/// getLogger's logger, by reference.
spdlog::logger& createdLogger();

/// The logger itself, created on first use; no reference count is touched per message. Inline,
/// so asking it for a level costs no call.
inline spdlog::logger& loggerInstance() {
    static spdlog::logger& instance = createdLogger();
    return instance;
}

/// Formats and writes a message the logger takes at `level`. Kept out of line, so the callers
/// of log stay small.
template <class... Pieces>
[[gnu::noinline, gnu::cold]] void write(spdlog::logger& logger, spdlog::level::level_enum level,
                                        const Pieces&... pieces) {
    std::ostringstream message;
    (message << ... << pieces);
    const std::string text = message.str();
    logger.log(spdlog::source_loc{}, level, spdlog::string_view_t(text.data(), text.size()));
}

/// The level is asked first, inline, so a dropped message costs a load and a comparison: no
/// call and no formatting.
template <class... Pieces>
[[gnu::always_inline]] inline void log(spdlog::level::level_enum level, const Pieces&... pieces) {
    spdlog::logger& logger = loggerInstance();
    if (logger.should_log(level)) write(logger, level, pieces...);
}

}  // namespace detail

/// Whether debug lines are written at the logger's current level.
inline bool debugLinesWritten() { return detail::loggerInstance().should_log(spdlog::level::debug); }

/// Each piece is written as by stream insertion, one after another, into one message.
template <class... Pieces>
[[gnu::always_inline]] inline void logDebug(const Pieces&... pieces) {
    detail::log(spdlog::level::debug, pieces...);
}
template <class... Pieces>
[[gnu::always_inline]] inline void logInfo(const Pieces&... pieces) {
    detail::log(spdlog::level::info, pieces...);
}
template <class... Pieces>
[[gnu::always_inline]] inline void logWarning(const Pieces&... pieces) {
    detail::log(spdlog::level::warn, pieces...);
}
template <class... Pieces>
[[gnu::always_inline]] inline void logError(const Pieces&... pieces) {
    detail::log(spdlog::level::err, pieces...);
}

}  // namespace kdtree
