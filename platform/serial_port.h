// The serial-port seam: opening a named port for exclusive use, its read and
// line settings, writes, immediate reads and the driver's queued-byte count.
// The POSIX implementation works on termios devices (a real serial port or a
// pseudo-terminal), the Windows one on COM ports. The station opens ports
// through its Platform; tests give it a FakeSerialSystem (platform/fake_serial.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qdt {

// Line settings of a port.
struct SerialLine {
    int32_t baudRate;
    int32_t dataBits;
    int32_t stopBits;
    bool parity;             // false: no parity bit
    bool hardwareHandshake;  // RTS/CTS, where the port supports it
};

// One open port. Destroying it closes the port and gives up its exclusive hold.
class SerialPort {
  public:
    virtual ~SerialPort();

    // Makes every read return at once with whatever bytes are already received.
    // 0, or a system error code.
    virtual int32_t SetImmediateReads() = 0;
    // Applies the line settings. 0, or a system error code.
    virtual int32_t SetLine(const SerialLine& line) = 0;
    // Writes length bytes; *written is how many went out. 0, or a system error code.
    virtual int32_t Write(const char* data, size_t length, size_t* written) = 0;
    // Reads at most capacity bytes of those already received, without waiting;
    // *got may be 0. 0, or a system error code (*got is then 0).
    virtual int32_t Read(char* buffer, size_t capacity, size_t* got) = 0;
    // Bytes waiting in the driver's input queue. 0, or a system error code.
    virtual int32_t QueuedBytes(size_t* count) = 0;
};

// Opens ports by name.
class SerialSystem {
  public:
    virtual ~SerialSystem();
    // Opens the port for exclusive use: a second open fails while the first is
    // held. 0 and *port, or a system error code (*port is then empty).
    virtual int32_t Open(const char* name, std::unique_ptr<SerialPort>* port) = 0;
};

// The system's serial ports (POSIX or Windows), stateless. The station
// reaches them through its Platform (platform/platform.h).
SerialSystem* SystemSerialSystem();

// The device path behind a port name on this platform: "COM1" is the path in
// QDTEST_COM1 (default kDefaultCom1Path), any other "COMn" or "COMn:" is
// /dev/ttyS(n-1), and a name starting with '/' is taken as a path. Writes at
// most size bytes (always terminated); false for a name it cannot map.
bool SerialDevicePath(const char* name, char* path, size_t size);
constexpr const char* kDefaultCom1Path = "/dev/ttyS0";

}  // namespace qdt
