// A simulated K5 served on a free loopback port, which the device library then
// opens as "the USB device" (QDM_USB_ENDPOINT). Header-only, as each benchmark is
// a program of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/k5_model.h"
#include "sim/modbus_server.h"

namespace served_k5 {

// Serves `model` through `server` and points the library's USB endpoint at it.
// On failure says so on stderr and returns false.
inline bool ServeAsUsbDevice(sim::ModbusServer* server, std::string* endpoint) {
    uint16_t port = 0;
    if (server->Listen("127.0.0.1", 0, 0, &port) != 0 || server->Start() != 0) {
        std::fprintf(stderr, "cannot serve the simulated K5\n");
        return false;
    }
    *endpoint = "127.0.0.1:" + std::to_string(port);
    setenv("QDM_USB_ENDPOINT", endpoint->c_str(), 1);
    return true;
}

}  // namespace served_k5
