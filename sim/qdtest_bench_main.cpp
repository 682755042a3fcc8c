// qdtest-bench: starts the whole simulated bench from a scenario and serves it
// until SIGINT or SIGTERM.
//
//   qdtest-bench --scenario FILE --workdir DIR [--flash FILE] [--uploads FILE]
//                [--env-file FILE] [--usb-port N] [--tcp-port N] [--server-port N]
//                [--real-server DATA_DIR]
//
// When everything answers it writes the station's environment (QDM_USB_ENDPOINT,
// QDM_TCP_PORT, QDTEST_COM1) as "export NAME=value" lines to --env-file and
// prints "qdtest-bench ready". With --flash the unit's flash is loaded from the
// file at start (when it exists) and saved to it at the end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/bench.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

void Usage() {
    std::fprintf(stderr,
                 "usage: qdtest-bench --scenario FILE --workdir DIR [--flash FILE] "
                 "[--uploads FILE] [--env-file FILE] [--usb-port N] [--tcp-port N] "
                 "[--server-port N] [--real-server DATA_DIR]\n");
}

// A program in this program's own directory.
std::string ProgramBesideThis(const std::string& name) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string scenarioPath;
    std::string envFile;
    sim::BenchConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--scenario" && hasValue) {
            scenarioPath = argv[++i];
        } else if (arg == "--workdir" && hasValue) {
            config.workDir = argv[++i];
        } else if (arg == "--flash" && hasValue) {
            config.flashFile = argv[++i];
        } else if (arg == "--uploads" && hasValue) {
            config.uploadsFile = argv[++i];
        } else if (arg == "--env-file" && hasValue) {
            envFile = argv[++i];
        } else if (arg == "--usb-port" && hasValue) {
            config.usbPort = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--tcp-port" && hasValue) {
            config.tcpPort = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--real-server" && hasValue) {
            config.realServerData = argv[++i];
            config.realServerProgram = ProgramBesideThis("qdts-server");
        } else if (arg == "--server-port" && hasValue) {
            config.serverPort = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else {
            Usage();
            return 2;
        }
    }
    if (scenarioPath.empty() || config.workDir.empty()) {
        Usage();
        return 2;
    }

    sim::Scenario scenario;
    std::string error;
    if (sim::LoadScenario(scenarioPath, &scenario, &error) != 0) {
        std::fprintf(stderr, "qdtest-bench: %s\n", error.c_str());
        return 1;
    }
    sim::Bench bench;
    if (bench.Start(config, scenario, &error) != 0) {
        std::fprintf(stderr, "qdtest-bench: %s\n", error.c_str());
        return 1;
    }
    std::string exports;
    for (const auto& entry : bench.StationEnvironment()) {
        exports += "export " + entry.first + "=" + entry.second + "\n";
    }
    if (!envFile.empty()) {
        std::string temp = envFile + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << exports;
        }
        std::rename(temp.c_str(), envFile.c_str());
    }
    std::printf("%sqdtest-bench ready\n", exports.c_str());
    std::fflush(stdout);

    while (!g_stop.load()) usleep(50000);
    bench.Stop();
    std::printf("qdtest-bench stopped\n");
    return 0;
}
