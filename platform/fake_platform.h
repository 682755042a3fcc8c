// Platforms for tests: the system's with some seams replaced, or one made
// wholly of fakes.
#pragma once

#include "platform/fake_dir_lister.h"
#include "platform/fake_env.h"
#include "platform/fake_serial.h"
#include "platform/fake_socket.h"
#include "platform/platform.h"

namespace qdt {

// The system's platform with the given seams in their place (nullptr keeps the system's).
Platform PlatformWith(Env* env, SocketLayer* sockets = nullptr, SerialSystem* serial = nullptr,
                      DirLister* dirs = nullptr);

// Every seam a fake; platform points at them.
struct FakePlatform {
    FakeEnv env;
    FakeSocketLayer sockets;
    FakeSerialSystem serial;
    FakeDirLister dirs;
    Platform platform{&env, &sockets, &serial, &dirs};
};

}  // namespace qdt
