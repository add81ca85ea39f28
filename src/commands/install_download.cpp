/*
 * Turns a streamed transfer into one bounded string, and a status number into readable text. The
 * pieces are collected by a callback, and how the transfer ended decides between body and error.
 */
#include "commands/install_download.hpp"

#include "common/http_status.hpp"
#include "updater/download.hpp"

namespace trovik::commands {

std::string http_status_text(long status) {
  const auto phrase = http_status::reason_phrase(status);
  return phrase ? std::to_string(status) + " " + std::string(*phrase) : std::to_string(status);
}

boost::asio::awaitable<FetchResult> fetch_small(shell::AppHandle& app, std::string url,
                                                std::size_t max_bytes) {
  std::string body;
  // Named, not temporaries: GCC 12 destroys the temporaries of a co_await operand twice.
  updater::PieceCallback on_piece = [&](std::string piece, std::optional<std::uint64_t>) {
    // Checked before appending, so the body never exceeds the limit. With a limit of 16384 and
    // 16000 bytes held, a piece of 384 is kept and one of 385 ends the transfer.
    if (body.size() + piece.size() > max_bytes) {
      return false;
    }
    body += piece;
    return true;
  };
  updater::DownloadRequest request{.url = std::move(url)};
  const updater::TransferEnd end =
      co_await updater::transfer(app, std::move(request), std::move(on_piece));
  switch (end.kind) {
    case updater::TransferEnd::Kind::Complete:
      co_return FetchResult{std::move(body), {}};
    case updater::TransferEnd::Kind::BadStatus:
      co_return FetchResult{{}, "HTTP " + http_status_text(end.status)};
    case updater::TransferEnd::Kind::Failed:
      co_return FetchResult{{}, end.error};
    // A stopped transfer leaves the switch for the size error below.
    case updater::TransferEnd::Kind::Stopped:
      break;
  }
  co_return FetchResult{{}, "response larger than " + std::to_string(max_bytes) + " bytes"};
}

}  // namespace trovik::commands
