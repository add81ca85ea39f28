#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "updater/updater.hpp"

namespace trovik::commands {

inline constexpr const char* UPDATE_AVAILABLE_EVENT = "update://available";
inline constexpr const char* UPDATE_PROGRESS_EVENT = "update://progress";
inline constexpr const char* UPDATE_READY_EVENT = "update://ready";

// The percent of "update://progress": received / content length * 100, clamped to 0..255
// and truncated; 0 without a content length or for 0 / 0, 255 for a count above 0 / 0.
std::uint8_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> content_length);

// Checks for a newer release and, when there is one, downloads and installs it, telling
// the page through the "update://" events. Answers nothing (the page gets null) when no
// newer release exists or it was installed, else the rejection text.
boost::asio::awaitable<std::optional<std::string>> check_for_updates(
    std::shared_ptr<shell::AppHandle> app, updater::UpdaterConfig config);

// The page command: the same with the application's own updater configuration.
boost::asio::awaitable<std::optional<std::string>> check_for_updates(
    std::shared_ptr<shell::AppHandle> app);

}  // namespace trovik::commands
