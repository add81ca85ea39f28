/*
 * Decides what becomes of each call that a page posts. The posted text is parsed into a message;
 * the bridge then checks its key, its document's origin and the grants, and routes it to the
 * application or event commands, a plugin or the program's handler. Refusals go back through the
 * call's responder. The URL helpers reduce addresses to one normal form of origin, which serves
 * both the check of a call and the list of origins that get the page API. Listeners are not kept
 * here but in registries reached through the host.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "common/json_input.hpp"

namespace trovik::shell {

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct OriginParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<OriginParts> origin_parts(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  OriginParts parts{lower(parsed->scheme()), lower(parsed->encoded_host()),
                    std::string(parsed->port())};
  if (parts.port.empty()) {
    if (parts.scheme == "http" || parts.scheme == "ws") {
      parts.port = "80";
    } else if (parts.scheme == "https" || parts.scheme == "wss") {
      parts.port = "443";
    }
  }
  return parts;
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Takes only a number stored as unsigned: -1, 1.5 and the text "7" give nothing instead of being
// converted.
std::optional<std::uint64_t> id_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// An absent payload becomes JSON null, so listeners still get a payload value.
nlohmann::json payload_arg(const nlohmann::json& args) {
  auto it = args.find("payload");
  return it == args.end() ? nlohmann::json() : *it;
}

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = json_input::parse(text);
  // The pointer is null when the parse result holds something other than JSON, and the message is
  // then dropped.
  auto* message = std::get_if<nlohmann::json>(&parsed);
  if (message == nullptr || !message->is_object()) {
    return std::nullopt;
  }
  const nlohmann::json& value = *message;
  auto key = text_arg(value, "key");
  auto command = text_arg(value, "command");
  auto url = text_arg(value, "url");
  if (!key || !command || !url) {
    return std::nullopt;
  }
  nlohmann::json args = nlohmann::json::object();
  if (auto it = value.find("args"); it != value.end() && !it->is_null()) {
    // An array, text or number under "args" voids the whole message, so the command code can look
    // up keys knowing that args is an object.
    if (!it->is_object()) {
      return std::nullopt;
    }
    args = *it;
  }
  return BridgeMessage{std::move(*key), std::move(*command), std::move(args), std::move(*url)};
}

// A URI that does not parse counts as remote, so malformed text cannot pass for one of the
// program's own pages.
manifest::PageOrigin page_origin_of(std::string_view page_uri) {
  auto parts = origin_parts(page_uri);
  if (parts && parts->scheme == manifest::LOCAL_SCHEME) {
    return manifest::PageOrigin::local();
  }
  return manifest::PageOrigin::remote(std::string(page_uri));
}

// A URL that does not parse shares an origin with nothing, not even with the same text, so a call
// that carries one is refused.
bool same_origin(std::string_view a, std::string_view b) {
  auto left = origin_parts(a);
  auto right = origin_parts(b);
  return left && right && left->scheme == right->scheme && left->host == right->host &&
         left->port == right->port;
}

std::string local_page_origin() {
  return std::string(manifest::LOCAL_SCHEME) + "://localhost";
}

namespace {

// "scheme://host[:port]" with the default port left out, as location.origin has it;
// nothing for a pattern that is more than an origin.
std::optional<std::string> bare_origin(std::string_view pattern) {
  auto url = boost::urls::parse_absolute_uri(pattern);
  if (!url || pattern.find('*') != std::string_view::npos || !url->has_authority() ||
      url->encoded_host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || (!url->encoded_path().empty() && url->encoded_path() != "/")) {
    return std::nullopt;
  }
  auto parts = origin_parts(pattern);
  if (!parts) {
    return std::nullopt;
  }
  std::string origin = parts->scheme + "://" + parts->host;
  const bool default_port = (parts->port == "80" && parts->scheme == "http") ||
                            (parts->port == "443" && parts->scheme == "https");
  if (!parts->port.empty() && !default_port) {
    origin += ":" + parts->port;
  }
  return origin;
}

}  // namespace

std::variant<std::vector<std::string>, std::string> page_api_origins(
    const manifest::CapabilityTable& capabilities, std::string_view window_label) {
  std::vector<std::string> origins;
  for (const auto& [command, grants] : capabilities.grants()) {
    for (const auto& grant : grants) {
      // The window's label stands for the web view's label too, so a grant counts only if it
      // admits that label in both roles.
      if (!grant.admits_labels(window_label, window_label)) {
        continue;
      }
      std::string origin;
      if (const auto* remote = std::get_if<manifest::RemoteOrigin>(&grant.origin)) {
        auto bare = bare_origin(remote->url_pattern);
        if (!bare) {
          // One unusable pattern fails the whole list, but only when its grant admits this window;
          // grants for other windows were skipped before their patterns were looked at.
          return "the grant of " + command + " names the pattern " + remote->url_pattern +
                 ", which is not an origin";
        }
        origin = std::move(*bare);
      } else {
        origin = local_page_origin();
      }
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
        origins.push_back(std::move(origin));
      }
    }
  }
  return origins;
}

std::string plugin_not_found_text(std::string_view family) {
  return "plugin " + std::string(family) + " not found";
}

// The capability table and the host are held by reference, so both must outlive the bridge; the
// other arguments become its own members.
Bridge::Bridge(std::string key, const manifest::CapabilityTable& capabilities, AppInfo info,
               std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler,
               BridgeHost& host)
    : key_(std::move(key)),
      capabilities_(capabilities),
      info_(std::move(info)),
      plugins_(std::move(plugins)),
      handler_(std::move(handler)),
      host_(host) {}

void Bridge::handle(const std::shared_ptr<AppHandle>& app, const CallSource& source,
                    std::optional<BridgeMessage> parsed,
                    const std::shared_ptr<InvokeResponder>& responder) {
  if (!parsed) {
    responder->reject("invalid IPC message");
    return;
  }
  // Only the bridge script knows the key, and only the top-level documents of origins
  // with grants have it; page scripts cannot reach its world. The call is checked on the
  // web view's URI, and the document's own location must share its origin, so that a
  // document being navigated away from is refused.
  if (parsed->key != key_ || !same_origin(parsed->url, source.page_uri)) {
    // A wrong key or origin gets the same text as a missing grant, so the answer does not tell the
    // page which check failed.
    responder->reject(manifest::acl_refusal_text(parsed->command));
    return;
  }
  // Grants are matched against the web view's own URI. The URL inside the message served only for
  // the comparison above and does not choose the origin.
  auto grants = capabilities_.match_grants(parsed->command, source.window_label,
                                           source.webview_label, page_origin_of(source.page_uri));
  if (grants.empty()) {
    responder->reject(manifest::acl_refusal_text(parsed->command));
    return;
  }
  // The command is moved out only now, since the refusals above still need its text.
  InvokeCall call{std::move(parsed->command), std::move(parsed->args), source.window_label,
                  source.webview_label, responder};
  route(app, call, grants);
}

void Bridge::route(const std::shared_ptr<AppHandle>& app, InvokeCall& call,
                   const std::vector<const manifest::CapabilityGrant*>& grants) {
  // This view and those cut from it below point into call.command, which must stay unchanged while
  // they are in use.
  std::string_view command = call.command;
  if (command.substr(0, PLUGIN_PREFIX.size()) != PLUGIN_PREFIX) {
    // An unset handler counts as one that did not take the call. A handler that returns true has
    // taken over the answer, because a responder may be used only once.
    if (!handler_ || !handler_(app, call)) {
      call.responder->reject(command_not_found_text(call.command));
    }
    return;
  }
  std::string_view rest = command.substr(PLUGIN_PREFIX.size());
  // The first bar splits the rest: "plugin:event|listen" gives family "event" and name "listen",
  // and further bars stay in the name.
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    call.responder->reject(command_not_found_text(call.command));
    return;
  }
  std::string_view family = rest.substr(0, bar);
  std::string_view name = rest.substr(bar + 1);
  if (family == "app") {
    app_command(name, call);
    return;
  }
  if (family == "event") {
    event_command(app, name, call);
    return;
  }
  // The first plugin of the family gets the call, and a later one of the same family is not asked.
  // Plugins named "app" or "event" are not reached, as those families are handled above.
  for (const auto& plugin : plugins_) {
    if (plugin->family() == family) {
      // The scope is worked out from the grants that admitted this very call, so the plugin is
      // handed the limits that go with them.
      auto scope = capabilities_.call_scope(family, grants);
      if (!plugin->invoke(app, name, call, scope)) {
        call.responder->reject(command_not_found_text(call.command));
      }
      return;
    }
  }
  call.responder->reject(plugin_not_found_text(family));
}

void Bridge::app_command(std::string_view name, InvokeCall& call) {
  if (name == "name") {
    call.responder->resolve(info_.name);
  } else if (name == "version" || name == "shell_version") {
    call.responder->resolve(info_.version);
  } else if (name == "identifier") {
    call.responder->resolve(info_.identifier);
  } else if (name == "bundle_type") {
    // The page gets null when the bundle type is unknown.
    call.responder->resolve(info_.bundle_type ? nlohmann::json(*info_.bundle_type) : nullptr);
  } else if (name == "register_listener" || name == "remove_listener") {
    // The program has no app-level listeners.
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(command_not_found_text(call.command));
  }
}

void Bridge::event_command(const std::shared_ptr<AppHandle>& app, std::string_view name,
                           InvokeCall& call) {
  // Checked before the command's name, so every event command needs "event", even unlisten, which
  // then works by id alone.
  auto event = text_arg(call.args, "event");
  if (!event) {
    call.responder->reject(invalid_args_text(call.command, "event", "expected a text"));
    return;
  }
  if (name == "listen" || name == "unlisten") {
    // The page chooses the id: it passes 7 as "handler", gets 7 back from listen, and later sends
    // it as "eventId" to unlisten.
    const char* id_key = name == "listen" ? "handler" : "eventId";
    auto id = id_arg(call.args, id_key);
    if (!id) {
      call.responder->reject(
          invalid_args_text(call.command, id_key, "expected an unsigned integer"));
      return;
    }
    ListenerRegistry* registry = host_.listeners(call.webview_label);
    if (registry == nullptr) {
      call.responder->reject("webview " + call.webview_label + " not found");
      return;
    }
    if (name == "listen") {
      // Listening again with an id already in the registry replaces its event name instead of
      // adding a second listener.
      registry->listen(*event, *id);
      call.responder->resolve(*id);
    } else {
      registry->unlisten(*id);
      call.responder->resolve(nullptr);
    }
  } else if (name == "emit") {
    // The application handle posts the event to the main thread, so the answer below does not
    // confirm delivery.
    app->emit(*event, payload_arg(call.args));
    call.responder->resolve(nullptr);
  } else if (name == "emit_to") {
    std::optional<std::string> target = text_arg(call.args, "target");
    // The target may be a plain label or an object that holds one: "main" and {"label": "main"}
    // mean the same.
    if (!target) {
      if (auto it = call.args.find("target"); it != call.args.end() && it->is_object()) {
        target = text_arg(*it, "label");
      }
    }
    if (!target) {
      call.responder->reject(invalid_args_text(call.command, "target", "expected a label"));
      return;
    }
    host_.emit_to(*target, *event, payload_arg(call.args));
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(command_not_found_text(call.command));
  }
}

}  // namespace trovik::shell
