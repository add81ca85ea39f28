/*
 * Judges a POST body's content type, parses its text and words the answers for bodies that are
 * refused. is_json_content_type needs only the header value, so it can run before the body is
 * read. parse_json_body then yields the value together with its repeated keys, which a
 * decode_json_body overload turns into the handler's type. A BodyRejection from such an overload
 * becomes an answer through rejection_response.
 */
#include "server/json_body.hpp"
#include "common/json_input.hpp"
#include "common/text.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <vector>

namespace trovik::server {
namespace {

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// One parameter: token "=" (token / quoted-string); returns false when malformed.
bool valid_parameter(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || !text::is_http_token(text.substr(0, eq))) {
    return false;
  }
  std::string_view value = text.substr(eq + 1);
  // A lone quote mark is too short to be a pair; it falls through to the token check, which
  // refuses it.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
        // A backslash as the last inner byte means that the closing quote was itself escaped, so
        // the string never ends.
        if (i == value.size()) {
          return false;
        }
      } else if (value[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return text::is_http_token(value);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Semicolons inside quoted parameter values are rare enough in a content type that a
  // plain split is good enough to find the parameters; a malformed one refuses the type.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  // Runs one step past the end so that the last part is stored as well; `parts` is therefore never
  // empty and front() below is valid. "application/json; charset=utf-8" gives "application/json"
  // and "charset=utf-8". A semicolon at the end adds an empty part, which valid_parameter refuses
  // for want of an equals sign.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') {
      quoted = !quoted;
    }
    if (i == value.size() || (value[i] == ';' && !quoted)) {
      parts.push_back(trim_ows(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view essence = parts.front();
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!text::is_http_token(type) || !text::is_http_token(subtype)) {
    return false;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!valid_parameter(parts[i])) {
      return false;
    }
  }
  if (!boost::beast::iequals(type, "application")) {
    return false;
  }
  if (boost::beast::iequals(subtype, "json")) {
    return true;
  }
  // Something must stand before the suffix: "ld+json" is accepted, "+json" alone is not.
  return subtype.size() > 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::variant<JsonBody, std::string> parse_json_body(std::string_view text) {
  // The parser would skip a byte order mark, but then the body is not one JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::string("a byte order mark stands before the JSON text");
  }
  JsonBody body;
  std::set<std::string> seen;
  auto parsed = json_input::parse(text, [&](const std::string& key) {
    // insert reports false from the second sight of a key on, so a key seen three times is still
    // recorded once.
    if (!seen.insert(key).second) {
      body.repeated_keys.insert(key);
    }
  });
  if (auto* error = std::get_if<std::string>(&parsed)) {
    // The keys gathered so far are dropped with `body`; a failed parse gives only the error text.
    return std::move(*error);
  }
  body.value = std::move(std::get<nlohmann::json>(parsed));
  return body;
}

Response unsupported_media_type_response() {
  return text_response(http::status::unsupported_media_type,
                       "Expected request with `content-type: application/json`");
}

Response payload_too_large_response() {
  return text_response(http::status::payload_too_large, "Request body is too large");
}

Response bad_body_response(std::string detail) {
  return text_response(http::status::bad_request,
                       "Failed to parse the request body as JSON: " + detail);
}

// The status chooses the opening words: 422 speaks of the target type, and any other status uses
// the same words as bad_body_response. Change both places together.
Response rejection_response(const BodyRejection& rejection) {
  std::string prefix = rejection.status == http::status::unprocessable_entity
                           ? "Failed to deserialize the JSON body into the target type: "
                           : "Failed to parse the request body as JSON: ";
  return text_response(rejection.status, prefix + rejection.message);
}

// The type_identity argument carries no data; it selects the overload, since a return type cannot.
// The value is copied, so `body` stays usable.
DecodeResult<nlohmann::json> decode_json_body(const JsonBody& body,
                                              std::type_identity<nlohmann::json>) {
  return body.value;
}

// Integers and floats share one name; the rest use the library's, such as "object" or "null".
std::string json_type_name(const nlohmann::json& value) {
  if (value.is_number()) {
    return "number";
  }
  return value.type_name();
}

}  // namespace trovik::server
