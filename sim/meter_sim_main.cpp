// meter-sim: a simulated HP34401A on a pseudo-terminal. Prints
// "meter-sim pty PATH" (and writes PATH to --path-file), then serves until
// SIGINT or SIGTERM. Point the station at it with QDTEST_COM1=PATH. Its clock
// is the station's: QDTEST_TIME_SCALE shortens the integration times alike.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sim/meter_model.h"
#include "sim/meter_pty.h"
#include "sim/program_util.h"

namespace {

// Printed for a missing value, an unknown option, or a value its option rejects; main then exits
// with status 2.
void Usage() {
    std::fprintf(stderr,
                 "usage: meter-sim [--path-file FILE] [--level VOLTS] [--level-source fixed|k5]\n"
                 "                 [--offset VOLTS] [--noise VOLTS] [--seed N]\n"
                 "                 [--fault silent-idn|short-idn|silent-read|overload]...\n");
}

// Succeeds only when strtod consumed at least one character and the whole string: "1.5" passes,
// while "" and "1.5V" fail. *value is written even when the parse fails.
bool ParseDouble(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

// Where a level from the simulated K5's jig will come from: the jig model
// answers "what voltage is across the meter now". Until the simulated jig is
// there, this source is not available.
bool MakeK5LevelSource(std::function<double()>* source) {
    (void)source;
    // Always returns false, so --level-source k5 prints the message below and ends main with
    // status 2.
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    sim::MeterModel model{qdt::SystemEnv()};
    sim::MeterSettings settings;
    sim::MeterFaults faults;
    const char* pathFile = nullptr;
    double level = 0.0;
    bool fromK5 = false;
    // Every option takes a value, and the option and its value are consumed as a pair; an option
    // at the end with no value is a usage error.
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0.0;
        if (value == nullptr) {
            Usage();
            return 2;
        }
        ++i;
        if (std::strcmp(option, "--path-file") == 0) {
            pathFile = value;
        } else if (std::strcmp(option, "--level") == 0 && ParseDouble(value, &number)) {
            level = number;
        } else if (std::strcmp(option, "--level-source") == 0 &&
                   (std::strcmp(value, "fixed") == 0 || std::strcmp(value, "k5") == 0)) {
            fromK5 = std::strcmp(value, "k5") == 0;
        } else if (std::strcmp(option, "--offset") == 0 && ParseDouble(value, &number)) {
            settings.offsetVolts = number;
        } else if (std::strcmp(option, "--noise") == 0 && ParseDouble(value, &number) &&
                   number >= 0.0) {
            settings.noiseVolts = number;
        } else if (std::strcmp(option, "--seed") == 0 && ParseDouble(value, &number)) {
            // Parsed as a double and converted, so "--seed 42.9" gives 42.
            settings.seed = static_cast<uint32_t>(number);
        } else if (std::strcmp(option, "--fault") == 0) {
            if (std::strcmp(value, "silent-idn") == 0) {
                faults.silentIdentification = true;
            } else if (std::strcmp(value, "short-idn") == 0) {
                faults.shortIdentification = "HP34401";
            } else if (std::strcmp(value, "silent-read") == 0) {
                faults.silentReads = true;
            } else if (std::strcmp(value, "overload") == 0) {
                faults.overloadReads = true;
            } else {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    // Settings and faults are handed to the model only after every option has been parsed.
    model.SetSettings(settings);
    model.SetFaults(faults);
    if (fromK5) {
        std::function<double()> source;
        if (!MakeK5LevelSource(&source)) {
            std::fprintf(stderr,
                         "meter-sim: the level from the simulated K5 is not available yet\n");
            return 2;
        }
        model.SetLevelSource(source);
    } else {
        model.SetLevel(level);
    }

    sim::MeterPtyServer server(&model);
    const int32_t result = server.Create();
    if (result != 0) {
        std::fprintf(stderr, "meter-sim: cannot create a pseudo-terminal (%d)\n",
                     static_cast<int>(result));
        return 1;
    }
    // Hooked up before the path is written out, so SIGINT or SIGTERM sent by whoever reads the
    // path reaches this server.
    sim::StopServerOnSignals(&server);
    // The path file is written before the stdout line. If the file cannot be opened, main exits
    // with 1 without serving.
    if (pathFile != nullptr) {
        FILE* f = std::fopen(pathFile, "w");
        if (f == nullptr) {
            std::fprintf(stderr, "meter-sim: cannot write %s\n", pathFile);
            return 1;
        }
        std::fprintf(f, "%s\n", server.path().c_str());
        std::fclose(f);
    }
    std::printf("meter-sim pty %s\n", server.path().c_str());
    // Flushed so that a parent reading stdout through a pipe sees the line before Run blocks.
    std::fflush(stdout);
    server.Run();
    // Run has returned, so the stop target is cleared before server goes out of scope.
    sim::ClearStopTarget();
    return 0;
}
