// Round trip of one register read (function 3, two registers) over loopback
// TCP, in one process run, side by side:
//   - the device library against the served simulated K5;
//   - libmodbus's client against the same simulated K5;
//   - the device library against a libmodbus server;
//   - libmodbus's client against the same libmodbus server;
//   - the device library against a bare server (blocking reads and writes,
//     canned replies: what the library alone costs);
//   - a bare client against the simulated K5 (what the simulator costs);
//   - a bare TCP ping-pong of the same byte counts (the floor on this machine);
// plus the station's feedback exchange (function 76) through the library against
// the simulated K5, and the time of a 4096-byte FlashRead and of a page
// FlashUpdate. The exchanges run in alternating blocks, so that whatever else
// the machine does falls on all of them alike; medians and p99 in microseconds.
//
// Every thread runs on the CPU the program started on (--spread lets them run
// anywhere): on a virtual machine a wake-up across CPUs can cost some 50 us and
// falls on some connections and not others, which would drown what is measured.
//
// Built without libmodbus (scripts/setup.sh installs libmodbus-dev), the
// libmodbus rows are left out.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmarks/loopback_floor.h"
#include "benchmarks/served_k5.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"

#ifdef QDTEST_HAVE_LIBMODBUS
#include <modbus.h>
#include <poll.h>

#include <atomic>
#include <thread>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 200;
constexpr int kBlocks = 20;
constexpr int kRoundsPerBlock = 250;
constexpr int32_t kReadRegister = 60000;  // a u32 register the unit always answers
constexpr int kReadRegisters = 2;
constexpr size_t kReadRequestBytes = 12;      // MBAP 7, function, address, count
constexpr size_t kReadReplyBytes = 13;        // MBAP 7, function, byte count, 4 data bytes
constexpr size_t kFeedbackRequestBytes = 12;  // header, function, one read frame block
constexpr size_t kFeedbackReplyBytes = 12;    // header, function, 4 data bytes

double MicrosSince(Clock::time_point start) {
    return loopback_floor::SecondsSince(start) * 1e6;
}

// One kind of exchange and the round trips it took, in microseconds.
struct Exchange {
    const char* name;
    std::function<bool()> once;  // one exchange; false when it failed
    std::vector<double> micros;
    double median = 0.0;
    double p99 = 0.0;
};

Exchange Row(const char* name, std::function<bool()> once) {
    return Exchange{name, std::move(once), {}, 0.0, 0.0};
}

// Runs every exchange kWarmup times, then kBlocks blocks of kRoundsPerBlock
// rounds each, one exchange after the other. False at the first failure.
bool Measure(std::vector<Exchange>* exchanges) {
    for (Exchange& e : *exchanges) {
        for (int i = 0; i < kWarmup; ++i) {
            if (!e.once()) {
                std::fprintf(stderr, "%s: exchange failed\n", e.name);
                return false;
            }
        }
    }
    for (int block = 0; block < kBlocks; ++block) {
        for (Exchange& e : *exchanges) {
            for (int i = 0; i < kRoundsPerBlock; ++i) {
                const Clock::time_point start = Clock::now();
                if (!e.once()) {
                    std::fprintf(stderr, "%s: exchange failed\n", e.name);
                    return false;
                }
                e.micros.push_back(MicrosSince(start));
            }
        }
    }
    for (Exchange& e : *exchanges) {
        std::sort(e.micros.begin(), e.micros.end());
        e.median = e.micros[e.micros.size() / 2];
        e.p99 = e.micros[e.micros.size() * 99 / 100];
    }
    return true;
}

// The bare ping-pong's round trips, as one more row.
Exchange BareRow(const char* name, size_t requestBytes, size_t replyBytes) {
    Exchange e{name, nullptr, {}, 0.0, 0.0};
    const loopback_floor::PingPong run =
        loopback_floor::RunPingPong(requestBytes, replyBytes, kWarmup, kBlocks * kRoundsPerBlock);
    for (double s : run.seconds) e.micros.push_back(s * 1e6);
    std::sort(e.micros.begin(), e.micros.end());
    if (!e.micros.empty()) {
        e.median = e.micros[e.micros.size() / 2];
        e.p99 = e.micros[e.micros.size() * 99 / 100];
    }
    return e;
}

void PrintRow(const Exchange& e, const Exchange& floor) {
    std::printf("  %-42s %8.1f %8.1f %8.2f\n", e.name, e.median, e.p99,
                floor.median > 0 ? e.median / floor.median : 0.0);
}

bool OpenUsb(const std::string& endpoint, int32_t* handle) {
    setenv("QDM_USB_ENDPOINT", endpoint.c_str(), 1);
    if (QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", handle) != 0) {
        std::fprintf(stderr, "cannot open the device at %s\n", endpoint.c_str());
        return false;
    }
    return true;
}

uint16_t PortOf(const std::string& endpoint) {
    return static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.find(':') + 1).c_str()));
}

bool LibraryRead(int32_t handle) {
    double value = 0.0;
    return QDM_eReadAddress(handle, kReadRegister, QDM_UINT32, &value) == 0;
}

// The least a Modbus/TCP server can do: one connection, a blocking read of each
// whole 12-byte register-read request, answered at once with a canned 13-byte
// reply that carries the request's transaction id.
class BareServer {
  public:
    ~BareServer() { Stop(); }

    bool Start(uint16_t* port) {
        listener_ = loopback_floor::NoDelaySocket();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        *port = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

  private:
    void Serve() {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        loopback_floor::SetNoDelay(fd);
        uint8_t request[kReadRequestBytes];
        uint8_t reply[kReadReplyBytes] = {0, 0, 0, 0, 0, 7, 0, 3, 4, 0x12, 0x34, 0x56, 0x78};
        while (loopback_floor::ReadAll(fd, request, sizeof request)) {
            std::memcpy(reply, request, 2);  // the transaction id
            reply[6] = request[6];           // the unit id
            if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
        }
        close(fd);
    }

    int listener_ = -1;
    std::thread thread_;
};

// The least a Modbus/TCP client can do: a blocking write of a 12-byte read
// request of the benchmark's registers, a blocking read of the 13-byte reply.
class BareClient {
  public:
    ~BareClient() { Close(); }

    // Ends the connection: the bare server's thread then ends.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Connect(uint16_t port) {
        fd_ = loopback_floor::NoDelaySocket();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool Read() {
        ++transaction_;
        const uint8_t request[kReadRequestBytes] = {static_cast<uint8_t>(transaction_ >> 8),
                                                    static_cast<uint8_t>(transaction_),
                                                    0,
                                                    0,
                                                    0,
                                                    6,
                                                    0,
                                                    3,
                                                    static_cast<uint8_t>(kReadRegister >> 8),
                                                    static_cast<uint8_t>(kReadRegister & 0xFF),
                                                    0,
                                                    kReadRegisters};
        uint8_t reply[kReadReplyBytes];
        return write(fd_, request, sizeof request) == static_cast<ssize_t>(sizeof request) &&
               loopback_floor::ReadAll(fd_, reply, sizeof reply) &&
               std::memcmp(reply, request, 2) == 0;
    }

  private:
    int fd_ = -1;
    uint16_t transaction_ = 0;
};

#ifdef QDTEST_HAVE_LIBMODBUS

// A plain libmodbus Modbus/TCP server on a free loopback port, holding the two
// registers the benchmark reads; serves any number of connections on a thread.
class LibmodbusServer {
  public:
    ~LibmodbusServer() { Stop(); }

    bool Start(uint16_t* port) {
        context_ = modbus_new_tcp("127.0.0.1", 0);
        mapping_ =
            modbus_mapping_new_start_address(0, 0, 0, 0, kReadRegister, kReadRegisters, 0, 0);
        if (context_ == nullptr || mapping_ == nullptr) return false;
        mapping_->tab_registers[0] = 0x1234;
        mapping_->tab_registers[1] = 0x5678;
        listener_ = modbus_tcp_listen(context_, 4);
        if (listener_ < 0) return false;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (int fd : clients_) close(fd);
        clients_.clear();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        if (mapping_ != nullptr) modbus_mapping_free(mapping_);
        mapping_ = nullptr;
        if (context_ != nullptr) modbus_free(context_);
        context_ = nullptr;
    }

  private:
    void Serve() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    clients_.push_back(fd);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                modbus_set_socket(context_, fds[i].fd);
                const int n = modbus_receive(context_, query);
                if (n > 0) {
                    modbus_reply(context_, query, n, mapping_);
                } else if (n < 0) {
                    close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
    }

    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listener_ = -1;
    std::vector<int> clients_;  // the serving thread's while it runs
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// libmodbus's client on a loopback port, unit id 0 as the library sends.
modbus_t* LibmodbusClient(uint16_t port) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    if (client == nullptr) return nullptr;
    modbus_set_slave(client, 0);
    if (modbus_connect(client) != 0) {
        std::fprintf(stderr, "libmodbus cannot connect to port %u: %s\n", port,
                     modbus_strerror(errno));
        modbus_free(client);
        return nullptr;
    }
    return client;
}

bool LibmodbusRead(modbus_t* client) {
    uint16_t registers[kReadRegisters];
    return modbus_read_registers(client, kReadRegister, kReadRegisters, registers) ==
           kReadRegisters;
}

#endif

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<loopback_floor::SameCpu> pinned;
    if (argc > 1 && std::strcmp(argv[1], "--spread") == 0) {
        std::printf("threads on any CPU\n");
    } else {
        pinned.reset(new loopback_floor::SameCpu);
        if (pinned->cpu() >= 0) {
            std::printf("all threads on CPU %d (--spread: any CPU)\n", pinned->cpu());
        }
    }
    sim::K5Model model{qdt::SystemEnv()};
    sim::ModbusServer server(&model);
    std::string unitEndpoint;
    if (!served_k5::ServeAsUsbDevice(&server, &unitEndpoint)) return 1;
    int32_t unit = 0;
    if (!OpenUsb(unitEndpoint, &unit)) return 1;

    std::vector<Exchange> exchanges;
    exchanges.push_back(Row("library -> simulated K5", [unit] { return LibraryRead(unit); }));
    exchanges.push_back(Row("feedback exchange, library -> simulated K5", [unit] {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, kReadRegister, kReadRegisters, qdt::kFrameU32);
        return qdt::FeedbackTransaction(unit, 1, &frame) == 0;
    }));
    BareServer bare;
    uint16_t barePort = 0;
    int32_t libraryOnBare = 0;
    BareClient clientOnUnit;
    if (!bare.Start(&barePort) ||
        !OpenUsb("127.0.0.1:" + std::to_string(barePort), &libraryOnBare) ||
        !clientOnUnit.Connect(PortOf(unitEndpoint))) {
        std::fprintf(stderr, "cannot set up the bare server and client\n");
        return 1;
    }
    exchanges.push_back(
        Row("library -> bare server", [libraryOnBare] { return LibraryRead(libraryOnBare); }));
    exchanges.push_back(
        Row("bare client -> simulated K5", [&clientOnUnit] { return clientOnUnit.Read(); }));
    // The floor measured in the same blocks as the rows it divides.
    BareServer floorServer;
    uint16_t floorPort = 0;
    BareClient floorClient;
    if (!floorServer.Start(&floorPort) || !floorClient.Connect(floorPort)) {
        std::fprintf(stderr, "cannot set up the bare ping-pong\n");
        return 1;
    }
    exchanges.push_back(Row("bare client -> bare server (the floor)",
                            [&floorClient] { return floorClient.Read(); }));
#ifdef QDTEST_HAVE_LIBMODBUS
    LibmodbusServer plain;
    uint16_t plainPort = 0;
    if (!plain.Start(&plainPort)) {
        std::fprintf(stderr, "cannot start the libmodbus server\n");
        return 1;
    }
    int32_t libraryOnPlain = 0;
    if (!OpenUsb("127.0.0.1:" + std::to_string(plainPort), &libraryOnPlain)) return 1;
    modbus_t* libmodbusOnUnit = LibmodbusClient(PortOf(unitEndpoint));
    modbus_t* clientOnPlain = LibmodbusClient(plainPort);
    if (libmodbusOnUnit == nullptr || clientOnPlain == nullptr) return 1;
    exchanges.push_back(Row("libmodbus client -> simulated K5",
                            [libmodbusOnUnit] { return LibmodbusRead(libmodbusOnUnit); }));
    exchanges.push_back(Row("library -> libmodbus server",
                            [libraryOnPlain] { return LibraryRead(libraryOnPlain); }));
    exchanges.push_back(Row("libmodbus client -> libmodbus server",
                            [clientOnPlain] { return LibmodbusRead(clientOnPlain); }));
#endif
    if (!Measure(&exchanges)) return 1;
    const Exchange& floorRead = exchanges[4];
    const Exchange pingPongRead =
        BareRow("bare TCP ping-pong, 12 / 13 bytes", kReadRequestBytes, kReadReplyBytes);
    const Exchange floorFeedback =
        BareRow("bare TCP ping-pong, 12 / 12 bytes", kFeedbackRequestBytes, kFeedbackReplyBytes);

    uint8_t page[qdt::kFlashPageSize];
    const int pageRounds = 50;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
        qdt::FlashRead(unit, qdt::kCalibrationKey, qdt::kCalibrationAddress, sizeof page, page);
    }
    const double readMs = MicrosSince(start) / 1000.0 / pageRounds;
    start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
        // Alternate the first byte so every update has to erase and write the page.
        uint8_t value = static_cast<uint8_t>(i & 1);
        qdt::FlashUpdate(unit, qdt::kCalibrationKey, qdt::kCalibrationAddress, 1, &value);
    }
    const double updateMs = MicrosSince(start) / 1000.0 / pageRounds;

    QDM_Close(unit);
    QDM_Close(libraryOnBare);
    bare.Stop();
    floorClient.Close();
    floorServer.Stop();
#ifdef QDTEST_HAVE_LIBMODBUS
    QDM_Close(libraryOnPlain);
    modbus_close(libmodbusOnUnit);
    modbus_free(libmodbusOnUnit);
    modbus_close(clientOnPlain);
    modbus_free(clientOnPlain);
    plain.Stop();
#endif
    server.Stop();

    std::printf("register read (function 3, 2 registers), %d rounds each, in microseconds:\n",
                kBlocks * kRoundsPerBlock);
    std::printf("  %-42s %8s %8s %8s\n", "", "median", "p99", "/ floor");
    for (size_t i = 0; i < exchanges.size(); ++i) {
        if (i != 1) PrintRow(exchanges[i], floorRead);  // 1 is the feedback exchange
    }
    PrintRow(pingPongRead, floorRead);
    std::printf("feedback exchange (function 76, one 2-register read frame):\n");
    PrintRow(exchanges[1], floorFeedback);
    PrintRow(floorFeedback, floorFeedback);
    // Rows 0 and 1 come first, then the bare server, client and floor, then libmodbus's.
    const double libraryUnit = exchanges[0].median;
    const double libraryBare = exchanges[2].median;
    const double bareUnit = exchanges[3].median;
    std::printf("library / floor (bare server: the library alone): %6.2f (goal <= 1.2)\n",
                libraryBare / floorRead.median);
    std::printf("library / floor (simulated K5):                 %6.2f\n",
                libraryUnit / floorRead.median);
    std::printf("simulated K5 / floor (bare client):             %6.2f\n",
                bareUnit / floorRead.median);
#ifdef QDTEST_HAVE_LIBMODBUS
    const double clientUnit = exchanges[5].median;
    const double libraryPlain = exchanges[6].median;
    const double clientPlain = exchanges[7].median;
    std::printf("library / libmodbus client (simulated K5):      %6.2f (goal <= 1.0)\n",
                libraryUnit / clientUnit);
    std::printf("library / libmodbus client (libmodbus server):  %6.2f (goal <= 1.0)\n",
                libraryPlain / clientPlain);
    std::printf("simulated K5 / libmodbus server (library):      %6.2f\n",
                libraryUnit / libraryPlain);
#else
    std::printf("(built without libmodbus: run scripts/setup.sh and rebuild for its rows)\n");
#endif
    std::printf("FlashRead of 4096 bytes (129 exchanges):        %8.2f ms\n", readMs);
    std::printf("FlashUpdate of one page (read, erase, write):   %8.2f ms\n", updateMs);
    return 0;
}
