// Pieces the simulator programs share: stopping a server on SIGINT or SIGTERM,
// and reading an "address:port" option.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

using StopFunction = void (*)(void* target);

// From here on SIGINT and SIGTERM call stop(target). stop runs in the signal
// handler: it may only do what is safe there, such as setting an atomic flag.
void StopOnSignals(StopFunction stop, void* target);

// Signals that arrive after this do nothing (the target is going away).
void ClearStopTarget();

// StopOnSignals for a server with RequestStop().
template <typename Server>
void StopServerOnSignals(Server* server) {
    StopOnSignals([](void* target) { static_cast<Server*>(target)->RequestStop(); }, server);
}

// Splits "a.b.c.d:port"; false when the text is not of that form.
bool ParseEndpoint(const char* text, std::string* host, uint16_t* port);

}  // namespace sim
