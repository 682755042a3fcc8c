// Serial-port test double: ports that connect the station, in the same process,
// to a SerialPeer (a simulated instrument or a test's script), with the
// exclusive hold, the settings applied and injectable failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/serial_port.h"

namespace qdt {

// The far end of a fake port.
class SerialPeer {
  public:
    virtual ~SerialPeer();
    // Bytes the station wrote.
    virtual void Receive(const char* data, size_t length) = 0;
    // Bytes ready for the station to read now.
    virtual size_t Pending() = 0;
    // Hands at most capacity of the ready bytes to the station; returns how many.
    virtual size_t Send(char* out, size_t capacity) = 0;
};

// A peer that records what it receives and offers what a test queues in toSend.
class ScriptedSerialPeer : public SerialPeer {
  public:
    void Receive(const char* data, size_t length) override { received.append(data, length); }
    size_t Pending() override { return toSend.size(); }
    size_t Send(char* out, size_t capacity) override;

    std::string received;
    std::string toSend;
};

// Failures a test switches on: each non-zero code is returned by that operation.
struct FakeSerialFaults {
    int32_t openError = 0;
    int32_t immediateReadsError = 0;
    int32_t lineError = 0;
    int32_t writeError = 0;
    int32_t readError = 0;
    int32_t queuedError = 0;
};

// Ports by name. The system must outlive the ports it opens and the peers attached.
class FakeSerialSystem : public SerialSystem {
  public:
    struct Endpoint {
        SerialPeer* peer = nullptr;
        bool held = false;
        bool immediateReads = false;
        bool lineSet = false;
        SerialLine line = {};
        int32_t opens = 0;   // successful opens
        int32_t closes = 0;  // ports destroyed
    };

    // Connects the port name to peer; opening a name with no peer fails (ENOENT).
    void Attach(const char* name, SerialPeer* peer);
    int32_t Open(const char* name, std::unique_ptr<SerialPort>* port) override;
    // The state of a name (an empty record for an unknown one).
    Endpoint State(const char* name) const;

    FakeSerialFaults faults;

  private:
    friend class FakeSerialPort;
    std::map<std::string, Endpoint> endpoints_;
};

}  // namespace qdt
