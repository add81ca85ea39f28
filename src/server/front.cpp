/*
 * Turns a request head into either a ready answer or a route with its decoded parameters.
 * parse_request_head fills the parser first; decide_front then runs its checks in a fixed order
 * and returns at the first one that yields an answer. The Router splits its patterns once, at
 * construction, and match finds the best pattern for a path and the routes registered under it.
 * Paths stay percent-encoded until a route is found, and only the parameters are decoded.
 */
#include "server/front.hpp"

#include "common/text.hpp"
#include "server/auth.hpp"
#include "server/json_body.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <utility>

namespace trovik::server {
namespace {

// Cuts a path at its slashes into views of `path`, which must outlive them. Empty segments are
// kept: "/a/" gives "a" and "", and "/" gives one empty segment. A path without a leading slash
// gives none.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') {
    return segments;
  }
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The name between the braces is not looked at, so "{}" is a parameter as well.
bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The path of the request target (origin form, or the absolute form's path).
std::optional<std::string> target_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
      return std::nullopt;
    }
    // Kept encoded so that "%2F" inside a segment does not count as a separator when the path is
    // split.
    return std::string(parsed->encoded_path());
  }
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) {
    return std::nullopt;
  }
  std::string path(parsed->encoded_path());
  return path.empty() ? "/" : path;
}

// Percent-decodes one path parameter; nothing when it is malformed or not UTF-8.
std::optional<std::string> decode_param(std::string_view raw) {
  // Checks the escapes first, so that decode only ever runs on well-formed input. The result may
  // contain a slash, from "%2F".
  auto encoded = boost::urls::make_pct_string_view(raw);
  if (!encoded) {
    return std::nullopt;
  }
  std::string decoded = encoded->decode();
  if (!text::is_valid_utf8(decoded)) {
    return std::nullopt;
  }
  return decoded;
}

// Builds the Allow value of a 405. A GET route also answers HEAD, so a GET and a POST route give
// "GET,HEAD,POST".
std::string allow_value(const std::vector<const Route*>& routes) {
  std::string allow;
  auto add = [&](std::string_view method) {
    if (!allow.empty()) {
      allow += ',';
    }
    allow += method;
  };
  for (const Route* route : routes) {
    add(http::to_string(route->method));
    if (route->method == http::verb::get) {
      add("HEAD");
    }
  }
  return allow;
}

// An exact method match wins; only then does HEAD fall back to the GET route. The recursion is one
// level deep, since the second call asks for GET.
const Route* find_method(const std::vector<const Route*>& routes, http::verb method) {
  for (const Route* route : routes) {
    if (route->method == method) {
      return route;
    }
  }
  if (method == http::verb::head) {
    return find_method(routes, http::verb::get);
  }
  return nullptr;
}

// Looks at the routes of every method on the path, because decide_front needs the result before it
// has chosen one by method.
bool has_socket_route(const std::vector<const Route*>& routes) {
  for (const Route* route : routes) {
    if (std::holds_alternative<SocketHandler>(route->handler)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Keeps segments_[i] as the split pattern of routes_[i]. match relies on the two vectors having
// the same order and length.
Router::Router(AppState state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)) {
  for (const Route& route : routes_) {
    std::vector<std::string> segments;
    for (std::string_view segment : split_segments(route.pattern)) {
      segments.emplace_back(segment);
    }
    segments_.push_back(std::move(segments));
  }
}

// Picks one pattern, then collects the routes registered with exactly that pattern. For "/a/b",
// both "/a/{x}" and "/a/b" fit, and the literal at the second place wins whatever the order of
// registration. On a tie the earlier pattern stays. A method missing from the winner is not looked
// for under a less specific pattern.
std::optional<Router::Match> Router::match(std::string_view path) const {
  auto segments = split_segments(path);
  const std::vector<std::string>* best = nullptr;
  // Whether pattern a is more specific than b: a literal at the first differing place.
  auto more_specific = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Reads b at the same index, so both patterns must be equally long; the size check in the loop
    // below ensures it.
    for (std::size_t i = 0; i < a.size(); ++i) {
      bool a_param = is_param(a[i]);
      bool b_param = is_param(b[i]);
      if (a_param != b_param) {
        return !a_param;
      }
    }
    return false;
  };
  for (const auto& pattern : segments_) {
    if (pattern.size() != segments.size()) {
      continue;
    }
    bool fits = true;
    for (std::size_t i = 0; i < pattern.size() && fits; ++i) {
      // A parameter needs at least one byte, so "/a/" does not fit "/a/{x}". Literals are compared
      // with the encoded bytes, so "%61" does not fit "a".
      fits = is_param(pattern[i]) ? !segments[i].empty() : pattern[i] == segments[i];
    }
    if (fits && (best == nullptr || more_specific(pattern, *best))) {
      best = &pattern;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  Match match;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (segments_[i] == *best) {
      match.routes.push_back(&routes_[i]);
    }
  }
  for (std::size_t i = 0; i < best->size(); ++i) {
    if (is_param((*best)[i])) {
      match.params.push_back(segments[i]);
    }
  }
  return match;
}

bool parse_request_head(RequestParser& parser, std::string_view block) {
  parser.header_limit(HEADER_LIMIT);
  parser.body_limit(boost::none);  // judged per route, after the secret check
  boost::beast::error_code parse_error;
  parser.put(boost::asio::buffer(block.data(), block.size()), parse_error);
  // put reports an incomplete head as an error too. Folding is looked for in the raw block because
  // the parser itself accepts folded lines.
  return !parse_error && parser.is_header_done() && !has_folded_line(block);
}

// On return either `answer` is set and `route` is null, or the reverse. When a parameter fails to
// decode, `params` may already hold the ones before it, so read it only with a route.
FrontDecision decide_front(const Router& router, const RequestParser& parser,
                           const RequestView& request) {
  FrontDecision front;
  front.cors = prepare_cors(request);
  const Request& message = request.message;
  if (message.method() == http::verb::options) {
    front.answer = preflight_response(front.cors);
    return front;
  }
  auto path = target_path(message.target());
  auto match = path ? router.match(*path) : std::nullopt;
  bool socket_route = match && has_socket_route(match->routes);
  // Runs before the 400, 404 and 405 answers, so a request refused here gets that refusal instead
  // of any of them. An unreadable target counts as no socket route.
  if (auto refused = require_auth_header(router.state(), request, socket_route)) {
    front.answer = std::move(*refused);
    return front;
  }
  if (!path) {
    front.answer = text_response(http::status::bad_request, "Invalid request target");
    return front;
  }
  if (!match) {
    front.answer = empty_response(http::status::not_found);
    return front;
  }
  const Route* route = find_method(match->routes, message.method());
  if (route == nullptr) {
    Response response = empty_response(http::status::method_not_allowed);
    response.set(http::field::allow, allow_value(match->routes));
    front.answer = std::move(response);
    return front;
  }
  for (std::string_view raw : match->params) {
    auto decoded = decode_param(raw);
    if (!decoded) {
      front.answer = text_response(http::status::bad_request,
                                   "Invalid URL: path parameter is not valid UTF-8");
      return front;
    }
    front.params.push_back(std::move(*decoded));
  }
  if (std::holds_alternative<HttpHandler>(route->handler)) {
    auto content_type = request.first_raw("content-type");
    // The raw value may still end in white space; is_json_content_type trims it.
    if (!content_type || !is_visible_text(*content_type) || !is_json_content_type(*content_type)) {
      front.answer = unsupported_media_type_response();
      return front;
    }
    // Judges only a declared length, which a chunked body does not have. Exactly 2097152 bytes
    // still pass.
    if (auto length = parser.content_length(); length && *length > JSON_BODY_LIMIT) {
      front.answer = payload_too_large_response();
      return front;
    }
  }
  front.route = route;
  return front;
}

}  // namespace trovik::server
