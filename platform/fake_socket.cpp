/*
 * Answers every socket call from one scripted peer. Open hands out handles counting up from 3 and
 * records them as open, Send appends to sent, and Receive and Peek serve the queued steps in
 * order. A call on a handle that is not open is counted in unknownSocketUses. Connect, Send,
 * Receive and Peek then return kSocketNotSocket, and ReadableNow reports true. The counters, the
 * last address and the time-outs record how the layer was used.
 */
#include "platform/fake_socket.h"

#include <cstring>

namespace qdt {

bool FakeSocketLayer::Known(SocketHandle sock) {
    if (openSockets.count(sock) != 0) return true;
    ++unknownSocketUses;
    return false;
}

int32_t FakeSocketLayer::Open(SocketHandle* sock) {
    *sock = kInvalidSocket;
    if (openError != 0) return openError;
    *sock = next_++;
    openSockets.insert(*sock);
    ++opens;
    return 0;
}

int32_t FakeSocketLayer::Connect(SocketHandle sock, const SocketAddress& to, int32_t timeoutMs) {
    if (!Known(sock)) return kSocketNotSocket;
    ++connects;
    lastAddress = to;
    lastConnectTimeoutMs = timeoutMs;
    // The attempt is counted and recorded even when connectError makes it fail.
    return connectError;
}

int32_t FakeSocketLayer::Send(SocketHandle sock, const void* data, size_t length, int32_t,
                              size_t* sent) {
    *sent = 0;
    if (!Known(sock)) return kSocketNotSocket;
    if (sendError != 0) return sendError;
    this->sent.append(static_cast<const char*>(data), length);
    *sent = length;
    return 0;
}

int32_t FakeSocketLayer::Receive(SocketHandle sock, void* buffer, size_t capacity,
                                 int32_t timeoutMs, size_t* got) {
    *got = 0;
    if (!Known(sock)) return kSocketNotSocket;
    ++receives;
    lastReceiveTimeoutMs = timeoutMs;
    if (steps.empty()) return kSocketTimedOut;
    Step& step = steps.front();
    if (step.bytes.empty()) {
        // An empty step with a non-zero error is used up by this receive.
        const int32_t error = step.error;
        // The peer's close stays: every later receive sees the end of the stream too.
        if (error != 0) steps.pop_front();
        return error;
    }
    // A step longer than capacity is split: with "abcdef" queued and capacity 4, this receive gets
    // "abcd", and the next gets "ef" before any later step.
    const size_t count = step.bytes.size() < capacity ? step.bytes.size() : capacity;
    std::memcpy(buffer, step.bytes.data(), count);
    step.bytes.erase(0, count);
    if (step.bytes.empty()) steps.pop_front();
    *got = count;
    return 0;
}

int32_t FakeSocketLayer::Peek(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                              size_t* got) {
    *got = 0;
    if (!Known(sock)) return kSocketNotSocket;
    lastReceiveTimeoutMs = timeoutMs;
    if (steps.empty()) return kSocketTimedOut;
    const Step& step = steps.front();
    // An error step is returned without being used up, so a following Receive returns it again.
    if (step.bytes.empty()) return step.error;
    const size_t count = step.bytes.size() < capacity ? step.bytes.size() : capacity;
    std::memcpy(buffer, step.bytes.data(), count);
    *got = count;
    return 0;
}

bool FakeSocketLayer::ReadableNow(SocketHandle sock) {
    if (!Known(sock)) return true;
    return readableNow;
}

void FakeSocketLayer::Close(SocketHandle sock) {
    if (Known(sock)) openSockets.erase(sock);
    // readableNow is cleared even when the handle is unknown.
    readableNow = false;
}

}  // namespace qdt
