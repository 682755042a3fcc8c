// A network of the test process's own: the bench serves on fixed loopback
// ports (the test server on 127.0.0.1:5001, the station's built-in address),
// so runs of other checkouts, demos or parallel tests would otherwise meet
// on them. The process enters a network namespace of its own with only its
// loopback interface up; the programs it starts (stations, qdts-server,
// wine) inherit it.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

// Moves the calling process into a new network namespace (as root, or else
// through an unprivileged user namespace that maps the caller's own ids) and
// brings "lo" up. Must be called while the process has one thread only.
// Returns false, with the reason in *why, when neither can be made.
bool EnterOwnNetwork(std::string* why);

// Who holds the TCP port on an IPv4 address of this network: "" when it can
// be bound, else a text that names the holder ("pid 123 (qdtest-bench
// --scenario ...)") as far as /proc shows it.
std::string PortHolder(const char* address, uint16_t port);

}  // namespace e2e
