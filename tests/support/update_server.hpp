#pragma once

// What the updater's tests serve and sign: a minisign key pair made for the test, a
// loopback HTTPS server with a certificate made for the test, and AppImage-like bytes.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "support/environment.hpp"

namespace trovik::updater_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using testing::read_file;
using testing::write_file;

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made for the test, and signing with it.
class SigningKey {
 public:
  explicit SigningKey(const fs::path& dir) : dir_(dir) {
    run_or_throw("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " +
                 (dir_ / "key.sec").string());
  }
  // What the updater settings hold: Base64 of the whole public-key file.
  std::string pubkey() const { return base64(read_file(dir_ / "key.pub")); }
  // What an update manifest holds: Base64 of the whole signature file.
  std::string sign(const std::string& bytes) const {
    fs::path file = dir_ / "to-sign";
    write_file(file, bytes);
    run_or_throw("minisign -S -s " + (dir_ / "key.sec").string() + " -m " + file.string() + " -x " +
                 (dir_ / "to-sign.minisig").string());
    return base64(read_file(dir_ / "to-sign.minisig"));
  }

 private:
  fs::path dir_;
};

// A loopback HTTPS server with a self-signed certificate made for the test. Each path
// answers with a fixed response; a response may be cut off after some body bytes.
class TlsServer {
 public:
  struct Response {
    std::string status = "200 OK";
    std::vector<std::string> headers;  // "Name: value"; no Content-Length unless listed
    std::string body;
    std::optional<std::size_t> cut_after;  // close the connection after so many body bytes
  };

  explicit TlsServer(const fs::path& dir)
      : cert_(dir / "cert.pem"), ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    run_or_throw(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + cert_.string());
    ssl_.use_certificate_chain_file(cert_.string());
    ssl_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  const fs::path& ca_file() const { return cert_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  // The request head last received for the path.
  std::optional<std::string> request_head(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = heads_.find(path);
    return it == heads_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) {
        return;
      }
      if (!ec) {
        answer(std::move(socket));
      }
    }
  }

  void answer(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      return;
    }
    std::string head;
    asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) {
      return;
    }
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    Response response{"404 Not Found", {"Content-Length: 0"}, {}, {}};
    {
      std::lock_guard lock(mutex_);
      heads_[path] = head;
      if (auto it = routes_.find(path); it != routes_.end()) {
        response = it->second;
      }
    }
    std::string out = "HTTP/1.1 " + response.status + "\r\n";
    for (const auto& header : response.headers) {
      out += header + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(out), ec);
    std::size_t end = std::min(response.body.size(), response.cut_after.value_or(SIZE_MAX));
    // Several writes, so that the client sees the body in several pieces.
    constexpr std::size_t PIECE = 16 * 1024;
    for (std::size_t at = 0; at < end && !ec; at += PIECE) {
      asio::write(stream, asio::buffer(response.body.data() + at, std::min(PIECE, end - at)), ec);
    }
    stream.shutdown(ec);
  }

  fs::path cert_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::map<std::string, std::string> heads_;
};

// A file with the marks of an AppImage, followed by `payload`.
inline std::string appimage_bytes(const std::string& payload) {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00"
             "AI\x02",
             11) +
         std::string(5, '\0') + payload;
}

}  // namespace trovik::updater_test
