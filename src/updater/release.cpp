/*
 * Reads an update manifest's JSON into the release meant for one platform, and builds the platform
 * name of this build. parse_release checks field by field and stops at the first failure, using
 * the small lookup helpers for uniform error texts. It has three outcomes: a failure, a success
 * holding no release, and a success holding one. The version, date, notes and the shape of
 * "platforms" are checked even when the version turns out not to be newer.
 */
#include "updater/release.hpp"

#include "common/json_input.hpp"

#include <variant>

namespace trovik::updater {
namespace {

using nlohmann::json;

Failure manifest_error(std::string_view what) {
  return Failure{"invalid update manifest: " + std::string(what)};
}

// The pointer leads into the given object and is good only while that object stays unchanged. A
// missing key gives null, whereas a key holding JSON null gives a pointer to that value.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and JSON null both succeed as empty; a value of another type, such as 5, is a
// failure.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return manifest_error(std::string("`") + key + "` must be a string");
  }
  return std::optional<std::string>(value->get<std::string>());
}

// The where text goes before the key: "platform " with "url" reads "platform `url` must be a
// string".
Result<std::string> required_text(const json& object, const char* key, std::string_view where) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return manifest_error(std::string(where) + "`" + key + "` must be a string");
  }
  return value->get<std::string>();
}

}  // namespace

// The preprocessor picks both halves, so the answer describes what the program was built for, not
// the machine it runs on.
Result<std::string> current_target() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  return Failure{"Unsupported OS, expected one of `linux`, `darwin` or `windows`."};
#endif
#if defined(__x86_64__)
  std::string arch = "x86_64";
#elif defined(__i386__)
  std::string arch = "x86";
#elif defined(__aarch64__)
  std::string arch = "aarch64";
#elif defined(__arm__)
  std::string arch = "arm";
#else
  return Failure{
      "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
      "`aarch64`."};
#endif
  return os + "-" + arch;
}

Result<std::optional<Release>> parse_release(std::string_view body, std::string_view target,
                                             PackageKind kind,
                                             const manifest::SemanticVersion& current) {
  // The whole manifest goes to the page as it is, so it must be shallow enough to copy.
  auto parsed = json_input::parse(body);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return Failure{std::move(*error)};
  }
  json raw = std::move(std::get<json>(parsed));
  if (!raw.is_object()) {
    return manifest_error("expected a JSON object");
  }
  Release release;
  auto version_text = required_text(raw, "version", "");
  if (!version_text.ok()) {
    return Failure{version_text.error()};
  }
  auto version = manifest::SemanticVersion::parse(version_text.value());
  if (!version.ok()) {
    return Failure{version.error()};
  }
  release.version = std::move(version.value());
  release.version_text = std::move(version_text.value());
  // Each key is paired with the address of the field it fills, so both optional texts share one
  // check.
  for (auto [key, field] :
       {std::pair{"pub_date", &release.pub_date}, std::pair{"notes", &release.notes}}) {
    auto text = optional_text(raw, key);
    if (!text.ok()) {
      return Failure{text.error()};
    }
    *field = std::move(text.value());
  }
  const json* platforms = member(raw, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return manifest_error("`platforms` must be an object");
  }
  // An equal version is not newer either: a manifest with 0.9.0 answers a running 0.9.0 with an
  // empty success.
  if (!(release.version > current)) {
    return std::optional<Release>();
  }
  std::string plain(target);
  // For "linux-x86_64" and an AppImage, "linux-x86_64-appimage" is looked up first and
  // "linux-x86_64" only if that is missing.
  std::string specific = plain + (kind == PackageKind::AppImage ? "-appimage" : "-deb");
  const json* platform = member(*platforms, specific.c_str());
  if (platform == nullptr) {
    platform = member(*platforms, plain.c_str());
  }
  if (platform == nullptr) {
    return manifest_error("no package for the platform `" + plain + "`");
  }
  // A specific entry that is present but malformed fails here or below; the plain key is not tried
  // in its place.
  if (!platform->is_object()) {
    return manifest_error("the platform entry must be an object");
  }
  auto url = required_text(*platform, "url", "platform ");
  auto signature = required_text(*platform, "signature", "platform ");
  if (!url.ok()) {
    return Failure{url.error()};
  }
  if (!signature.ok()) {
    return Failure{signature.error()};
  }
  release.download_url = std::move(url.value());
  release.signature = std::move(signature.value());
  // The manifest is moved last because platforms and platform point into it, and the url and
  // signature are read through them.
  release.raw = std::move(raw);
  return std::optional<Release>(std::move(release));
}

}  // namespace trovik::updater
