#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trovik {

// The characters of the per-launch server secret, in index order.
inline constexpr std::string_view SECRET_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t SECRET_LENGTH = 32;

// The local server's candidate ports, in their order before the shuffle. The capability
// table lets the page's HTTP client reach exactly these.
inline constexpr std::array<std::uint16_t, 5> DESKTOP_PORT_CANDIDATES = {51050, 51051, 51052, 51053,
                                                                         51054};

inline constexpr std::string_view NO_FREE_PORT_MESSAGE =
    "no free port available in desktop candidate set";

// A source of uniformly random 32-bit words.
using WordSource = std::function<std::uint32_t()>;

// The calling thread's cryptographically secure generator: the operating system's
// random source (getrandom), buffered per thread.
std::uint32_t os_random_word();

// The server secret: SECRET_LENGTH characters of SECRET_ALPHABET, each equally likely.
std::string draw_secret();
std::string draw_secret(const WordSource& next_word);

// A uniform draw from 0 to bound - 1 (bound > 0): words that would favour the low values
// are discarded.
std::uint32_t uniform_below(std::uint32_t bound, const WordSource& next_word);

// The candidates in a uniformly random order (Fisher-Yates from the last position down).
std::array<std::uint16_t, 5> shuffled_candidates(const WordSource& next_word);

// One address that the probe tries.
struct ProbeAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The stream-socket addresses of `host`, in the resolver's order; empty when it fails.
std::vector<ProbeAddress> resolve_stream_addresses(const char* host);

// Whether a listener could be bound on `port` at one of the addresses, tried in order up
// to the first that works. The trial socket is closed at once either way.
bool can_listen(const std::vector<ProbeAddress>& addresses, std::uint16_t port);

// The first of `candidates` on which a listener could be bound on "localhost".
std::optional<std::uint16_t> first_free_port(std::span<const std::uint16_t> candidates);

// The server port: the candidates shuffled with this thread's generator, then probed in
// that order; nullopt when all five are busy.
std::optional<std::uint16_t> choose_server_port();

}  // namespace trovik
