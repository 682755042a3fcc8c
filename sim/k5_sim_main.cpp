// k5-sim: serves one simulated K5 over Modbus/TCP on the given addresses until
// SIGINT or SIGTERM. Each --listen gets its own interface tag, in order (0 is
// the USB endpoint). --ethernet and --wifi serve the unit's Ethernet and WiFi
// interfaces, and the unit reports their addresses as its own.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/k5_model.h"
#include "sim/modbus_server.h"
#include "sim/program_util.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: k5-sim --listen ADDRESS:PORT [--listen ADDRESS:PORT ...]\n"
                 "              [--ethernet ADDRESS:PORT] [--wifi ADDRESS:PORT]\n");
}

}  // namespace

int main(int argc, char** argv) {
    sim::K5Model model{qdt::SystemEnv()};
    sim::ModbusServer server(&model);
    // A stop asked for at any time from here on ends the loop (the server
    // remembers it until Run starts).
    sim::StopServerOnSignals(&server);
    signal(SIGPIPE, SIG_IGN);
    int32_t tag = 0;
    int listeners = 0;
    for (int i = 1; i < argc; ++i) {
        const bool ethernet = std::strcmp(argv[i], "--ethernet") == 0;
        const bool wifi = std::strcmp(argv[i], "--wifi") == 0;
        if ((!ethernet && !wifi && std::strcmp(argv[i], "--listen") != 0) || i + 1 >= argc) {
            Usage();
            return 2;
        }
        const char* endpoint = argv[++i];
        std::string host;
        uint16_t port = 0;
        in_addr address{};
        if (!sim::ParseEndpoint(endpoint, &host, &port) ||
            inet_pton(AF_INET, host.c_str(), &address) != 1) {
            Usage();
            return 2;
        }
        int32_t listenerTag = tag;
        if (ethernet) {
            listenerTag = sim::kInterfaceTagEthernet;
            model.With([&](sim::K5Parts& parts) {
                parts.network.SetEthernetAddress(ntohl(address.s_addr));
            });
        } else if (wifi) {
            listenerTag = sim::kInterfaceTagWiFi;
            const uint32_t lease = ntohl(address.s_addr);
            model.With([&](sim::K5Parts& parts) { parts.network.SetWiFiDhcpAddresses(&lease, 1); });
        } else {
            ++tag;
        }
        ++listeners;
        uint16_t bound = 0;
        const int32_t result = server.Listen(host.c_str(), port, listenerTag, &bound);
        if (result != 0) {
            std::fprintf(stderr, "k5-sim: cannot listen on %s (%d)\n", endpoint,
                         static_cast<int>(result));
            return 1;
        }
        std::printf("k5-sim listening on %s:%u\n", host.c_str(), static_cast<unsigned>(bound));
    }
    if (listeners == 0) {
        Usage();
        return 2;
    }
    std::fflush(stdout);

    server.Run();
    sim::ClearStopTarget();
    return 0;
}
