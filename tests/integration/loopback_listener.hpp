// A listening TCP socket on 127.0.0.1 for test doubles that play a peer of the server.
#pragma once

namespace quellor::testing {

// Listens on 127.0.0.1:`port` (0: any free port) with address reuse and returns the socket;
// `bound_port` receives the port it got. Throws std::runtime_error when it cannot listen.
int listen_loopback(int port, int& bound_port);

}  // namespace quellor::testing
