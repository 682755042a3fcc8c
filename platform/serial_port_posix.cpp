// POSIX serial ports: termios on a device path, held exclusively with flock
// (and TIOCEXCL where the driver has it), non-blocking reads, FIONREAD counts.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial_port.h"

namespace qdt {

namespace {

// Longest a write waits for room in the driver's output buffer (flow control
// held off by the other side); the port never blocks the station for longer.
constexpr int kWriteRoomWaitMs = 2000;
constexpr size_t kMaxPathLength = 256;

bool BaudConstant(int32_t baudRate, speed_t* speed) {
    struct Entry {
        int32_t rate;
        speed_t speed;
    };
    static const Entry kRates[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                   {9600, B9600},   {19200, B19200},  {38400, B38400},
                                   {57600, B57600}, {115200, B115200}};
    for (const Entry& e : kRates) {
        if (e.rate == baudRate) {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

class PosixSerialPort : public SerialPort {
  public:
    explicit PosixSerialPort(int fd) : fd_(fd) {}

    ~PosixSerialPort() override {
        // Give up the exclusive mode first: the tty (a pseudo-terminal in
        // particular) may outlive this descriptor and must open again later.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    int32_t SetImmediateReads() override {
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
        return 0;
    }

    int32_t SetLine(const SerialLine& line) override {
        speed_t speed;
        if (!BaudConstant(line.baudRate, &speed)) return EINVAL;
        tcflag_t size;
        switch (line.dataBits) {
            case 5:
                size = CS5;
                break;
            case 6:
                size = CS6;
                break;
            case 7:
                size = CS7;
                break;
            case 8:
                size = CS8;
                break;
            default:
                return EINVAL;
        }
        if (line.stopBits != 1 && line.stopBits != 2) return EINVAL;
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return errno;
        // Raw bytes both ways: no translation, echo, line editing or signals.
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY | INPCK);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        t.c_cflag |= size | CREAD | CLOCAL;
        if (line.stopBits == 2) t.c_cflag |= CSTOPB;
        if (line.parity) t.c_cflag |= PARENB;
        if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return errno;
        if (line.hardwareHandshake) {
            struct termios withHandshake = t;
            withHandshake.c_cflag |= CRTSCTS;
            if (tcsetattr(fd_, TCSANOW, &withHandshake) == 0) {
                RaiseDtr();
                return 0;
            }
            // A port without handshake lines: the settings without it.
        }
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
        RaiseDtr();
        return 0;
    }

    int32_t Write(const char* data, size_t length, size_t* written) override {
        *written = 0;
        int waitedMs = 0;
        while (*written < length) {
            const ssize_t n = write(fd_, data + *written, length - *written);
            if (n > 0) {
                *written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // The output buffer is full: wait a little for room, within the bound.
            if (waitedMs >= kWriteRoomWaitMs) return ETIMEDOUT;
            struct pollfd p = {fd_, POLLOUT, 0};
            constexpr int kStepMs = 50;
            poll(&p, 1, kStepMs);
            waitedMs += kStepMs;
        }
        return 0;
    }

    int32_t Read(char* buffer, size_t capacity, size_t* got) override {
        *got = 0;
        if (capacity == 0) return 0;
        for (;;) {
            const ssize_t n = read(fd_, buffer, capacity);
            if (n >= 0) {
                *got = static_cast<size_t>(n);
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
    }

    int32_t QueuedBytes(size_t* count) override {
        *count = 0;
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) != 0) return errno;
        *count = queued > 0 ? static_cast<size_t>(queued) : 0;
        return 0;
    }

  private:
    void RaiseDtr() {
        // Ports without modem lines (a pseudo-terminal) refuse this; that is fine.
        int bits = TIOCM_DTR;
        ioctl(fd_, TIOCMBIS, &bits);
    }

    int fd_;
};

class PosixSerialSystemImpl : public SerialSystem {
  public:
    int32_t Open(const char* name, std::unique_ptr<SerialPort>* port) override {
        port->reset();
        char path[kMaxPathLength];
        if (!SerialDevicePath(name, path, sizeof path)) return ENOENT;
        // Non-blocking open: a port without carrier must not hold the station.
        const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        if (!isatty(fd)) {
            close(fd);
            return ENOTTY;
        }
        // No sharing: the lock holds against every other open of the device,
        // TIOCEXCL additionally against programs that do not take the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno == EWOULDBLOCK ? EBUSY : errno;
            close(fd);
            return error;
        }
        ioctl(fd, TIOCEXCL);
        // A new holder starts with empty queues, not with what an earlier one left.
        tcflush(fd, TCIOFLUSH);
        port->reset(new PosixSerialPort(fd));
        return 0;
    }
};

}  // namespace

SerialSystem* SystemSerialSystem() {
    static PosixSerialSystemImpl system;
    return &system;
}

}  // namespace qdt
