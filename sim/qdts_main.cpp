// qdts: serves one simulated test server on a TCP address until SIGINT or
// SIGTERM. See sim/QDTS.md for the options.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/program_util.h"
#include "sim/qdts_model.h"
#include "sim/qdts_server.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: qdts [--listen ADDRESS:PORT] [--serials FIRST-LAST] [--macs FIRST-LAST]\n"
                 "            [--password HEX] [--record FILE] [--refuse] [--script ANSWER ...]\n"
                 "  --serials  decimal serial numbers handed out (default 450010002-460010000)\n"
                 "  --macs     hexadecimal MAC addresses handed out (default "
                 "5A1D40002001-5A1D4FFFFFFF)\n"
                 "  --script   answer of the next request, once per option, in order: normal,\n"
                 "             status:N, err, nohex, lf, close, silent, extra, twice, raw:TEXT;\n"
                 "             KIND=ANSWER keeps it for the next request of KIND (hello, serial,\n"
                 "             mac, test, qtest, cal)\n"
                 "  --refuse   refuse every connection\n");
}

// "FIRST-LAST" in the given base, both within max and FIRST <= LAST.
bool ParseRange(const char* text, int base, unsigned long long max, unsigned long long* first,
                unsigned long long* last) {
    // Parses FIRST, requires '-' right after it, then LAST running to the end; the errno checks
    // catch overflow in either number. "1-5" in base 10 gives 1 and 5; "5-1" fails the order
    // check; "1-" fails because nothing was parsed after the dash.
    char* end = nullptr;
    errno = 0;
    *first = std::strtoull(text, &end, base);
    if (errno != 0 || end == text || *end != '-') return false;
    const char* second = end + 1;
    *last = std::strtoull(second, &end, base);
    if (errno != 0 || end == second || *end != '\0') return false;
    return *first <= *last && *last <= max;
}

}  // namespace

int main(int argc, char** argv) {
    // The model set up by the options below is shared by every connection the server then serves.
    sim::QdtsModel model;
    // These defaults apply when --listen is not given.
    std::string host = "127.0.0.1";
    uint16_t port = 5001;
    // Options are applied in order; --script may repeat, and each occurrence queues one more entry
    // on the model.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        // --refuse takes no value, so it is matched before any hasValue test.
        if (option == "--refuse") {
            model.SetRefuseConnections(true);
        } else if (option == "--listen" && hasValue) {
            if (!sim::ParseEndpoint(argv[++i], &host, &port)) {
                Usage();
                return 2;
            }
        } else if (option == "--serials" && hasValue) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            // Serials are capped at 32 bits, so the casts to uint32_t below cannot truncate.
            if (!ParseRange(argv[++i], 10, 0xFFFFFFFFULL, &first, &last)) {
                Usage();
                return 2;
            }
            model.SetSerialRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
        } else if (option == "--macs" && hasValue) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            // MACs may use the full 64-bit range, so only overflow, form and ordering limit them.
            if (!ParseRange(argv[++i], 16, 0xFFFFFFFFFFFFFFFFULL, &first, &last)) {
                Usage();
                return 2;
            }
            model.SetMacRange(first, last);
        } else if (option == "--password" && hasValue) {
            char* end = nullptr;
            const char* text = argv[++i];
            errno = 0;
            const unsigned long long value = std::strtoull(text, &end, 16);
            // The password must be hex text with nothing after it and must fit 32 bits; hellos are
            // later compared against this value.
            if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFULL) {
                Usage();
                return 2;
            }
            model.SetPassword(static_cast<uint32_t>(value));
        } else if (option == "--record" && hasValue) {
            const char* path = argv[++i];
            // A file that cannot be opened exits with 1 rather than the usage code 2, since the
            // option itself was well formed.
            if (!model.SetRecordFile(path)) {
                std::fprintf(stderr, "qdts: cannot open %s\n", path);
                return 1;
            }
        } else if (option == "--script" && hasValue) {
            sim::QdtsScript script;
            // Each script text becomes one QdtsScript, queued after any earlier ones.
            if (!sim::ParseQdtsScript(argv[++i], &script)) {
                Usage();
                return 2;
            }
            model.Script(script);
        } else {
            Usage();
            return 2;
        }
    }

    sim::QdtsServer server(&model);
    // From here on SIGINT and SIGTERM call server.RequestStop.
    sim::StopServerOnSignals(&server);
    // With SIGPIPE ignored, writing to a peer that has closed fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    uint16_t bound = 0;
    const int32_t result = server.Listen(host.c_str(), port, &bound);
    if (result != 0) {
        std::fprintf(stderr, "qdts: cannot listen on %s:%u (%d)\n", host.c_str(),
                     static_cast<unsigned>(port), static_cast<int>(result));
        return 1;
    }
    // The port printed is bound, as Listen reported it, rather than the requested port.
    std::printf("qdts listening on %s:%u\n", host.c_str(), static_cast<unsigned>(bound));
    // Flushing makes the line visible at once to a parent reading through a pipe, where stdout is
    // fully buffered.
    std::fflush(stdout);
    server.Run();
    // Clearing the target before the server is destroyed at return keeps a late signal from
    // calling RequestStop on it.
    sim::ClearStopTarget();
    return 0;
}
