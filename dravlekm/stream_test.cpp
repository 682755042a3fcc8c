// The library's streaming against a scripted device: the start sequence and its
// argument checks, reads assembled from packets of any size, the device ending
// the stream, a stalled stream timing out on the station clock, and stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "dravlekm/QDM.h"
#include "dravlekm/byte_order.h"
#include "dravlekm/library.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/qdm_internal.h"
#include "dravlekm/stream_protocol.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"

namespace qdm_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One answer of the data window.
struct Packet {
    uint16_t status = qdm::kStreamStatusRunning;
    std::vector<float> values;
    // The u32 header field for values still buffered on the device; a nonzero value lets the
    // library poll again at once, as the packet-size test shows with no pauses.
    uint32_t backlog = 0;
    int32_t transportError = 0;  // nonzero: the exchange fails with this code
    int32_t claimedCount = -1;   // the count field, when not values.size()
};

// A device that serves the stream registers: writes are stored, the enable
// write answers enableResult, 4000 reads back rateInUse (or what was written),
// and the data window answers the scripted packets in turn, then empty ones.
class StreamDevice : public qdm::Transport {
  public:
    // Serves function-16 writes into registers, function-3 reads of the data window from the
    // scripted packets, and all other reads from the stored registers, recording every request
    // first.
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        requests.emplace_back(request, request + length);
        // The reply starts as a copy of the request's first eight bytes, the MBAP header and
        // function code, so the transaction id matches; the length field is set at the end.
        Bytes out(request, request + 8);
        const uint8_t function = request[7];
        const uint16_t address = qdm::GetU16BE(request + 8);
        const uint16_t count = qdm::GetU16BE(request + 10);
        if (function == 16) {
            for (uint16_t i = 0; i < count; ++i) {
                // Written values start at byte 13, after the byte count at byte 12.
                registers[address + i] = qdm::GetU16BE(request + 13 + 2 * i);
            }
            // The enable value is a u32, high word first, so its low word at address + 1 holds the
            // 1 of kStreamEnableOn; only an enable-on write can fail here, and a stop always
            // succeeds.
            if (address == qdm::kStreamEnableRegister && registers[address + 1] == 1 &&
                enableResult != 0) {
                // Exception reply: the function with its top bit set, exception code 4, then the
                // low 16 bits of enableResult; the start test shows the library returning that
                // code, for example kStreamDeviceBadSettings.
                out[7] = 16 | 0x80;
                out.push_back(4);
                out.push_back(static_cast<uint8_t>(enableResult >> 8));
                out.push_back(static_cast<uint8_t>(enableResult));
            } else {
                out.insert(out.end(), request + 8, request + 12);
            }
        } else if (address == qdm::kStreamDataRegister) {
            // Once the script runs out, a default Packet (running, no values, backlog 0) answers,
            // so a stalled stream looks like empty running packets.
            Packet packet;
            if (!packets.empty()) {
                packet = packets.front();
                packets.pop_front();
            }
            // Returning the code with no reply models a failed exchange; the packet has already
            // been popped, so the next poll gets the one after it.
            if (packet.transportError != 0) return packet.transportError;
            // Sized to the registers asked for and zero filled, so unused registers read 0; the
            // four-register header takes the first 8 bytes and values start at byte 8.
            Bytes data(2 * count, 0);
            qdm::PutU16BE(&data[0], packet.status);
            // claimedCount lets a packet state a count that does not match the values it carries.
            const int32_t claimed = packet.claimedCount >= 0
                                        ? packet.claimedCount
                                        : static_cast<int32_t>(packet.values.size());
            qdm::PutU16BE(&data[2], static_cast<uint16_t>(claimed));
            qdm::PutU32BE(&data[4], packet.backlog);
            for (size_t i = 0; i < packet.values.size(); ++i) {
                qdm::PutU32BE(&data[8 + 4 * i], qdm::FloatBits(packet.values[i]));
            }
            out.push_back(static_cast<uint8_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        } else {
            Bytes data(2 * count, 0);
            // operator[] gives 0 for a register never written.
            for (uint16_t i = 0; i < count; ++i) {
                qdm::PutU16BE(&data[2 * i], registers[address + i]);
            }
            // A positive rateInUse replaces the first two registers with the rate the device
            // picked, so the start's read-back can differ from the request; at 0 the written rate
            // is echoed.
            if (address == qdm::kStreamScanRateRegister && rateInUse > 0) {
                qdm::PutU32BE(&data[0], qdm::FloatBits(rateInUse));
            }
            out.push_back(static_cast<uint8_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        }
        // The length field counts the bytes after the first six: for a write reply of 12 bytes it
        // is 6.
        qdm::PutU16BE(&out[4], static_cast<uint16_t>(out.size() - 6));
        if (out.size() > capacity) return QDM_REPLY_TOO_LONG;
        std::memcpy(reply, out.data(), out.size());
        *replyLength = out.size();
        return 0;
    }

    int DataReads() const {
        int n = 0;
        for (const Bytes& r : requests) {
            // Only function-3 reads at the data window count, so the start's read-back of the rate
            // register is left out.
            if (r[7] == 3 && qdm::GetU16BE(&r[8]) == qdm::kStreamDataRegister) ++n;
        }
        return n;
    }

    std::vector<Bytes> requests;
    std::map<int, uint16_t> registers;
    std::deque<Packet> packets;
    int32_t enableResult = 0;
    float rateInUse = 0;
};

// Counting(1, 4) gives 1, 2, 3, 4: across a test's packets each value equals its position from 1,
// so order and loss show up directly.
std::vector<float> Counting(float from, int n) {
    std::vector<float> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(from + static_cast<float>(i));
    return values;
}

class LibraryStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(qdm::kDefaultStreamTimeoutMs); }
    void TearDown() override { qdm_test::CloseAndRestore(handle); }

    // Opens the handle on the device with the fake clock and a stream time-out.
    void Open(int32_t streamTimeoutMs) {
        ASSERT_EQ(QDM_NOERROR,
                  qdm_test::OpenWithStreamTimeout(&device, &env, streamTimeoutMs, &handle));
    }

    // Starts a stream of scans x 2 addresses at 1000 Hz and forgets the start's requests.
    void StartTwoAddresses(int32_t scans) {
        const int32_t addresses[] = {0, 2};
        double rate = 1000.0;
        ASSERT_EQ(QDM_NOERROR, QDM_eStreamStart(handle, scans, 2, addresses, &rate));
        // Clearing the log leaves only the reads that follow in requests and DataReads.
        device.requests.clear();
    }

    qdt::FakeEnv env;
    StreamDevice device;
    int32_t handle = 0;
};

TEST_F(LibraryStreamTest, StartWritesTheSettingsEnablesAndReadsTheRateBack) {
    // A rate in use that differs from the 1000 requested shows the start returns the device's rate
    // rather than echoing its argument.
    device.rateInUse = 999.5f;
    const int32_t addresses[] = {0, 2, 4, 30};
    double rate = 1000.0;
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamStart(handle, 100, 4, addresses, &rate));
    EXPECT_EQ(999.5, rate);
    // Expected order: settings write, scan-list write, enable write, then a function-3 read of the
    // rate.
    ASSERT_EQ(4u, device.requests.size());
    const Bytes& settings = device.requests[0];
    EXPECT_EQ(16, settings[7]);
    EXPECT_EQ(qdm::kStreamScanRateRegister, qdm::GetU16BE(&settings[8]));
    // Rate (f32, 4000-4001) and address count (u32, 4002-4003) go in one write of 4 registers,
    // their values at bytes 13 and 17.
    EXPECT_EQ(4, qdm::GetU16BE(&settings[10]));
    EXPECT_EQ(1000.0f, qdm::FloatFromBits(qdm::GetU32BE(&settings[13])));
    EXPECT_EQ(4u, qdm::GetU32BE(&settings[17]));
    const Bytes& list = device.requests[1];
    EXPECT_EQ(qdm::kStreamScanListRegister, qdm::GetU16BE(&list[8]));
    // Four addresses of two registers each make 8 registers.
    EXPECT_EQ(8, qdm::GetU16BE(&list[10]));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<uint32_t>(addresses[i]), qdm::GetU32BE(&list[13 + 4 * i]));
    }
    const Bytes& enable = device.requests[2];
    EXPECT_EQ(qdm::kStreamEnableRegister, qdm::GetU16BE(&enable[8]));
    EXPECT_EQ(qdm::kStreamEnableOn, qdm::GetU32BE(&enable[13]));
    EXPECT_EQ(3, device.requests[3][7]);
    EXPECT_EQ(qdm::kStreamScanRateRegister, qdm::GetU16BE(&device.requests[3][8]));
}

TEST_F(LibraryStreamTest, StartRefusesBadArgumentsWithoutSending) {
    const int32_t good[] = {0, 2};
    const int32_t negative[] = {0, -2};
    const int32_t tooHigh[] = {0, 65536};
    int32_t many[qdm::kMaxStreamAddresses + 1] = {};
    struct Case {
        const char* what;
        int32_t scans;
        int32_t count;
        const int32_t* addresses;
        double rate;
    } cases[] = {
        {"no scans", 0, 2, good, 1000.0},
        {"no addresses", 1, 0, good, 1000.0},
        {"too many addresses", 1, qdm::kMaxStreamAddresses + 1, many, 1000.0},
        {"null list", 1, 2, nullptr, 1000.0},
        {"negative address", 1, 2, negative, 1000.0},
        {"address past 65535", 1, 2, tooHigh, 1000.0},
        {"zero rate", 1, 2, good, 0.0},
        {"negative rate", 1, 2, good, -5.0},
        {"rate not a number", 1, 2, good, std::nan("")},
        {"read too large", qdm::kMaxStreamValuesPerRead / 2 + 1, 2, good, 1000.0},
    };
    // "read too large" asks for kMaxStreamValuesPerRead / 2 + 1 scans of 2 values, one or two
    // values past the limit depending on its parity.
    for (const Case& c : cases) {
        double rate = c.rate;
        EXPECT_EQ(QDM_INVALID_PARAMETER,
                  QDM_eStreamStart(handle, c.scans, c.count, c.addresses, &rate))
            << c.what;
    }
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_eStreamStart(handle, 1, 2, good, nullptr));
    // No case sends anything: every argument check runs before the first write.
    EXPECT_TRUE(device.requests.empty());
    double rate = 1000.0;
    EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamStart(handle + 1000, 1, 2, good, &rate));
}

TEST_F(LibraryStreamTest, RateInUseBelowTheSlowestTheDeviceRunsIsMalformed) {
    // A read's time limit is the scans' time at the rate in use: a rate near 0
    // once made it overflow (and a read could have waited for ever).
    const int32_t addresses[] = {0, 2};
    // Each rate is below kMinStreamScanRate of 0.1.
    for (float inUse : {1e-30f, 1e-45f, 0.05f}) {
        device.rateInUse = inUse;
        double rate = 1000.0;
        EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eStreamStart(handle, 100, 2, addresses, &rate)) << inUse;
        std::vector<double> data(200);
        // A start that failed leaves no stream to read.
        EXPECT_EQ(QDM_STREAM_NOT_RUNNING, QDM_eStreamRead(handle, data.data(), nullptr, nullptr))
            << inUse;
    }
    // The slowest rate itself is taken, and a stalled read at it ends in its bound.
    device.rateInUse = static_cast<float>(qdm::kMinStreamScanRate);
    double rate = 1000.0;
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamStart(handle, 2, 2, addresses, &rate));
    std::vector<double> data(4);
    EXPECT_EQ(QDM_STREAM_TIMEOUT, QDM_eStreamRead(handle, data.data(), nullptr, nullptr));
    // At 0.1 Hz, 2 scans take 20 s; the clock may not pass those 20000 ms plus the default
    // time-out plus 200 ms of slack.
    EXPECT_LE(env.nowNanos, (20000LL + qdm::kDefaultStreamTimeoutMs + 200) * 1000000LL);
}

TEST_F(LibraryStreamTest, AlreadyRunningCountsAsStartedOtherDeviceCodesDoNot) {
    const int32_t addresses[] = {0, 2};
    double rate = 1000.0;
    device.enableResult = QDM_STREAM_ALREADY_RUNNING;
    // The device refuses the enable with this code, yet the library treats the stream as running:
    // the next read succeeds.
    EXPECT_EQ(QDM_STREAM_ALREADY_RUNNING, QDM_eStreamStart(handle, 1, 2, addresses, &rate));
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, {1.5f, 2.5f}, 0});
    double data[2] = {};
    EXPECT_EQ(QDM_NOERROR, QDM_eStreamRead(handle, data, nullptr, nullptr));
    EXPECT_EQ(1.5, data[0]);
    EXPECT_EQ(2.5, data[1]);

    device.enableResult = qdm::kStreamDeviceBadSettings;
    EXPECT_EQ(qdm::kStreamDeviceBadSettings, QDM_eStreamStart(handle, 1, 2, addresses, &rate));
    // Any other refusal leaves the stream not running.
    EXPECT_EQ(QDM_STREAM_NOT_RUNNING, QDM_eStreamRead(handle, data, nullptr, nullptr));
}

TEST_F(LibraryStreamTest, ReadsAreWholeScansInOrderWhateverThePacketSizes) {
    StartTwoAddresses(3);  // 6 values a read
    // Trace: the first read takes 1-4 and 5-9 (two polls) and returns 1-6, keeping 7-9; the second
    // adds 10-13 and returns 7-12, keeping 13. The device backlog reported is that of the last
    // packet polled.
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(1, 4), 9});
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(5, 5), 4});
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(10, 4), 0});
    double data[6] = {};
    int32_t deviceBacklog = -1;
    int32_t libraryBacklog = -1;
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1.0 + i, data[i]) << i;
    EXPECT_EQ(4, deviceBacklog);
    EXPECT_EQ(3, libraryBacklog);  // 7, 8, 9 kept for the next read
    EXPECT_EQ(2, device.DataReads());
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(7.0 + i, data[i]) << i;
    EXPECT_EQ(1, libraryBacklog);
    EXPECT_EQ(0, deviceBacklog);
    // The packets were taken without waiting: the device said more was there.
    EXPECT_EQ(0, env.sleepCalls);
}

TEST_F(LibraryStreamTest, DeviceEndingTheStreamEndsItInTheLibrary) {
    struct Case {
        uint16_t status;
        int32_t expected;
    } cases[] = {
        {qdm::kStreamStatusOverflow, QDM_STREAM_OVERFLOW},
        {qdm::kStreamStatusNotRunning, QDM_STREAM_STOPPED},
        {7, QDM_STREAM_STOPPED},
    };
    for (const Case& c : cases) {
        // A new start is needed for each case, as the previous case ended the stream.
        StartTwoAddresses(2);
        device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(1, 2), 0});
        // The first read takes both packets: two values, then this status, which ends the stream
        // before four values are in.
        device.packets.push_back(Packet{c.status, {}, 0});
        double data[4] = {};
        EXPECT_EQ(c.expected, QDM_eStreamRead(handle, data, nullptr, nullptr)) << c.status;
        EXPECT_EQ(QDM_STREAM_NOT_RUNNING, QDM_eStreamRead(handle, data, nullptr, nullptr));
    }
}

TEST_F(LibraryStreamTest, PacketClaimingMoreThanItCanHoldIsMalformed) {
    StartTwoAddresses(1);
    Packet bad{qdm::kStreamStatusRunning, {}, 0};
    // The window holds (125 - 4) / 2 = 60 values by integer division, so the count claims 61; with
    // no values sent, only the claim can cause the refusal.
    bad.claimedCount = qdm::kMaxStreamValuesPerPacket + 1;
    device.packets.push_back(bad);
    double data[2] = {};
    EXPECT_EQ(QDM_MALFORMED_REPLY, QDM_eStreamRead(handle, data, nullptr, nullptr));
}

TEST_F(LibraryStreamTest, StalledStreamTimesOutWithinItsBoundOnTheStationClock) {
    QDM_Close(handle);
    Open(500);
    // What later opens are given leaves an open handle's clock and time-out as they were.
    qdm::Initialise(qdm::LibraryOptions{});
    StartTwoAddresses(100);  // 100 scans at 1000 Hz: 100 ms
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(1, 10), 0});
    double data[200] = {};
    const int64_t before = env.nowNanos;
    // Ten values come, then only empty packets; the bound is 100 ms of scans plus the 500 ms
    // time-out, 600 ms in all.
    EXPECT_EQ(QDM_STREAM_TIMEOUT, QDM_eStreamRead(handle, data, nullptr, nullptr));
    const int64_t waitedMs = (env.nowNanos - before) / 1000000;
    EXPECT_GE(waitedMs, 600);
    // Past the bound by at most one pause.
    EXPECT_LE(waitedMs, 600 + 100);
    // The first packet plus at most one poll per millisecond of the bound.
    EXPECT_LE(device.DataReads(), 1 + 600);
}

TEST_F(LibraryStreamTest, FailedPollKeepsWhatWasBuffered) {
    StartTwoAddresses(2);
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(1, 3), 5});
    Packet lost;
    lost.transportError = QDM_CONNECTION_LOST;
    device.packets.push_back(lost);
    device.packets.push_back(Packet{qdm::kStreamStatusRunning, Counting(4, 5), 0});
    double data[4] = {};
    // The failed poll returns its error, but 1-3, already taken, stay buffered.
    EXPECT_EQ(QDM_CONNECTION_LOST, QDM_eStreamRead(handle, data, nullptr, nullptr));
    // The kept 1-3 and the 4 from the third packet make the read; 5-8 are kept.
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamRead(handle, data, nullptr, nullptr));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(1.0 + i, data[i]) << i;
    // 5-8 kept from the third packet fill this read.
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamRead(handle, data, nullptr, nullptr));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(5.0 + i, data[i]) << i;
}

TEST_F(LibraryStreamTest, StopDisablesEvenWithoutAStartAndEndsReads) {
    // Stop writes the enable-off value even when no stream was started.
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamStop(handle));
    ASSERT_EQ(1u, device.requests.size());
    EXPECT_EQ(qdm::kStreamEnableRegister, qdm::GetU16BE(&device.requests[0][8]));
    EXPECT_EQ(qdm::kStreamEnableOff, qdm::GetU32BE(&device.requests[0][13]));

    StartTwoAddresses(1);
    ASSERT_EQ(QDM_NOERROR, QDM_eStreamStop(handle));
    double data[2] = {};
    EXPECT_EQ(QDM_STREAM_NOT_RUNNING, QDM_eStreamRead(handle, data, nullptr, nullptr));
    EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamStop(handle + 1000));
    EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamRead(handle + 1000, data, nullptr, nullptr));
}

}  // namespace
}  // namespace qdm_test
