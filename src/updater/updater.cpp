/*
 * Finds, downloads and installs updates as coroutines that leave the blocking work to a pool. An
 * Update from check carries what the later steps need: download uses its URL and install its
 * signature. Failures come back as values holding a text. The methods are const and work from the
 * configuration fixed at build; the updater, the pool and the Update are held by reference, so
 * they must outlive the awaited call.
 */
#include "updater/updater.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "common/http_status.hpp"
#include "common/run_blocking.hpp"
#include "updater/minisign.hpp"

namespace trovik::updater {
namespace {

constexpr const char* NO_ENDPOINTS = "Updater does not have any endpoints set.";
constexpr const char* INSECURE_ENDPOINT =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* NO_VALID_RELEASE = "Could not fetch a valid release JSON from the remote";

// An empty answer means the endpoint is usable. A relative address fails to parse, while a
// well-formed http address parses but is refused for its scheme.
Status check_endpoint(const std::string& endpoint) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url) {
    return "invalid updater endpoint `" + endpoint + "`: " + url.error().message();
  }
  if (url->scheme_id() != boost::urls::scheme::https) {
    return std::string(INSECURE_ENDPOINT);
  }
  return std::nullopt;
}

// The backquotes are part of the text, as in "`Download request failed with status: 404 Not
// Found`". A status without a known phrase still shows its number.
std::string download_status_text(long status) {
  auto phrase = http_status::reason_phrase(status).value_or("<unknown status code>");
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(phrase) + "`";
}

// Checks the package's signature, then installs it; run off the asynchronous runtime.
Status verify_and_install(const std::string& pubkey, const std::string& signature,
                          const InstallTarget& target, std::span<const std::uint8_t> package) {
  // The key is first parsed here, not in build, so a malformed key shows up only once an install
  // is tried.
  auto key = minisign::parse_public_key(pubkey);
  if (auto* error = std::get_if<std::string>(&key)) {
    return *error;
  }
  // A text from verify ends the work before install_package is reached; an empty answer lets it go
  // on.
  if (auto failed = minisign::verify(std::get<minisign::PublicKey>(key), signature, package)) {
    return failed;
  }
  return install_package(target, package);
}

}  // namespace

// Fields not set here keep their defaults, so the install target still comes from the environment
// at the time of the call.
UpdaterConfig UpdaterConfig::from_manifest(const manifest::AppManifest& manifest) {
  UpdaterConfig config;
  config.endpoints = manifest.config.updater.endpoints;
  config.pubkey = manifest.config.updater.pubkey;
  config.app_name = manifest.package.name;
  config.current_version = manifest.package.version.to_string();
  return config;
}

UpdaterConfig UpdaterConfig::for_this_app() {
  const auto& row = manifest::generated::CONFIG;
  UpdaterConfig config;
  config.endpoints.assign(row.updater_endpoints.begin(), row.updater_endpoints.end());
  config.pubkey = std::string(row.updater_pubkey);
  config.app_name = std::string(row.product_name);
  config.current_version = std::string(row.version);
  return config;
}

// The constructor is private, so these checks come before an Updater is made: there is at least
// one endpoint, the version parses and the platform is supported.
Result<Updater> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) {
    return Failure{NO_ENDPOINTS};
  }
  // The parsed version serves for comparing releases; the text stays in the configuration for the
  // user agent and for Update.
  auto current = manifest::SemanticVersion::parse(config.current_version);
  if (!current.ok()) {
    return Failure{current.error()};
  }
  auto target = current_target();
  if (!target.ok()) {
    return Failure{target.error()};
  }
  return Updater(std::move(config), std::move(current.value()), std::move(target.value()));
}

std::string Updater::user_agent() const {
  return "trovik-desktop-updater/" + config_.current_version;
}

boost::asio::awaitable<Result<std::optional<Update>>> Updater::check(BlockingPool& pool) const {
  // All endpoints are checked before the first request, so a bad third entry fails the whole call
  // even if the first would have answered.
  for (const auto& endpoint : config_.endpoints) {
    if (auto invalid = check_endpoint(endpoint)) {
      co_return Failure{*invalid};
    }
  }
  std::optional<std::string> last_error;
  for (const auto& endpoint : config_.endpoints) {
    DownloadRequest request{.url = endpoint,
                            .headers = {"Accept: application/json"},
                            .user_agent = user_agent(),
                            .trust = config_.trust,
                            .protocols = "https",
                            .http_1_1 = true};
    // Declared inside the loop so that part of a failed response is not mixed into the next
    // endpoint's body. The callback refers to it, and it stays alive in the coroutine while the
    // transfer is awaited.
    std::string body;
    // Named, not a temporary: GCC 12 destroys the temporaries of a co_await operand twice.
    PieceCallback on_piece = [&body](std::string piece, std::optional<std::uint64_t>) {
      body += piece;
      return true;
    };
    TransferEnd end = co_await transfer(pool, std::move(request), std::move(on_piece));
    // A failed transfer, a bad status or an unusable manifest is only remembered, and the next
    // endpoint gets its turn.
    if (end.kind == TransferEnd::Kind::Failed) {
      last_error = end.error;
      continue;
    }
    if (end.kind == TransferEnd::Kind::BadStatus) {
      last_error = NO_VALID_RELEASE;
      continue;
    }
    auto release = parse_release(body, target_, config_.install.kind(), current_);
    if (!release.ok()) {
      last_error = release.error();
      continue;
    }
    // The first readable manifest decides. If it offers nothing newer, later endpoints are not
    // asked, even if one of them has a newer release.
    if (!release.value()) {
      co_return std::optional<Update>();
    }
    co_return std::optional<Update>(Update{config_.current_version, std::move(*release.value())});
  }
  // With every endpoint failed, the error of the last one tried is reported: a bad status from the
  // first followed by a parse error from the second gives the parse error.
  co_return Failure{last_error.value_or(NO_VALID_RELEASE)};
}

boost::asio::awaitable<Result<Package>> Updater::download(BlockingPool& pool, const Update& update,
                                                          ChunkCallback on_chunk,
                                                          FinishCallback on_finish) const {
  // Unlike in check, http is accepted as well as https. The bytes are not verified here; that
  // happens in install.
  DownloadRequest request{.url = update.release.download_url,
                          .headers = {"Accept: application/octet-stream"},
                          .user_agent = user_agent(),
                          .trust = config_.trust,
                          .protocols = "http,https",
                          .http_1_1 = true,
                          .own_length_check = true};
  // Shared ownership lets the finished buffer pass to the caller and on to install as a read-only
  // Package without copying its contents.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The chunk callback is optional and runs before the piece is stored. It gets the length of this
  // piece, not a running total, so a progress display has to add them up.
  PieceCallback on_piece = [&](std::string piece, std::optional<std::uint64_t> content_length) {
    if (on_chunk) {
      on_chunk(piece.size(), content_length);
    }
    bytes->insert(bytes->end(), piece.begin(), piece.end());
    return true;
  };
  TransferEnd end = co_await transfer(pool, std::move(request), std::move(on_piece));
  // On either failure the bytes received so far are dropped and on_finish is not called.
  if (end.kind == TransferEnd::Kind::BadStatus) {
    co_return Failure{download_status_text(end.status)};
  }
  if (end.kind == TransferEnd::Kind::Failed) {
    co_return Failure{end.error};
  }
  if (on_finish) {
    on_finish();
  }
  co_return Package(std::move(bytes));
}

boost::asio::awaitable<Status> Updater::install(BlockingPool& pool, const Update& update,
                                                Package package) const {
  // The work owns copies of the key, signature and target and a share of the package, so on the
  // pool it does not reach back into the updater or the Update. The package must not be null, as
  // it is dereferenced there.
  std::function<Status()> work = [pubkey = config_.pubkey, signature = update.release.signature,
                                  target = config_.install, package = std::move(package)] {
    return verify_and_install(pubkey, signature, target, *package);
  };
  co_return co_await run_blocking<Status>(pool, std::move(work));
}

boost::asio::awaitable<Status> Updater::download_and_install(BlockingPool& pool,
                                                             const Update& update,
                                                             ChunkCallback on_chunk,
                                                             FinishCallback on_finish) const {
  // Both callbacks go to the download alone, so on_finish marks the end of the transfer, before
  // verification and installation begin.
  auto package = co_await download(pool, update, std::move(on_chunk), std::move(on_finish));
  if (!package.ok()) {
    co_return package.error();
  }
  co_return co_await install(pool, update, std::move(package.value()));
}

}  // namespace trovik::updater
