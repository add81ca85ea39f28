/*
 * Decides which page commands may run and which URLs they may reach. The build step turns the
 * generated rows into grants, denials and scopes, and compiles their patterns up front. For a
 * call, match_grants picks the grants that fit the command, labels and origin, call_scope merges
 * the scopes those grants name with the family's global one, and http_scope_allows or
 * opener_scope_allows then tests a URL against the result. Both tests share one deny-before-allow
 * routine and differ in how they read a pattern.
 */
#include "manifest/capabilities.hpp"

#include <algorithm>

namespace trovik::manifest {
namespace {

// Stops at the first pattern that does not compile and returns its error, so a caller never gets a
// partial list.
Result<std::vector<GlobPattern>> compile_globs(std::span<const std::string_view> texts) {
  std::vector<GlobPattern> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto compiled = GlobPattern::compile(text);
    if (!compiled) {
      return Failure{compiled.error()};
    }
    out.push_back(std::move(compiled).value());
  }
  return out;
}

Result<CapabilityGrant> compile_grant(const generated::GrantRow& row) {
  CapabilityGrant grant;
  // Without a pattern the origin keeps its default, the variant's first alternative LocalOrigin,
  // which stands for our own page.
  if (row.url_pattern) {
    auto compiled = UrlPattern::compile(*row.url_pattern);
    if (!compiled) {
      return Failure{compiled.error()};
    }
    grant.origin = RemoteOrigin{std::string(*row.url_pattern), std::move(compiled).value()};
  }
  auto windows = compile_globs(row.window_patterns);
  if (!windows) {
    return Failure{windows.error()};
  }
  auto webviews = compile_globs(row.webview_patterns);
  if (!webviews) {
    return Failure{webviews.error()};
  }
  grant.window_patterns = std::move(windows).value();
  grant.webview_patterns = std::move(webviews).value();
  grant.scope_id = row.scope_id;
  return grant;
}

Result<CapabilityTable::GrantMap> compile_commands(std::span<const generated::CommandRow> rows) {
  CapabilityTable::GrantMap map;
  for (const auto& command : rows) {
    // The key is created even when the row has no grants. This matters for denials, where
    // match_grants looks only for the key. Rows that repeat an identifier add to the same list.
    auto& list = map[std::string(command.identifier)];
    for (const auto& row : command.grants) {
      auto grant = compile_grant(row);
      if (!grant) {
        return Failure{"capability of " + std::string(command.identifier) + ": " + grant.error()};
      }
      list.push_back(std::move(grant).value());
    }
  }
  return map;
}

// Wraps each URL text in the object form that entry_url reads back. The compiled patterns are not
// attached here; call_scope does that for the scope it hands out.
UrlScope make_scope(const generated::ScopeRow& row) {
  UrlScope scope;
  for (std::string_view url : row.allow) {
    scope.allow.push_back(nlohmann::json{{"url", url}});
  }
  for (std::string_view url : row.deny) {
    scope.deny.push_back(nlohmann::json{{"url", url}});
  }
  return scope;
}

// The two kinds of origin never mix: a remote grant refuses the local page without looking at its
// URL, and a local grant refuses every remote page.
bool origin_admits(const GrantOrigin& granted, const PageOrigin& page) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&granted)) {
    return !page.is_local && remote->compiled.matches(page.url);
  }
  return page.is_local;
}

// An empty pattern list matches nothing, so it does not act as a wildcard.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& p) { return p.matches(label); });
}

void append(std::vector<nlohmann::json>& to, const std::vector<nlohmann::json>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The "url" text of a scope entry, if it has one.
const std::string* entry_url(const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return nullptr;
  }
  const auto found = entry.find("url");
  if (found == entry.end() || !found->is_string()) {
    return nullptr;
  }
  // Points into the entry itself, so the result is valid only while that entry exists unchanged.
  return found->get_ptr<const std::string*>();
}

// Adds each distinct pattern text once, in both readings, because the text alone does not tell
// which check will use it. A reading that fails to compile stays empty and does not fail the
// build, unlike a pattern in a grant. The entry is stored even if both readings fail, so that
// entry_matches finds the answer without compiling again.
void compile_entries(const UrlScope& scope, CompiledScopeEntries& into) {
  for (const auto* list : {&scope.allow, &scope.deny}) {
    for (const auto& entry : *list) {
      const std::string* pattern = entry_url(entry);
      if (pattern == nullptr || into.contains(*pattern)) {
        continue;
      }
      CompiledScopeEntry compiled;
      if (auto url = UrlPattern::compile(*pattern)) {
        compiled.as_url = std::move(url).value();
      }
      if (auto glob = GlobPattern::compile(*pattern)) {
        compiled.as_glob = std::move(glob).value();
      }
      into.emplace(*pattern, std::move(compiled));
    }
  }
}

// Whether `subject` matches an entry's pattern in one reading, with the pattern that the
// table compiled, or compiled now for an entry the table does not hold. Nothing when the
// pattern does not compile in that reading.
template <class Pattern>
std::optional<bool> entry_matches(const UrlScope& scope, const std::string& text,
                                  std::optional<Pattern> CompiledScopeEntry::*reading,
                                  std::string_view subject) {
  // An entry found with an empty reading returns nothing straight away, since compiling the same
  // text again would fail the same way.
  if (scope.compiled) {
    const auto found = scope.compiled->find(text);
    if (found != scope.compiled->end()) {
      const auto& pattern = found->second.*reading;
      if (!pattern) {
        return std::nullopt;
      }
      return pattern->matches(subject);
    }
  }
  const auto compiled = Pattern::compile(text);
  if (!compiled) {
    return std::nullopt;
  }
  return compiled->matches(subject);
}

// Applies a scope with a per-entry test. An unreadable deny entry refuses everything, so
// that a malformed scope never widens what is allowed.
template <class Test>
bool scope_allows(const UrlScope& scope, Test&& entry_admits) {
  // Denials come first, so a URL on both lists is refused. A pattern that does not compile in this
  // reading counts as a match here.
  for (const auto& entry : scope.deny) {
    const std::string* pattern = entry_url(entry);
    if (pattern == nullptr) {
      return false;
    }
    const auto verdict = entry_admits(*pattern);
    if (!verdict || *verdict) {
      return false;
    }
  }
  // In the allow list an unreadable or uncompilable entry just admits nothing, and later entries
  // still get their turn. With an empty allow list the answer is false, so a scope without entries
  // refuses every URL.
  return std::any_of(scope.allow.begin(), scope.allow.end(), [&](const nlohmann::json& entry) {
    const std::string* pattern = entry_url(entry);
    if (pattern == nullptr) {
      return false;
    }
    const auto verdict = entry_admits(*pattern);
    return verdict && *verdict;
  });
}

}  // namespace

PageOrigin PageOrigin::local() {
  return PageOrigin{true, {}};
}

PageOrigin PageOrigin::remote(std::string url) {
  return PageOrigin{false, std::move(url)};
}

// Works on a local table and returns it only when all grant and denial patterns have compiled, so
// a failure leaves no half-built table behind.
Result<CapabilityTable> CapabilityTable::build(const generated::CapabilityRows& rows) {
  CapabilityTable table;
  auto grants = compile_commands(rows.grants);
  if (!grants) {
    return Failure{grants.error()};
  }
  auto denied = compile_commands(rows.denied);
  if (!denied) {
    return Failure{denied.error()};
  }
  table.grants_ = std::move(grants).value();
  table.denied_ = std::move(denied).value();
  for (const auto& row : rows.command_scopes) {
    table.command_scopes_[row.id] = make_scope(row.scope);
  }
  for (const auto& row : rows.global_scopes) {
    table.global_scopes_[std::string(row.family)] = make_scope(row.scope);
  }
  table.app_commands_checked_ = rows.app_commands_checked;
  // Must run after both scope maps are filled, since it collects their entry texts. The result
  // sits behind a shared pointer, so each scope that call_scope returns refers to the same
  // patterns and keeps them alive without copying them.
  auto compiled = std::make_shared<CompiledScopeEntries>();
  for (const auto& [id, scope] : table.command_scopes_) {
    compile_entries(scope, *compiled);
  }
  for (const auto& [family, scope] : table.global_scopes_) {
    compile_entries(scope, *compiled);
  }
  table.compiled_scope_entries_ = std::move(compiled);
  return table;
}

Result<CapabilityTable> CapabilityTable::build_embedded() {
  return build(generated::CAPABILITIES);
}

std::vector<const CapabilityGrant*> CapabilityTable::match_grants(std::string_view command,
                                                                  std::string_view window_label,
                                                                  std::string_view webview_label,
                                                                  const PageOrigin& origin) const {
  std::vector<const CapabilityGrant*> matched;
  // A denial holds for the command as a whole: the origin and label patterns of the denied row are
  // not consulted, and no grant can override it.
  if (denied_.find(command) != denied_.end()) {
    return matched;
  }
  const auto found = grants_.find(command);
  if (found == grants_.end()) {
    return matched;
  }
  for (const auto& grant : found->second) {
    if (origin_admits(grant.origin, origin) && grant.admits_labels(window_label, webview_label)) {
      // The pointer refers into grants_, so the result must not be used after the table is gone.
      matched.push_back(&grant);
    }
  }
  return matched;
}

bool CapabilityGrant::admits_labels(std::string_view window_label,
                                    std::string_view webview_label) const {
  // One matching label is enough. A grant with window pattern "main" and no web view patterns
  // admits any web view inside the window "main", while a grant with both lists empty admits no
  // call.
  return any_matches(webview_patterns, webview_label) || any_matches(window_patterns, window_label);
}

// Collects copies of the entries, so the table's own scopes stay untouched. Each scope id counts
// once: grants with ids 7, none and 7 add command scope 7 a single time. The family's global scope
// is added even when no grant is passed, so an empty grant list does not give an empty scope;
// whether the call is admitted has to be settled with match_grants first.
UrlScope CapabilityTable::call_scope(std::string_view family,
                                     const std::vector<const CapabilityGrant*>& grants) const {
  UrlScope scope;
  scope.compiled = compiled_scope_entries_;
  std::vector<std::uint64_t> seen;
  for (const CapabilityGrant* grant : grants) {
    if (grant == nullptr || !grant->scope_id ||
        std::find(seen.begin(), seen.end(), *grant->scope_id) != seen.end()) {
      continue;
    }
    seen.push_back(*grant->scope_id);
    const auto found = command_scopes_.find(*grant->scope_id);
    // An id that names no command scope adds nothing and is not an error.
    if (found != command_scopes_.end()) {
      append(scope.allow, found->second.allow);
      append(scope.deny, found->second.deny);
    }
  }
  const auto global = global_scopes_.find(family);
  if (global != global_scopes_.end()) {
    append(scope.allow, global->second.allow);
    append(scope.deny, global->second.deny);
  }
  return scope;
}

// Selects the URL pattern reading. The scope goes in twice: once for its lists and once for its
// compiled patterns.
bool http_scope_allows(const UrlScope& scope, std::string_view url) {
  return scope_allows(scope, [&](const std::string& pattern) {
    return entry_matches(scope, pattern, &CompiledScopeEntry::as_url, url);
  });
}

bool opener_scope_allows(const UrlScope& scope, std::string_view url,
                         const std::optional<std::string>& with) {
  // No entry names a program, so a call that asks for one is never admitted.
  if (with) {
    return false;
  }
  // The same entries as for the HTTP check, but read as globs, so "*" runs across "/" and the
  // whole URL text has to match.
  return scope_allows(scope, [&](const std::string& pattern) {
    return entry_matches(scope, pattern, &CompiledScopeEntry::as_glob, url);
  });
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string http_scope_refusal_text(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

std::string opener_refusal_text(std::string_view url, const std::optional<std::string>& with) {
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) {
    text += " with " + *with;
  }
  return text;
}

}  // namespace trovik::manifest
