/*
 * Assembles the application record from the generated constants. The short overload supplies this
 * build's constants, and the long one does the work: it copies the settings into owned strings,
 * parses the development URL and the version, builds the capability table and finally moves the
 * parts into one record. Each step that can fail returns its error at once, so a caller gets
 * either a complete record or a message.
 */
#include "manifest/manifest.hpp"

#include <boost/url/parse.hpp>

namespace trovik::manifest {
namespace {

std::vector<std::string> texts(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

nlohmann::json UpdaterSettings::to_json() const {
  return nlohmann::json{{"endpoints", endpoints}, {"pubkey", pubkey}};
}

Result<AppManifest> build_app_manifest(const AssetTable& assets) {
  return build_app_manifest(generated::CONFIG, generated::CAPABILITIES, generated::WINDOW_ICON,
                            assets);
}

Result<AppManifest> build_app_manifest(const generated::ConfigRow& row,
                                       const generated::CapabilityRows& capability_rows,
                                       const generated::IconRow& icon, const AssetTable& assets) {
  ManifestConfig config;
  config.product_name = std::string(row.product_name);
  config.version = std::string(row.version);
  config.identifier = std::string(row.identifier);

  // The parsed view refers to the row's text; assigning it to config.dev_url makes an owned copy.
  // The text needs a scheme, because parse_uri does not accept relative references.
  const auto dev_url = boost::urls::parse_uri(row.dev_url);
  if (!dev_url) {
    return Failure{"invalid development URL `" + std::string(row.dev_url) +
                   "`: " + dev_url.error().message()};
  }
  config.dev_url = *dev_url;

  config.frontend_dist = std::string(row.frontend_dist);
  config.bundle_icons = texts(row.bundle_icons);
  config.page_api_global = row.page_api_global;
  if (row.csp) {
    config.csp = std::string(*row.csp);
  }
  config.freeze_prototype = row.freeze_prototype;
  config.csp_modification_disabled = row.csp_modification_disabled;
  config.gtk_app_id = row.gtk_app_id;

  config.updater.endpoints = texts(row.updater_endpoints);
  config.updater.pubkey = std::string(row.updater_pubkey);
  // Has to follow the two assignments above, because to_json copies the values and later changes
  // to config.updater would not reach this object.
  config.plugins["updater"] = config.updater.to_json();

  auto version = SemanticVersion::parse(row.version);
  if (!version) {
    return Failure{"invalid semantic version `" + std::string(row.version) + "`"};
  }
  // Copies the product name, so this must come before config is moved into the record below.
  PackageDetails package{config.product_name, std::move(version).value(),
                         std::string(row.package_authors), std::string(row.package_description),
                         std::string(row.package_name)};

  auto capabilities = CapabilityTable::build(capability_rows);
  if (!capabilities) {
    return Failure{capabilities.error()};
  }

  // The asset table is copied, but the icon still refers to the caller's pixels, which must
  // outlive the record. The page scripts come from the generated constants in both overloads.
  return AppManifest{std::move(config),
                     std::move(package),
                     std::move(capabilities).value(),
                     assets,
                     WindowIcon{icon.rgba, icon.width, icon.height},
                     generated::PAGE_API_SCRIPTS};
}

}  // namespace trovik::manifest
