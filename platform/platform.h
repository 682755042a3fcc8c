// The station's whole view of the operating system, in one record: clocks,
// sleeps and the console (Env), sockets, serial ports and directory listing.
// main() makes one and hands it to the run, which reaches it through the test
// context; the device library and the meter driver are given theirs when they
// are set up. Tests assemble one from the fakes (platform/fake_platform.h).
#pragma once

#include "platform/dir_lister.h"
#include "platform/env.h"
#include "platform/serial_port.h"
#include "platform/socket.h"

namespace qdt {

struct Platform {
    Env* env;
    SocketLayer* sockets;
    SerialSystem* serial;
    DirLister* dirs;
};

// The system's seams (POSIX or Windows). They hold no state a run changes.
const Platform& SystemPlatform();

}  // namespace qdt
