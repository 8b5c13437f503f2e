// Plain socket connections for tests that talk to a peer without the library.
#ifndef TESTS_SUPPORT_RAW_CLIENT_H
#define TESTS_SUPPORT_RAW_CLIENT_H

#include <string>

namespace orvex_test {

// Connects to the Unix socket `path`; the descriptor, or -1 (errno set).
int connect_unix(const std::string& path);
// Connects to 127.0.0.1:`port`; the descriptor, or -1 (errno set).
int connect_tcp(unsigned port);

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_RAW_CLIENT_H
