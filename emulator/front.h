// The emulator's HTTP server with a guard in front of every connection.
//
// Each connection gets its own thread (up to a cap) and is read through a
// stream that owns the deadlines: the whole request head must arrive within
// --head-timeout-s, and the body and the reply within --body-timeout-s
// (--upload-timeout-s for storage PUTs), however slowly the bytes trickle.
// The head is read and checked here before the routes see it: its size and
// number of lines are capped, methods the emulator does not serve are
// refused before any body is read, and a body over --max-body-kb is refused
// on every route but storage PUTs, which stream to disk. Connections beyond
// --max-connections, or --max-connections-per-address from one address,
// are refused at once with 503. Refusals carry the platform's JSON error
// envelope and close the connection.
#ifndef SKYVANE_EMULATOR_FRONT_H_
#define SKYVANE_EMULATOR_FRONT_H_

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

#include "base/files.h"
#include "options.h"

namespace skyvane::emulator {

// "1 MiB" for 1024, "48 KiB" for 48: a size limit in the replies.
std::string SizeText(std::int64_t kb);

// From a route handler of a GuardedServer, on the thread that runs it: the
// connection of the request being handled is reset (a TCP RST, SO_LINGER 0)
// instead of answered. No byte of the reply goes out, nothing more is read,
// and the connection ends when the handler returns. Elsewhere it does
// nothing.
void ResetConnection();
// On the thread of a handler (or of the server's logger after it): whether
// ResetConnection() was called for the request being handled.
bool ConnectionWasReset();

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const emulator::Options& options);
  ~GuardedServer() override;

  // Ends every open connection's reads and writes at once; handlers still
  // running finish, and their replies go nowhere. Then stops listening.
  void Shutdown();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Serves the requests of one admitted connection.
  void Serve(int fd);
  bool Stopping() const;

  const emulator::Options options_;
  base::UniqueFd stop_fd_;  // an eventfd, readable once Shutdown() ran
  std::mutex mu_;
  int open_ = 0;
  std::map<std::string, int> open_by_address_;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_FRONT_H_
