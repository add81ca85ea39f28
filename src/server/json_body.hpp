#pragma once

// The JSON body reader of the POST routes, in the order a body is judged: content type
// (415), size (413), one JSON text of bounded depth (400), then the handler's body shape
// (422).

#include "server/http.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace trovik::server {

inline constexpr std::size_t JSON_BODY_LIMIT = 2 * 1024 * 1024;

// A body that is one JSON text. The parsed value keeps the last of repeated object keys,
// so the keys of the top-level object that occur more than once are recorded beside it:
// a shape that needs a member exactly once can tell.
struct JsonBody {
  nlohmann::json value;
  std::set<std::string> repeated_keys;  // of the top-level object only
};

// Why a body does not fit a shape; 422 unless the shape says the text itself is wrong.
struct BodyRejection {
  http::status status = http::status::unprocessable_entity;
  std::string message;
};

template <class T>
using DecodeResult = std::variant<T, BodyRejection>;

// Whether a `content-type` value is a JSON media type: "application/json" or
// "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// Parses the whole body as one JSON text; the error is the 400 answer's text. A byte order
// mark before the text, and nesting deeper than json_input::MAX_DEPTH, are refused too,
// so no handler ever holds a value too deep to copy or print.
std::variant<JsonBody, std::string> parse_json_body(std::string_view text);

// The answers of the reader, with short plain-text bodies.
Response unsupported_media_type_response();
Response payload_too_large_response();
Response bad_body_response(std::string detail);
Response rejection_response(const BodyRejection& rejection);

// Shapes. A body type T is decoded by an overload
//   DecodeResult<T> decode_json_body(const JsonBody&, std::type_identity<T>);
// declared in T's namespace (found by argument-dependent lookup). This one takes any value.
DecodeResult<nlohmann::json> decode_json_body(const JsonBody& body,
                                              std::type_identity<nlohmann::json>);

// Helpers for shapes: the name of a JSON value's type, for rejection texts.
std::string json_type_name(const nlohmann::json& value);

}  // namespace trovik::server
