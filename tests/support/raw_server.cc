/*
 * Plays an HTTP server on a loopback socket, sending the handler's bytes unaltered, so that a test
 * decides framing, pacing and how a connection ends. The constructor listens and then starts an
 * accept thread, which gives each accepted connection a thread in Serve. Serve cuts requests out
 * of a byte buffer, logs them under mu_, calls the handler and plays its reply. Blocking waits are
 * split into short ticks that check stop_, which is how the destructor gets the threads to end
 * before it joins them.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace skyvane::test {
namespace {

// Longest single poll or sleep, so also roughly how long a waiting thread takes to notice the stop
// flag.
constexpr int kTickMs = 20;

// Waits until `fd` is readable, the peer went away or `stop` is set.
// Returns false when stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kTickMs);
    // Also taken on hangup or error, which the caller's next recv or accept then reports.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Sends all of `bytes`; false when the peer went away or `stop` is set
// while the peer is not taking them.
bool SendAll(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // test process; MSG_DONTWAIT keeps a full socket buffer from blocking past a stop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      while (!stop && ::poll(&p, 1, kTickMs) == 0) {
      }
      if (stop) return false;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> RawRequest::HeaderLines() const {
  std::vector<std::string> lines;
  std::size_t pos = head.find("\r\n");
  // The head is kept without its final blank line, so the last header has no CRLF after it. For
  // "GET / HTTP/1.1\r\nA: 1", pos is 14, next is npos, and "A: 1" is taken from offset 16.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    lines.push_back(
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
    pos = next;
  }
  return lines;
}

std::optional<std::string> RawRequest::Header(std::string_view name) const {
  std::string want = base::AsciiLower(name);
  for (const std::string& line : HeaderLines()) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || base::AsciiLower(line.substr(0, colon)) != want) continue;
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    // A header that is present but blank gives "", while an absent one gives nullopt.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // Joined first because the accept thread appends to connections_ without a lock; after this the
  // vector no longer changes.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::AcceptLoop() {
  while (WaitReadable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepts_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawServer::Serve(int fd) {
  std::string buf;
  std::size_t received = 0;
  // Reads more into buf; false when the peer closed or the server stops.
  auto fill = [&] {
    if (received >= read_limit_) {
      // Reads nothing more, but keeps the connection until the end.
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      return false;
    }
    if (!WaitReadable(fd, stop_)) return false;
    char chunk[64 * 1024];
    // Keeps the total within read_limit_: with a limit of 100000 and 65536 received, at most 34464
    // bytes are asked for.
    const std::size_t want = std::min(sizeof chunk, read_limit_ - received);
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    received += static_cast<std::size_t>(n);
    return true;
  };
  // Sleeps for `d` unless the server stops first; false if it does.
  auto pause = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
    return !stop_;
  };

  for (;;) {
    std::size_t end;
    // buf outlives one request, so bytes that arrived early are used before the socket is read
    // again.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        ::close(fd);
        return;
      }
    }
    RawRequest req;
    req.head = buf.substr(0, end);
    req.request_line = req.head.substr(0, req.head.find("\r\n"));
    buf.erase(0, end + 4);
    std::size_t length =
        std::strtoull(req.Header("Content-Length").value_or("0").c_str(), nullptr, 10);
    while (buf.size() < length) {
      if (!fill()) {
        ::close(fd);
        return;
      }
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    // Called without mu_ held, so the handler may call requests(), which already includes this
    // one. Connections call it from their own threads, possibly at the same time.
    RawReply reply = handler_(req);
    bool sending = SendAll(fd, reply.bytes, stop_);
    for (const std::string& piece : reply.trickle) {
      if (!sending) break;
      // The pause precedes the first piece too, and lasts whole ticks: a pace of 30 ms sleeps
      // twice, at least 40 ms.
      sending = pause(reply.pace) && SendAll(fd, piece, stop_);
    }
    for (std::size_t i = 0;
         sending && !reply.repeat.empty() && (reply.repeat_times == 0 || i < reply.repeat_times);
         ++i) {
      sending = SendAll(fd, reply.repeat, stop_);
    }
    switch (reply.then) {
      case RawReply::Then::kKeepOpen:
        continue;
      case RawReply::Then::kClose:
        break;
      case RawReply::Then::kStall:
        // Until the client gives up (its reads end) or the server stops.
        while (fill()) {
        }
        break;
      case RawReply::Then::kReset: {
        // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
    ::close(fd);
    return;
  }
}

}  // namespace skyvane::test
