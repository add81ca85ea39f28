#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "manifest/generated.hpp"
#include "manifest/glob_pattern.hpp"
#include "manifest/url_pattern.hpp"

namespace trovik::manifest {

// Our own page origin: the embedded assets are served as trovik://localhost/<path>.
inline constexpr std::string_view LOCAL_SCHEME = "trovik";

// The origin of a calling page: our own page origin, or the page's current URL.
struct PageOrigin {
  bool is_local = false;
  std::string url;

  static PageOrigin local();
  static PageOrigin remote(std::string url);
};

// A scope entry's pattern in both readings, compiled when the table is built (nothing
// where that reading does not compile).
struct CompiledScopeEntry {
  std::optional<UrlPattern> as_url;
  std::optional<GlobPattern> as_glob;
};
using CompiledScopeEntries = std::map<std::string, CompiledScopeEntry, std::less<>>;

// Scope entries are objects with the one key "url"; the plugin that applies a scope
// decides how it reads the pattern.
struct UrlScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  // The table's compiled patterns by entry text, so that applying a scope compiles
  // nothing; an entry missing here is compiled when it is applied.
  std::shared_ptr<const CompiledScopeEntries> compiled;
};

struct LocalOrigin {};
struct RemoteOrigin {
  std::string url_pattern;
  UrlPattern compiled;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

// One admission of one page command.
struct CapabilityGrant {
  GrantOrigin origin;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;

  // Whether a call from this window and web view is one the grant is for.
  bool admits_labels(std::string_view window_label, std::string_view webview_label) const;
};

// Which page commands run for which window and page origin, and the URL scopes of the
// page's HTTP client and of the opener. Built once; read-only afterwards, so any thread
// may check calls against it at the same time.
class CapabilityTable {
 public:
  using GrantMap = std::map<std::string, std::vector<CapabilityGrant>, std::less<>>;

  // Compiles every pattern of the rows; a pattern that does not compile fails the build.
  static Result<CapabilityTable> build(const generated::CapabilityRows& rows);
  // The table of this build.
  static Result<CapabilityTable> build_embedded();

  // The grants of `command` that admit a call from this window, web view and page
  // origin, in table order (repeats included); empty when the call is not admitted.
  std::vector<const CapabilityGrant*> match_grants(std::string_view command,
                                                   std::string_view window_label,
                                                   std::string_view webview_label,
                                                   const PageOrigin& origin) const;

  // The scope of an admitted call of `family`: the command scopes that its matching
  // grants name, then the family's global scope.
  UrlScope call_scope(std::string_view family,
                      const std::vector<const CapabilityGrant*>& grants) const;

  const GrantMap& grants() const { return grants_; }
  const GrantMap& denied() const { return denied_; }
  const std::map<std::uint64_t, UrlScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, UrlScope, std::less<>>& global_scopes() const {
    return global_scopes_;
  }
  // Whether the program's own (non-plugin) page commands are checked too.
  bool app_commands_checked() const { return app_commands_checked_; }

 private:
  GrantMap grants_;
  GrantMap denied_;
  std::map<std::uint64_t, UrlScope> command_scopes_;
  std::map<std::string, UrlScope, std::less<>> global_scopes_;
  bool app_commands_checked_ = true;
  std::shared_ptr<const CompiledScopeEntries> compiled_scope_entries_;
};

// The page HTTP client's check of a request URL: no deny entry and at least one allow
// entry matches, each entry's "url" read as a URL pattern.
bool http_scope_allows(const UrlScope& scope, std::string_view url);

// The opener's check: each entry's "url" is a glob over the whole URL text. An entry
// names no program, so it admits only a call that names none (`with` absent).
bool opener_scope_allows(const UrlScope& scope, std::string_view url,
                         const std::optional<std::string>& with);

std::string acl_refusal_text(std::string_view command);
std::string http_scope_refusal_text(std::string_view url);
std::string opener_refusal_text(std::string_view url, const std::optional<std::string>& with);

}  // namespace trovik::manifest
