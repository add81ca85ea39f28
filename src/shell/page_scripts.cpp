/*
 * Draws the bridge key and assembles the JavaScript texts for the web view, together with the URL
 * patterns for a list of origins. Origins, key and channel name enter the scripts as JSON text, so
 * a quote or backslash in them stays inside its literal. Both scripts compare location.origin at
 * run time, in the document itself.
 */
#include "shell/page_scripts.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace trovik::shell {

namespace {

constexpr std::string_view KEY_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t KEY_LENGTH = 32;

// Hands out bytes from a pool of 64 per thread, so one system call serves many draws and no lock
// is needed. `next` starts at the pool size, which forces a fill on the first call.
std::uint8_t random_byte() {
  static thread_local std::array<std::uint8_t, 64> pool{};
  static thread_local std::size_t next = pool.size();
  if (next == pool.size()) {
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the pool is full.
    while (filled < pool.size()) {
      ssize_t n = getrandom(pool.data() + filled, pool.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        std::abort();  // no random source: nothing safe to fall back on
      }
    }
    next = 0;
  }
  return pool[next++];
}

}  // namespace

std::string draw_bridge_key() {
  std::string key;
  key.reserve(KEY_LENGTH);
  // A refused byte is simply drawn again, so the number of draws varies. An accepted byte of 63
  // gives 63 % 62 = 1, the letter B.
  while (key.size() < KEY_LENGTH) {
    // 248 = 4 * 62: bytes at or above it would favour the first letters.
    std::uint8_t byte = random_byte();
    if (byte < 248) {
      key.push_back(KEY_ALPHABET[byte % KEY_ALPHABET.size()]);
    }
  }
  return key;
}

std::string bridge_script(std::string_view key, const std::vector<std::string>& origins) {
  // The key and the origins are alphanumeric or JSON texts, so they go in as literals.
  std::string script = "(function(){'use strict';var ORIGINS=";
  script += nlohmann::json(origins).dump();
  script += ";var KEY=";
  script += nlohmann::json(std::string(key)).dump();
  script += ";var CHANNEL=";
  script += nlohmann::json(std::string(IPC_HANDLER_NAME)).dump();
  // The leading semicolon ends the CHANNEL assignment. The checks at the top return before a
  // listener is installed. `answer` joins its JSON by hand, which holds because call.id has been
  // checked to be a safe integer and the envelope is JSON text already. A rejected post or a reply
  // that is not text still becomes an envelope with ok false, so the page is not left waiting on
  // those.
  script += R"js(;
if (window.top !== window || ORIGINS.indexOf(window.location.origin) < 0) { return; }
var handlers = window.webkit && window.webkit.messageHandlers;
var channel = handlers && handlers[CHANNEL];
if (!channel) { return; }
function send(type, text) {
  document.dispatchEvent(new CustomEvent(type, { detail: text }));
}
function answer(id, envelope) {
  send('trovik-ipc:reply', '{"id":' + id + ',"answer":' + envelope + '}');
}
document.addEventListener('trovik-ipc:call', function (event) {
  var call = null;
  try {
    call = typeof event.detail === 'string' ? JSON.parse(event.detail) : null;
  } catch (error) {
    return;
  }
  if (call === null || typeof call !== 'object' || !Number.isSafeInteger(call.id)) { return; }
  // Tells the page API script that the call was taken.
  event.preventDefault();
  var message = JSON.stringify({
    key: KEY, command: call.command, args: call.args, url: window.location.href
  });
  channel.postMessage(message).then(function (reply) {
    answer(call.id, typeof reply === 'string' ? reply
                                              : JSON.stringify({ ok: false, error: 'no answer' }));
  }, function (error) {
    answer(call.id, JSON.stringify({ ok: false, error: String(error) }));
  });
});
Object.defineProperty(window, '__trovikDeliver', {
  value: function (text) { send('trovik-ipc:event', text); }
});
})();)js";
  return script;
}

std::string origin_guarded_script(std::string_view source,
                                  const std::vector<std::string>& origins) {
  std::string condition;
  for (const auto& origin : origins) {
    if (!condition.empty()) {
      condition += "||";
    }
    condition += "window.location.origin===" + nlohmann::json(origin).dump();
  }
  if (condition.empty()) {
    // With no origins the script must still parse, and must run nowhere.
    condition = "false";
  }
  std::string script = "if(" + condition + "){";
  script += source;
  // The line break keeps the closing brace out of a line comment that may end `source`.
  script += "\n}";
  return script;
}

std::optional<std::vector<std::string>> allow_list_for(const std::vector<std::string>& origins) {
  std::vector<std::string> patterns;
  for (const auto& origin : origins) {
    auto url = boost::urls::parse_absolute_uri(origin);
    if (!url || !url->has_authority() || url->host().empty()) {
      return std::nullopt;
    }
    // The port is left out, so origins that differ only in their port give the same pattern, which
    // the loop below adds once.
    std::string pattern =
        std::string(url->scheme()) + "://" + std::string(url->encoded_host()) + "/*";
    bool seen = false;
    for (const auto& p : patterns) {
      seen = seen || p == pattern;
    }
    if (!seen) {
      patterns.push_back(std::move(pattern));
    }
  }
  return patterns;
}

}  // namespace trovik::shell
