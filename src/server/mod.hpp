#pragma once

// The server's start: state, router, listener on "localhost", serving until the process
// ends.

#include "server/app_handle.hpp"
#include "server/listener.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace trovik::server {

// Builds the state, binds "localhost:{port}" and serves; returns only when serving has
// ended or never began (the bind failure is printed on standard error).
boost::asio::awaitable<void> start(std::shared_ptr<AppHandle> app, std::uint16_t port,
                                   std::string secret);

// Steps after the state is built: the router, the bind and the serving loop, within the
// given limits on connections (server/listener.hpp).
boost::asio::awaitable<void> serve(AppState state, std::uint16_t port, ServerLimits limits = {});

}  // namespace trovik::server
