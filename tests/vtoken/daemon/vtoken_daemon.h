// The virtual bus daemon: tokens, their framing, faults and the trace, served over a Unix socket.
#ifndef VTOKEN_DAEMON_H
#define VTOKEN_DAEMON_H

#include <string>

namespace vtoken::daemon {

// Listens on socketPath (an existing socket file there is replaced) and serves until a shutdown request.
// When readyFd >= 0, one byte is written to it once the socket listens, and it is closed. Single-threaded
// (poll), so it may run in a child forked from a test. SIGTERM and SIGINT stop it like a shutdown request.
// Returns 0 after a shutdown, 1 when it could not listen.
int RunDaemon(const std::string& socketPath, int readyFd = -1);

}  // namespace vtoken::daemon

#endif
