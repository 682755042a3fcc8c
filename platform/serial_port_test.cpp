/*
 * Tests the serial seam at three levels. SerialDevicePath is checked against a table of names and
 * QDTEST_COM1 settings, the POSIX ports against the slave side of a real pseudo-terminal, and the
 * fake system against a scripted peer. The pty tests drive the master descriptor as the instrument
 * and use real time with bounded waits. They check the termios flags SetLine applies, exclusive
 * holding, the flush of stale input on open, and the errors for paths that are no port.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fake_serial.h"

namespace qdt {
namespace {

TEST(SerialDevicePathTest, MapsPortNamesToDevicePaths) {
    struct Case {
        const char* name;
        const char* com1;  // QDTEST_COM1, null: unset
        bool ok;
        const char* path;
    };
    // Each case sets or clears QDTEST_COM1 first. An empty value falls back to the default, and
    // the override applies only to COM1, so "COM2:" still maps to /dev/ttyS1.
    const Case cases[] = {
        {"COM1", nullptr, true, "/dev/ttyS0"},
        {"COM1", "", true, "/dev/ttyS0"},
        {"COM1", "/dev/ttyUSB3", true, "/dev/ttyUSB3"},
        {"COM2:", "/dev/ttyUSB3", true, "/dev/ttyS1"},
        {"COM8:", nullptr, true, "/dev/ttyS7"},
        {"COM11", nullptr, true, "/dev/ttyS10"},
        {"/dev/pts/7", nullptr, true, "/dev/pts/7"},
        {"COM0", nullptr, false, ""},
        {"COM", nullptr, false, ""},
        {"COM2x", nullptr, false, ""},
        {"COM2::", nullptr, false, ""},
        {"LPT1", nullptr, false, ""},
        {"", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        if (c.com1 == nullptr)
            unsetenv("QDTEST_COM1");
        else
            setenv("QDTEST_COM1", c.com1, 1);
        // The buffer starts as "x", so a failing case shows that the function cleared it to an
        // empty string.
        char path[64] = "x";
        EXPECT_EQ(c.ok, SerialDevicePath(c.name, path, sizeof path)) << c.name;
        EXPECT_STREQ(c.path, path) << c.name;
    }
    unsetenv("QDTEST_COM1");
    char tiny[8];
    // "/dev/pts/17" needs 12 bytes with its terminator, more than the 8 available, so the copy is
    // refused.
    EXPECT_FALSE(SerialDevicePath("/dev/pts/17", tiny, sizeof tiny));
    EXPECT_FALSE(SerialDevicePath(nullptr, tiny, sizeof tiny));
}

// A pseudo-terminal pair whose slave side the POSIX port opens by path.
class PtySerialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256];
        // name receives the slave's path, which the port under test opens.
        ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr));
        path_ = name;
        struct termios t;
        ASSERT_EQ(0, tcgetattr(slave_, &t));
        cfmakeraw(&t);
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &t));
        // The test keeps its own slave descriptor open so that the master never
        // sees a hang-up; the port under test opens the path again.
    }
    void TearDown() override {
        close(slave_);
        close(master_);
    }

    // Waits (bounded, real time) until the port reports at least n queued bytes.
    static size_t WaitQueued(SerialPort* port, size_t n) {
        size_t queued = 0;
        // Polls at most 200 times, 5 ms apart (about one second), then returns the last count
        // seen.
        for (int i = 0; i < 200 && queued < n; ++i) {
            EXPECT_EQ(0, port->QueuedBytes(&queued));
            if (queued < n) usleep(5000);
        }
        return queued;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

TEST_F(PtySerialTest, OpensConfiguresWritesAndReadsAtOnce) {
    std::unique_ptr<SerialPort> port;
    ASSERT_EQ(0, SystemSerialSystem()->Open(path_.c_str(), &port));
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(0, port->SetImmediateReads());
    // 9600 baud, 8 data bits, 2 stop bits, no parity, handshake on. SetLine must return 0 whether
    // or not the pseudo-terminal takes CRTSCTS.
    EXPECT_EQ(0, port->SetLine(SerialLine{9600, 8, 2, false, true}));

    struct termios t;
    // The settings are read back through the test's own slave descriptor, which shares the
    // terminal the port configured.
    ASSERT_EQ(0, tcgetattr(slave_, &t));
    EXPECT_EQ(B9600, cfgetospeed(&t));
    EXPECT_EQ(B9600, cfgetispeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_NE(0u, t.c_cflag & CSTOPB);
    EXPECT_EQ(0u, t.c_cflag & PARENB);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);

    // Nothing received: the read returns at once with no bytes.
    char buffer[64];
    // got starts at 99, so the check shows that Read set it to 0.
    size_t got = 99;
    EXPECT_EQ(0, port->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(0u, got);
    size_t queued = 99;
    EXPECT_EQ(0, port->QueuedBytes(&queued));
    EXPECT_EQ(0u, queued);

    // Station to instrument, byte for byte (no line-end translation).
    size_t written = 0;
    EXPECT_EQ(0, port->Write("*IDN?\n", 6, &written));
    EXPECT_EQ(6u, written);
    struct pollfd p = {master_, POLLIN, 0};
    // Waits up to two seconds for the written bytes to reach the master.
    ASSERT_EQ(1, poll(&p, 1, 2000));
    char seen[16] = {};
    EXPECT_EQ(6, read(master_, seen, sizeof seen));
    EXPECT_STREQ("*IDN?\n", seen);

    // Instrument to station: counted by the driver, then read whole.
    const char reply[] = "+1.00000000E+00\r\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof reply - 1), write(master_, reply, sizeof reply - 1));
    // The reply reaches the slave asynchronously, so the test waits for the FIONREAD count before
    // reading.
    EXPECT_EQ(sizeof reply - 1, WaitQueued(port.get(), sizeof reply - 1));
    EXPECT_EQ(0, port->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(reply), std::string(buffer, got));
}

TEST_F(PtySerialTest, SecondOpenFailsWhileTheFirstIsHeld) {
    std::unique_ptr<SerialPort> first;
    ASSERT_EQ(0, SystemSerialSystem()->Open(path_.c_str(), &first));
    std::unique_ptr<SerialPort> second;
    EXPECT_EQ(EBUSY, SystemSerialSystem()->Open(path_.c_str(), &second));
    EXPECT_EQ(nullptr, second);
    first.reset();
    // Released on close: the port opens again (the exclusive mode went with it).
    EXPECT_EQ(0, SystemSerialSystem()->Open(path_.c_str(), &second));
    EXPECT_NE(nullptr, second);
}

TEST_F(PtySerialTest, NewHolderStartsWithEmptyQueues) {
    const char stale[] = "left over";
    ASSERT_EQ(static_cast<ssize_t>(sizeof stale - 1), write(master_, stale, sizeof stale - 1));
    // Gives the stale bytes time to reach the slave's input queue, so that the flush in Open has
    // something to discard.
    usleep(20000);
    std::unique_ptr<SerialPort> port;
    ASSERT_EQ(0, SystemSerialSystem()->Open(path_.c_str(), &port));
    size_t queued = 99;
    EXPECT_EQ(0, port->QueuedBytes(&queued));
    EXPECT_EQ(0u, queued);
}

TEST(PosixSerialTest, PathsThatAreNoPortFail) {
    std::unique_ptr<SerialPort> port;
    // Both give ENOENT: the unmappable name from SerialDevicePath, the missing path from open
    // itself.
    EXPECT_EQ(ENOENT, SystemSerialSystem()->Open("/nonexistent/tty", &port));
    EXPECT_EQ(ENOENT, SystemSerialSystem()->Open("LPT1", &port));
    char file[] = "/tmp/qdt_serial_XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // A regular file opens but fails isatty, so Open closes it and returns ENOTTY with port left
    // empty.
    EXPECT_EQ(ENOTTY, SystemSerialSystem()->Open(file, &port));
    EXPECT_EQ(nullptr, port);
    unlink(file);
}

TEST(FakeSerialTest, HoldsExclusivelyAndPassesBytesToThePeer) {
    FakeSerialSystem system;
    ScriptedSerialPeer peer;
    system.Attach("COM1", &peer);
    std::unique_ptr<SerialPort> port;
    ASSERT_EQ(0, system.Open("COM1", &port));
    std::unique_ptr<SerialPort> other;
    EXPECT_EQ(EBUSY, system.Open("COM1", &other));
    // "COM2:" was never attached, so it fails with ENOENT even while COM1 is busy.
    EXPECT_EQ(ENOENT, system.Open("COM2:", &other));
    size_t n = 0;
    EXPECT_EQ(0, port->Write("abc", 3, &n));
    EXPECT_EQ("abc", peer.received);
    peer.toSend = "xyz";
    EXPECT_EQ(0, port->QueuedBytes(&n));
    EXPECT_EQ(3u, n);
    char buffer[2];
    // A 2-byte buffer takes "xy" of the queued "xyz", and "z" stays in toSend.
    EXPECT_EQ(0, port->Read(buffer, sizeof buffer, &n));
    EXPECT_EQ("xy", std::string(buffer, n));
    port.reset();
    EXPECT_FALSE(system.State("COM1").held);
    EXPECT_EQ(1, system.State("COM1").closes);
}

}  // namespace
}  // namespace qdt
