/*
 * Compiles the capability data into constant tables: the grants of each command, the denied
 * commands, and the URL scopes by id and by family. Command names are collected and checked first,
 * then rows are built as text while the arrays they point to pile up in one shared emitter. The
 * final text puts those shared arrays first, the row tables next and the struct that ties them
 * together last, so every name is defined before it is used.
 */
#include <map>
#include <set>
#include <stdexcept>

#include "codegen.hpp"

namespace trovik::codegen {
namespace {

using nlohmann::json;

// Collects the array definitions shared by all tables. One counter serves every prefix, so texts_0
// may be followed by grants_1 and no number is used twice.
struct Emitter {
  std::string defs;
  int next = 0;
  std::map<std::string, std::string> text_lists;  // emitted list -> its array's name

  std::string name(std::string_view prefix) { return std::string(prefix) + std::to_string(next++); }

  // An array of texts; returns the expression for a span over it.
  std::string texts(const json& list, std::string_view where) {
    if (!list.is_array()) {
      throw std::runtime_error(std::string(where) + ": expected a list");
    }
    // C++ has no zero-length arrays, so an empty list becomes an empty span with no definition
    // behind it.
    if (list.empty()) {
      return "{}";
    }
    std::string items;
    for (const auto& item : list) {
      items += text_value(item, where) + ", ";
    }
    // The key is the rendered text of the items, so equal lists share one array. A new key starts
    // with an empty name, which is how the first use is told from a repeat; order counts, and the
    // same items in another order get their own array.
    auto& id = text_lists[items];
    if (id.empty()) {
      id = name("texts_");
      defs += "constexpr std::string_view " + id + "[] = {" + items + "};\n";
    }
    return id;
  }
};

// The grant rows of one command, from its list of {"set": NAME[, "scope_id": N]}.
std::string grant_rows(Emitter& out, const json& sets, const json& uses, std::string_view command) {
  const std::string where = "grants of " + std::string(command);
  std::string rows;
  for (const auto& use : uses) {
    const auto& set = sets.at(use.at("set").get<std::string>());
    std::string scope = "std::nullopt";
    if (use.contains("scope_id")) {
      scope = std::to_string(use["scope_id"].get<std::uint64_t>()) + "u";
    }
    // Each grant of the set becomes a row carrying the scope of this use: two uses of sets with 2
    // and 3 grants give 5 rows. Order is kept and repeated grants are not merged.
    for (const auto& grant : set) {
      const auto& origin = grant.at("origin");
      // "local" is the one origin written as no pattern at all; any other value has to be a text.
      const std::string pattern = origin == "local" ? "std::nullopt" : text_value(origin, where);
      rows += "    {" + pattern + ", " + out.texts(grant.at("windows"), where) + ", " +
              out.texts(grant.value("webviews", json::array()), where) + ", " + scope + "},\n";
    }
  }
  if (rows.empty()) {
    throw std::runtime_error(where + ": no grants");
  }
  const auto id = out.name("grants_");
  out.defs += "constexpr GrantRow " + id + "[] = {\n" + rows + "};\n";
  return id;
}

std::string scope_row(Emitter& out, const json& scope, std::string_view where) {
  // Index 0 is the allow list and 1 the deny list. Both keys must be present, though either list
  // may be empty.
  json urls[2] = {json::array(), json::array()};
  const char* keys[2] = {"allow", "deny"};
  for (int i = 0; i < 2; ++i) {
    for (const auto& entry : scope.at(keys[i])) {
      if (!entry.is_object() || entry.size() != 1 || !entry.contains("url")) {
        throw std::runtime_error(std::string(where) + ": a scope entry is {\"url\": PATTERN}");
      }
      urls[i].push_back(entry["url"]);
    }
  }
  // A brace list is evaluated left to right, so the allow array is numbered before the deny array
  // on every compiler.
  return concat({"{", out.texts(urls[0], where), ", ", out.texts(urls[1], where), "}"});
}

}  // namespace

std::string generate_capabilities(const json& data) {
  const auto& sets = data.at("grant_sets");

  // The set finds duplicates on insertion and also fixes the order of the grant table: sorted by
  // name, whatever the order in the data.
  std::set<std::string> commands;
  for (const auto& [family, names] : data.at("plugin_commands").items()) {
    for (const auto& command : names) {
      // Command "open" of family "shell" is entered as "plugin:shell|open", the spelling that
      // command_grants must use too.
      if (!commands.insert("plugin:" + family + "|" + command.get<std::string>()).second) {
        throw std::runtime_error("command listed twice: " + command.get<std::string>());
      }
    }
  }
  for (const auto& command : data.at("app_commands")) {
    if (!commands.insert(command.get<std::string>()).second) {
      throw std::runtime_error("command listed twice: " + command.get<std::string>());
    }
  }
  const auto& overrides = data.at("command_grants");
  // The loop that writes grants walks only the listed commands, so a misspelt name here would
  // otherwise be dropped without a word.
  for (const auto& [command, uses] : overrides.items()) {
    if (!commands.contains(command)) {
      throw std::runtime_error("grants for an unlisted command: " + command);
    }
  }

  Emitter out;
  std::string grant_list;
  for (const auto& command : commands) {
    // An entry in command_grants replaces the default grants and does not add to them. An empty
    // entry does not mean "no access": grant_rows throws when it ends up with no rows.
    const auto& uses = overrides.contains(command) ? overrides[command] : data.at("default_grants");
    grant_list +=
        "    {" + view_literal(command) + ", " + grant_rows(out, sets, uses, command) + "},\n";
  }
  std::string denied_list;
  for (const auto& [command, uses] : data.at("denied").items()) {
    denied_list +=
        "    {" + view_literal(command) + ", " + grant_rows(out, sets, uses, command) + "},\n";
  }
  std::string command_scopes;
  for (const auto& [id, scope] : data.at("command_scopes").items()) {
    std::size_t used = 0;
    const auto number = std::stoull(id, &used);
    // stoull stops at the first character that is not a digit, so "12a" would pass as 12; used is
    // then 2 against a size of 3. A text with no leading number makes stoull throw by itself.
    if (used != id.size()) {
      throw std::runtime_error("scope id is not a number: " + id);
    }
    command_scopes += "    {" + std::to_string(number) + "u, " + scope_row(out, scope, id) + "},\n";
  }
  std::string global_scopes;
  for (const auto& [family, scope] : data.at("global_scopes").items()) {
    global_scopes += "    {" + view_literal(family) + ", " + scope_row(out, scope, family) + "},\n";
  }

  // A span over a generated array, or an empty span where the array would have no rows.
  std::string arrays;
  const auto span_of = [&](std::string_view type, std::string_view id, const std::string& rows) {
    if (rows.empty()) {
      return std::string("{}");
    }
    arrays += "constexpr " + std::string(type) + " " + std::string(id) + "[] = {\n" + rows + "};\n";
    return std::string(id);
  };
  const auto grants_span = span_of("CommandRow", "grants", grant_list);
  const auto denied_span = span_of("CommandRow", "denied", denied_list);
  const auto command_span = span_of("CommandScopeRow", "command_scopes", command_scopes);
  const auto global_span = span_of("GlobalScopeRow", "global_scopes", global_scopes);

  // out.defs is complete only now, after all grant and scope rows have been made. The arrays go
  // after it because their rows name its arrays.
  std::string text = file_header();
  text += "namespace trovik::manifest::generated {\nnamespace {\n\n" + out.defs + "\n" + arrays;
  text += "\n}  // namespace\n\nconstinit const CapabilityRows CAPABILITIES = {" + grants_span +
          ", " + denied_span + ", " + command_span + ", " + global_span + ", ";
  text += data.at("app_commands_checked").get<bool>() ? "true" : "false";
  text += "};\n\n}  // namespace trovik::manifest::generated\n";
  return text;
}

}  // namespace trovik::codegen
