#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "common/blocking_pool.hpp"
#include "common/result.hpp"
#include "manifest/manifest.hpp"
#include "manifest/semver.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

namespace trovik::updater {

// Everything an updater is built from.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // update manifest URLs, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string app_name;
  std::string current_version;
  HttpTrust trust;
  InstallTarget install = InstallTarget::from_environment();

  // The application's own updater: the manifest's updater settings, name and version.
  static UpdaterConfig from_manifest(const manifest::AppManifest& manifest);
  // The same from the constants that the manifest of this build is made from.
  static UpdaterConfig for_this_app();
};

// A release newer than the running version, for this system.
struct Update {
  std::string current_version;
  Release release;
  const std::string& version() const { return release.version_text; }
};

using Package = std::shared_ptr<const std::vector<std::uint8_t>>;

// Called with each received piece's length and the response's content length, if any.
using ChunkCallback =
    std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;
// Called once after the last piece.
using FinishCallback = std::function<void()>;

// The desktop self-updater. Network transfers and installs run on the pool for blocking
// work; the callbacks run on the awaiting coroutine, in order.
class Updater {
 public:
  static Result<Updater> build(UpdaterConfig config);

  // Asks the endpoints, in order, for the latest release; nothing when it is not newer
  // than the running version.
  boost::asio::awaitable<Result<std::optional<Update>>> check(BlockingPool& pool) const;

  // Fetches the package, holding it in memory.
  boost::asio::awaitable<Result<Package>> download(BlockingPool& pool, const Update& update,
                                                   ChunkCallback on_chunk,
                                                   FinishCallback on_finish) const;

  // Verifies the package's signature against the public key, then installs it.
  boost::asio::awaitable<Status> install(BlockingPool& pool, const Update& update,
                                         Package package) const;

  boost::asio::awaitable<Status> download_and_install(BlockingPool& pool, const Update& update,
                                                      ChunkCallback on_chunk,
                                                      FinishCallback on_finish) const;

 private:
  Updater(UpdaterConfig config, manifest::SemanticVersion current, std::string target)
      : config_(std::move(config)), current_(std::move(current)), target_(std::move(target)) {}

  std::string user_agent() const;

  UpdaterConfig config_;
  manifest::SemanticVersion current_;
  std::string target_;
};

}  // namespace trovik::updater
