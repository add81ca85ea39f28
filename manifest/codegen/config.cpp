/*
 * Turns the application manifest into one constant configuration row. Settings the program has no
 * place for are refused first, so that they fail the build and are not silently ignored. Lists
 * become named arrays ahead of the row, and everything else is written inline.
 */
#include <stdexcept>

#include "codegen.hpp"

namespace trovik::codegen {
namespace {

using nlohmann::json;

// Adds the array to defs and returns its name for use in the row. The list needs at least one
// item, since C++ has no zero-length arrays; the caller picks an id that is unique within the
// file.
std::string text_list(std::string& defs, std::string_view id, const json& list,
                      std::string_view where) {
  defs += "constexpr std::string_view " + std::string(id) + "[] = {";
  for (const auto& item : list) {
    defs += text_value(item, where) + ", ";
  }
  defs += "};\n";
  return std::string(id);
}

// Only a JSON boolean is accepted: get throws for 1 or "true".
std::string flag(const json& value) {
  return value.get<bool>() ? "true" : "false";
}

}  // namespace

std::string generate_config(const json& manifest) {
  const auto& app = manifest.at("app");
  const auto& security = app.at("security");
  if (!app.at("windows").empty()) {
    throw std::runtime_error("windows are created in code; the manifest declares none");
  }
  const auto& plugins = manifest.at("plugins");
  if (plugins.size() != 1 || !plugins.contains("updater")) {
    throw std::runtime_error("the updater is the one plugin with settings in the manifest");
  }
  const auto& updater = plugins["updater"];
  // Two keys in all, with endpoints among them, leaves room for just one more. That it is pubkey
  // is settled when the row reads it with at, which throws if it is missing.
  if (updater.size() != 2 || updater.at("endpoints").empty()) {
    throw std::runtime_error("updater settings are \"endpoints\" (not empty) and \"pubkey\"");
  }
  const auto& package = manifest.at("package");

  std::string defs;
  const auto icons = text_list(defs, "bundle_icons", manifest.at("bundle").at("icons"), "icons");
  const auto endpoints = text_list(defs, "updater_endpoints", updater["endpoints"], "endpoints");
  const auto& csp = security.at("csp");
  // The key has to be there, but null is a valid value and means no policy; an empty string would
  // still be written as a text.
  const std::string csp_value = csp.is_null() ? "std::nullopt" : text_value(csp, "csp");

  // The initializer is positional, so these values must stand in the order of ConfigRow's members.
  // Two neighbours of the same type, such as the flags, could be swapped without a compile error.
  const std::string row =
      "{\n    " + text_value(manifest.at("product_name"), "product_name") + ",\n    " +
      text_value(manifest.at("version"), "version") + ",\n    " +
      text_value(manifest.at("identifier"), "identifier") + ",\n    " +
      text_value(manifest.at("build").at("frontend_dist"), "frontend_dist") + ",\n    " +
      text_value(manifest.at("build").at("dev_url"), "dev_url") + ",\n    " + icons + ",\n    " +
      flag(app.at("page_api_global")) + ",\n    " + csp_value + ",\n    " +
      flag(security.at("freeze_prototype")) + ",\n    " +
      flag(security.at("csp_modification_disabled")) + ",\n    " + flag(app.at("gtk_app_id")) +
      ",\n    " + endpoints + ",\n    " + text_value(updater.at("pubkey"), "pubkey") + ",\n    " +
      text_value(package.at("authors"), "authors") + ",\n    " +
      text_value(package.at("description"), "description") + ",\n    " +
      text_value(package.at("package_name"), "package_name") + ",\n}";

  return file_header() + "namespace trovik::manifest::generated {\nnamespace {\n\n" + defs +
         "\n}  // namespace\n\nconstinit const ConfigRow CONFIG = " + row +
         ";\n\n}  // namespace trovik::manifest::generated\n";
}

}  // namespace trovik::codegen
