/*
 * Simulates serial ports in memory. Attach records a peer under a name, and Open hands out a
 * FakeSerialPort that points into that name's Endpoint record. The port forwards writes to the
 * peer's Receive, and reads and queue counts to its Send and Pending. Each port operation first
 * checks the system's faults and returns any non-zero code there unchanged. Opening marks the
 * endpoint held and destroying the port clears the mark, so a second open of a name fails with
 * EBUSY until the first port is gone.
 */
#include "platform/fake_serial.h"

#include <cerrno>
#include <cstring>

namespace qdt {

SerialPeer::~SerialPeer() = default;

size_t ScriptedSerialPeer::Send(char* out, size_t capacity) {
    // Takes the smaller of capacity and what is queued: with "xyz" queued and capacity 2, this
    // hands out "xy" and leaves "z" for the next read.
    const size_t n = capacity < toSend.size() ? capacity : toSend.size();
    std::memcpy(out, toSend.data(), n);
    toSend.erase(0, n);
    return n;
}

class FakeSerialPort : public SerialPort {
  public:
    FakeSerialPort(FakeSerialSystem* system, FakeSerialSystem::Endpoint* endpoint)
        : system_(system), endpoint_(endpoint) {}
    ~FakeSerialPort() override {
        // endpoint_ points into the system's map, so the system must still exist when the port is
        // destroyed.
        endpoint_->held = false;
        ++endpoint_->closes;
    }

    int32_t SetImmediateReads() override {
        if (system_->faults.immediateReadsError != 0) return system_->faults.immediateReadsError;
        endpoint_->immediateReads = true;
        return 0;
    }
    int32_t SetLine(const SerialLine& line) override {
        if (system_->faults.lineError != 0) return system_->faults.lineError;
        endpoint_->line = line;
        endpoint_->lineSet = true;
        return 0;
    }
    int32_t Write(const char* data, size_t length, size_t* written) override {
        *written = 0;
        if (system_->faults.writeError != 0) return system_->faults.writeError;
        // Unless writeError is set, a write always goes to the peer whole.
        endpoint_->peer->Receive(data, length);
        *written = length;
        return 0;
    }
    int32_t Read(char* buffer, size_t capacity, size_t* got) override {
        *got = 0;
        if (system_->faults.readError != 0) return system_->faults.readError;
        *got = endpoint_->peer->Send(buffer, capacity);
        return 0;
    }
    int32_t QueuedBytes(size_t* count) override {
        *count = 0;
        if (system_->faults.queuedError != 0) return system_->faults.queuedError;
        *count = endpoint_->peer->Pending();
        return 0;
    }

  private:
    FakeSerialSystem* system_;
    FakeSerialSystem::Endpoint* endpoint_;
};

void FakeSerialSystem::Attach(const char* name, SerialPeer* peer) {
    endpoints_[name].peer = peer;
}

int32_t FakeSerialSystem::Open(const char* name, std::unique_ptr<SerialPort>* port) {
    port->reset();
    if (faults.openError != 0) return faults.openError;
    // A null name looks up the empty name. A name attached with a null peer fails like an unknown
    // one.
    auto it = endpoints_.find(name != nullptr ? name : "");
    if (it == endpoints_.end() || it->second.peer == nullptr) return ENOENT;
    if (it->second.held) return EBUSY;
    it->second.held = true;
    ++it->second.opens;
    port->reset(new FakeSerialPort(this, &it->second));
    return 0;
}

FakeSerialSystem::Endpoint FakeSerialSystem::State(const char* name) const {
    auto it = endpoints_.find(name != nullptr ? name : "");
    return it == endpoints_.end() ? Endpoint{} : it->second;
}

}  // namespace qdt
