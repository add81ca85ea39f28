#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "manifest/assets.hpp"
#include "manifest/capabilities.hpp"
#include "manifest/generated.hpp"
#include "manifest/semver.hpp"

namespace trovik::manifest {

// The desktop updater's settings: where it looks for updates and the minisign public key
// (Base64 of the whole public-key file) that its packages must be signed with.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;

  // The plugin settings object: exactly "endpoints" and "pubkey".
  nlohmann::json to_json() const;
};

struct ManifestConfig {
  std::string product_name;
  std::string version;
  // Names the per-user data and cache directories of the application.
  std::string identifier;
  // Build only: the folder, relative to the manifest, whose files are the asset table.
  std::string frontend_dist;
  // The page origin a development build would load instead of the assets.
  boost::urls::url dev_url;
  // Packaging icons; the first PNG among them is the default window icon.
  std::vector<std::string> bundle_icons;
  // The shell adds the page API scripts to every web view's main frame.
  bool page_api_global = true;
  // Windows declared here; both windows are created in code, so this stays empty.
  std::vector<nlohmann::json> windows;
  // No content-security policy is injected or sent.
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  bool csp_modification_disabled = true;
  // Whether the identifier is handed to GTK as the application id.
  bool gtk_app_id = false;
  UpdaterSettings updater;
  // Settings per plugin name; the updater is the one entry.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Window icon pixels: RGBA, 8 bits each, rows top to bottom. Refers to constant data.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The one application record the shell starts from. Built once at start-up, never
// changed afterwards, so every thread may read it without locks.
struct AppManifest {
  ManifestConfig config;
  PackageDetails package;
  CapabilityTable capabilities;
  AssetTable assets;
  WindowIcon default_window_icon;
  // core, http, opener, process, updater, websocket; constant texts referred to in place.
  std::array<std::string_view, generated::PAGE_API_SCRIPT_COUNT> page_api_scripts;
};

// Builds the record of this build, with its own copy of `assets`. Fails only when the
// development URL, the version text or a capability pattern does not parse.
Result<AppManifest> build_app_manifest(const AssetTable& assets);

// The same from explicit constants.
Result<AppManifest> build_app_manifest(const generated::ConfigRow& config,
                                       const generated::CapabilityRows& capabilities,
                                       const generated::IconRow& icon, const AssetTable& assets);

}  // namespace trovik::manifest
