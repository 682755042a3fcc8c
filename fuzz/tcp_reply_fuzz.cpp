// The device library's TCP reply framing: a loopback peer in this process
// answers each request with fuzzed bytes and closes the connection, so that
// the reply may be short, over-long, mismatched or cut anywhere. The first
// input byte patches the header (bit 0: the request's transaction id, bit 1:
// protocol id 0, bit 2: the MBAP length of the bytes sent) so that the fuzzer
// gets past the header checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dravlekm/QDM.h"
#include "dravlekm/qdm_internal.h"
#include "dravlekm/tcp_transport.h"
#include "fuzz/fuzz_support.h"

namespace {

std::mutex answerMutex;
std::vector<uint8_t> answer;
uint8_t control = 0;

// Accepts connections for the whole run; each gets one answer to its first request.
void Serve(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        uint8_t request[2048];
        const ssize_t n = recv(fd, request, sizeof request, 0);
        if (n > 0) {
            std::vector<uint8_t> reply;
            uint8_t bits = 0;
            {
                std::lock_guard<std::mutex> lock(answerMutex);
                reply = answer;
                bits = control;
            }
            if ((bits & 1) != 0 && reply.size() >= 2 && n >= 2) {
                std::memcpy(reply.data(), request, 2);
            }
            if ((bits & 2) != 0 && reply.size() >= 4) reply[2] = reply[3] = 0;
            if ((bits & 4) != 0 && reply.size() >= 6) {
                fuzz::PutU16(reply.data() + 4, static_cast<uint16_t>(reply.size() - 6));
            }
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t m = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += static_cast<size_t>(m);
            }
        }
        close(fd);
    }
}

sockaddr_in StartPeer() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        __builtin_trap();
    }
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread(Serve, listener).detach();
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qdt::SocketAddress endpoint = [] {
        const sockaddr_in peer = StartPeer();
        return qdt::SocketAddress{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    }();
    if (size < 1) return 0;
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        control = data[0];
        answer.assign(data + 1, data + size);
    }
    // A reply that stops short ends when the peer closes; the reply time-out bounds the rest.
    qdm::ConnectionSettings settings;
    settings.replyTimeoutMs = 500;
    qdm::TcpTransport transport(qdt::SystemSocketLayer(), endpoint, settings);
    if (transport.Connect() != 0) return 0;
    // A register read as the library sends it, into a buffer of the size the
    // library gives such replies, and a feedback-sized one.
    uint8_t request[12] = {0x12, 0x34, 0, 0, 0, 6, 0, 3, 0x9C, 0x40, 0, 2};
    const size_t capacity = (control & 8) != 0 ? QDM_MBFB_PACKET_SIZE : 260;
    std::vector<uint8_t> reply(capacity);
    size_t replyLength = 0;
    const int32_t result =
        transport.Exchange(request, sizeof request, reply.data(), reply.size(), &replyLength);
    if (result == 0 && (replyLength > capacity || replyLength < 8)) __builtin_trap();
    return 0;
}
