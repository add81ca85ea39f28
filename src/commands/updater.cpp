/*
 * Runs one update pass as a coroutine: build the updater, check, then download and install, where
 * an error text from any step ends the pass. Events tell the page of progress along the way, while
 * the returned value carries only the outcome.
 */
#include "commands/updater.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace trovik::commands {

using updater::Updater;
using updater::UpdaterConfig;

std::uint8_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> content_length) {
  if (!content_length) {
    return 0;
  }
  double percent = static_cast<double>(received) / static_cast<double>(*content_length) * 100.0;
  // Tested before the clamp, which would let NaN through to a cast that is undefined for it.
  if (std::isnan(percent)) {
    return 0;
  }
  // An out-of-range double has no defined conversion, so the clamp comes first: 1 of 3 bytes gives
  // 33, 5 of 1 gives 500 and so 255.
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
}

boost::asio::awaitable<std::optional<std::string>> check_for_updates(
    std::shared_ptr<shell::AppHandle> app, UpdaterConfig config) {
  auto updater = Updater::build(std::move(config));
  if (!updater.ok()) {
    co_return updater.error();
  }
  auto found = co_await updater.value().check(*app);
  if (!found.ok()) {
    co_return found.error();
  }
  if (!found.value()) {
    co_return std::nullopt;
  }
  // Refers into `found`, which therefore has to live until the install below has finished.
  const auto& update = *found.value();
  app->emit(UPDATE_AVAILABLE_EVENT, {{"version", update.version()}});

  // Belongs to the chunk callback, which runs on this task only.
  std::uint64_t received = 0;
  // Each call brings the size of one chunk, so the sum is kept in this coroutine's frame, which
  // outlasts the awaited download.
  updater::ChunkCallback on_chunk = [app, &received](std::size_t length,
                                                     std::optional<std::uint64_t> content_length) {
    received += length;
    app->emit(UPDATE_PROGRESS_EVENT, {{"percent", progress_percent(received, content_length)}});
  };
  updater::FinishCallback on_finish = [app] {
    app->emit(UPDATE_READY_EVENT, nlohmann::json::object());
  };
  co_return co_await updater.value().download_and_install(*app, update, std::move(on_chunk),
                                                          std::move(on_finish));
}

boost::asio::awaitable<std::optional<std::string>> check_for_updates(
    std::shared_ptr<shell::AppHandle> app) {
  UpdaterConfig config = UpdaterConfig::for_this_app();
  co_return co_await check_for_updates(std::move(app), std::move(config));
}

}  // namespace trovik::commands
