// Main of the end-to-end tests. Each test process enters a network of its own
// before any test starts (e2e/own_network.h), so the tests run in parallel and
// beside a demo or another checkout's tests. Where no network namespace can be
// made, the tests share the machine's network (ctest then runs them one at a
// time, e2e/CMakeLists.txt), and a test server port already held by another
// program ends the run at once, naming the holder. QDTEST_E2E_NETWORK=shared
// keeps the machine's network on purpose (to reach a run's bench from outside).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e/own_network.h"
#include "sim/bench.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    const char* network = std::getenv("QDTEST_E2E_NETWORK");
    const bool shared = network != nullptr && std::strcmp(network, "shared") == 0;
    // Before gtest or any test starts a thread: a user namespace needs one thread.
    std::string why = "QDTEST_E2E_NETWORK=shared";
    if (!listing && (shared || !e2e::EnterOwnNetwork(&why))) {
        const sim::BenchConfig bench;
        const std::string holder = e2e::PortHolder(bench.serverAddress.c_str(), bench.serverPort);
        std::fprintf(stderr,
                     "end-to-end tests: no network of their own (%s); they use the machine's\n",
                     why.c_str());
        if (!holder.empty()) {
            std::fprintf(stderr,
                         "end-to-end tests: the test server's port %s:%u is held by %s; "
                         "stop it or run the tests where a network namespace can be made\n",
                         bench.serverAddress.c_str(), static_cast<unsigned>(bench.serverPort),
                         holder.c_str());
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
