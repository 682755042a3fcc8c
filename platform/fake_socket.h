// Socket-layer test double: every socket reaches one scripted peer. A test
// sets the failures of opening, connecting and sending, queues what each
// receive hands out (bytes, the peer's close or an error number) and reads
// what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "platform/socket.h"

namespace qdt {

class FakeSocketLayer : public SocketLayer {
  public:
    // One receive: its bytes (handed out in pieces of at most the caller's
    // capacity), or, when bytes is empty, error (0: the peer closed).
    struct Step {
        std::string bytes;
        int32_t error = 0;
    };

    int32_t Open(SocketHandle* sock) override;
    int32_t Connect(SocketHandle sock, const SocketAddress& to, int32_t timeoutMs) override;
    int32_t Send(SocketHandle sock, const void* data, size_t length, int32_t timeoutMs,
                 size_t* sent) override;
    // Hands out the next step; with none queued, waits out the time-out (at
    // once) and returns kSocketTimedOut.
    int32_t Receive(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                    size_t* got) override;
    // Hands out the next step as Receive does, but keeps it queued.
    int32_t Peek(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                 size_t* got) override;
    bool ReadableNow(SocketHandle sock) override;
    void Close(SocketHandle sock) override;

    // Queues bytes for the receives, an error, or the peer's close.
    void QueueBytes(const std::string& bytes) { steps.push_back(Step{bytes, 0}); }
    void QueueError(int32_t error) { steps.push_back(Step{std::string(), error}); }
    void QueueClose() { steps.push_back(Step{}); }

    int32_t openError = 0;
    int32_t connectError = 0;
    int32_t sendError = 0;  // the send fails after sending nothing
    std::deque<Step> steps;
    // What ReadableNow reports (the queued steps are what the peer sends in
    // answer to the next request, not what is waiting now): true stands for a
    // peer that closed, or sent bytes, while the connection was idle. Closing
    // a socket clears it.
    bool readableNow = false;

    std::string sent;
    SocketAddress lastAddress = {0, 0};
    int32_t lastConnectTimeoutMs = 0;
    int32_t lastReceiveTimeoutMs = 0;
    int opens = 0;
    int connects = 0;
    int receives = 0;
    std::set<SocketHandle> openSockets;
    // Operations on a socket that was not open (closed already, or never opened).
    int unknownSocketUses = 0;

  private:
    bool Known(SocketHandle sock);
    SocketHandle next_ = 3;
};

}  // namespace qdt
