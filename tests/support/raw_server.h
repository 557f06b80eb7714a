// A loopback HTTP/1.1 listener on plain sockets for tests that need what a
// real server library will not do: stall mid-reply, close without a reply,
// reset the connection, send a body without end, or act as a forward proxy. It records every
// request exactly as it arrived and counts accepted connections.
#ifndef SKYVANE_TESTS_SUPPORT_RAW_SERVER_H_
#define SKYVANE_TESTS_SUPPORT_RAW_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skyvane::test {

struct RawRequest {
  std::string request_line;  // "GET /x HTTP/1.1"
  std::string head;          // the request line and header lines, CRLF-separated
  std::string body;          // Content-Length bytes

  // The header lines as sent, without the request line.
  std::vector<std::string> HeaderLines() const;
  // The first value of the header `name` (compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

struct RawReply {
  enum class Then {
    kKeepOpen,  // wait for the next request on the connection
    kClose,     // close the connection
    kStall,     // send nothing more until the client goes or the server stops
    kReset,     // close with a TCP reset
  };
  std::string bytes;  // sent as they are
  Then then = Then::kKeepOpen;
  // Sent after `bytes`, one piece at a time, each after a pause of `pace`:
  // a peer that trickles its reply.
  std::vector<std::string> trickle{};
  std::chrono::milliseconds pace{0};
  // Sent after those, `repeat_times` times over, or without end when 0 (a
  // body that never ends), until the peer stops taking it or the server
  // stops. Nothing is sent when empty.
  std::string repeat{};
  std::size_t repeat_times = 0;
};

class RawServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  // Listens on 127.0.0.1 at a free port and answers every request (once its
  // head and Content-Length body have arrived) with handler(request). The
  // handler runs on the connection's thread.
  explicit RawServer(Handler handler);
  // Stops: closes the listener and every connection, stalled ones included.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path) const;
  int accepts() const { return accepts_; }
  // From now on, a connection stops reading once it has received `bytes`
  // (request heads and bodies together): its peer's sends then back up
  // until the peer gives up or the server stops.
  void StopReadingAfter(std::size_t bytes) { read_limit_ = bytes; }
  std::vector<RawRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::atomic<std::size_t> read_limit_{SIZE_MAX};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_RAW_SERVER_H_
