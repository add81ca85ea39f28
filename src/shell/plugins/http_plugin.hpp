#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/plugin.hpp"

namespace trovik::shell {

// The page's HTTP client, the "http" family, on libcurl:
// - `fetch` {method, url, headers: [[name, value]...], data: base64 text or null} checks
//   the URL against the call's scope and answers a request id; nothing is sent yet;
// - `fetch_send` {rid} sends it, following redirects that stay within the scope, and
//   answers {status, statusText, headers, url, rid} once the response head is in;
// - `fetch_read_body` {rid} answers the next piece of the body as {data: base64 text,
//   end: false}, and {data: "", end: true} after the last one.
// Every request shares one cookie store, kept in the file ".cookies" of the
// application's cache directory.
class HttpPlugin : public Plugin {
 public:
  HttpPlugin();
  ~HttpPlugin() override;

  std::string_view family() const override { return "http"; }
  // Creates the cache directory and the cookie jar in it, and loads the jar.
  std::optional<std::string> start(std::shared_ptr<AppHandle> app) override;
  bool invoke(std::shared_ptr<AppHandle> app, std::string_view command, InvokeCall& call,
              const manifest::UrlScope& scope) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trovik::shell
