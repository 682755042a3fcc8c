/*
 * Drives K5Model the way a station does: the fixture builds Modbus TCP ADUs with the testing_util
 * helpers, hands them to HandleAdu and compares the reply bytes, then checks stored state through
 * the direct register and flash accessors. The flash helpers pack each station command into one
 * feedback transaction: key plus erase, key plus program, or pointer plus window read. The flash
 * key written in one transaction stays in force for later ones. Fault cases set K5Faults through
 * SetFaults before sending and read the results back through Counters. The power-cut test builds a
 * fresh unit per case, because a cut leaves the unit refusing everything.
 */
#include "sim/k5_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "sim/adu_test_util.h"
#include "sim/fault_log.h"

namespace sim {
namespace {

using namespace testing_util;

// A plain stored u16 register with no behaviour and nothing mapped after it:
// analog input 15's first setting (0xA22B; 0xA22C is unmapped).
constexpr uint16_t kPlainRegister = kAnalogSetting1Base + kAnalogInputCount - 1;

// Each test gets its own model built from qdt::SystemEnv(), so counters, faults, the flash key and
// flash contents start fresh.
class K5ModelTest : public ::testing::Test {
  protected:
    // Sends one ADU; returns the reply bytes (empty without a reply).
    Bytes Send(const Bytes& adu, AduAction* action = nullptr) {
        // Replies go into a kMaxAduBytes buffer. Any action other than kReply (no reply, dropped
        // connection, reply too large) yields empty bytes, so a test that must tell these apart
        // passes action.
        uint8_t reply[kMaxAduBytes];
        size_t length = 0;
        const AduAction a = model.HandleAdu(adu.data(), adu.size(), reply, sizeof reply, &length);
        if (action != nullptr) *action = a;
        if (a != AduAction::kReply) return Bytes();
        return Bytes(reply, reply + length);
    }
    // Prefixes the function code to frames already built and wraps them with Adu's default
    // transaction id and unit, both zero as the expected replies show.
    Bytes Feedback(const Bytes& frames) {
        Bytes pdu{kFunctionFeedback};
        pdu.insert(pdu.end(), frames.begin(), frames.end());
        return Send(Adu(pdu));
    }

    // The station's flash commands, each one feedback transaction.
    int32_t Erase(uint32_t key, uint32_t address) {
        Bytes f;
        WriteFrame(&f, kFlashKeyRegister, U32Bytes(key));
        WriteFrame(&f, kFlashEraseRegister, U32Bytes(address));
        return ReplyResult(Feedback(f));
    }
    // The write frame's data is the 4-byte start address followed by the bytes to program.
    int32_t Program(uint32_t key, uint32_t address, const Bytes& data) {
        Bytes f;
        WriteFrame(&f, kFlashKeyRegister, U32Bytes(key));
        Bytes payload = U32Bytes(address);
        payload.insert(payload.end(), data.begin(), data.end());
        WriteFrame(&f, kFlashWriteRegister, payload);
        return ReplyResult(Feedback(f));
    }
    int32_t SetKey(uint32_t key) {
        Bytes f;
        WriteFrame(&f, kFlashKeyRegister, U32Bytes(key));
        return ReplyResult(Feedback(f));
    }
    // Pointer write and window read in one transaction (the key set before).
    int32_t ReadWindow(uint32_t address, Bytes* out) {
        Bytes f;
        WriteFrame(&f, kFlashReadPointerRegister, U32Bytes(address));
        ReadFrame(&f, kFlashReadWindowRegister, kFlashWindowBytes / 2);
        const Bytes reply = Feedback(f);
        const int32_t result = ReplyResult(reply);
        if (result == 0) out->assign(reply.begin() + kAduHeaderBytes, reply.end());
        return result;
    }
    // Reads flash directly with no key check. EXPECT rather than ASSERT lets the helper still
    // return its buffer when the read fails.
    Bytes Stored(uint32_t address, uint32_t length) {
        Bytes b(length);
        EXPECT_EQ(0, model.ReadFlash(address, b.data(), length));
        return b;
    }
    // Seeds flash directly without a key. An ASSERT failure here returns only from this helper, so
    // the calling test carries on.
    void Fill(uint32_t address, uint32_t length, uint8_t value) {
        const Bytes b(length, value);
        ASSERT_EQ(0, model.WriteFlash(address, b.data(), length));
    }

    K5Model model{qdt::SystemEnv()};
};

// What is set through With() is what the unit serves; a const model hands out
// the same components read-only; the call returns the function's result.
TEST_F(K5ModelTest, WithReachesTheComponentsTheUnitServes) {
    // The request is the same as in FeedbackReadOfProductIdExactBytes; only the four value bytes
    // of the reply differ from that test's expected reply.
    model.With([](K5Parts& parts) {
        parts.identity.SetProductId(7.0f);
        parts.identity.SetReportedSerial(470012345u);
    });
    const Bytes request{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x00, 0xEA, 0x60, 0x02};
    const Bytes expected{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x40, 0xE0, 0x00, 0x00};
    EXPECT_EQ(expected, Send(request));
    const K5Model& view = model;
    EXPECT_EQ(470012345u,
              view.With([](const K5ConstParts& parts) { return parts.identity.ReportedSerial(); }));
}

// The function runs with the model's lock held: another thread's request to
// the model waits until it returns.
TEST_F(K5ModelTest, WithHoldsTheModelsLock) {
    std::atomic<bool> counted{false};
    std::thread other;
    model.With([&](K5Parts&) {
        other = std::thread([&] {
            model.Counters();
            counted = true;
        });
        // 20 ms gives the other thread time to reach Counters, which must still be blocked on the
        // lock With holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(counted.load());
    });
    // Joined only after With returns. Joining inside would wait for a thread that is waiting for
    // the lock, a deadlock.
    other.join();
    EXPECT_TRUE(counted.load());
}

// The read of 60000 as the station sends it, and the reply with product id 5.0.
TEST_F(K5ModelTest, FeedbackReadOfProductIdExactBytes) {
    const Bytes request{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x00, 0xEA, 0x60, 0x02};
    const Bytes expected{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x40, 0xA0, 0x00, 0x00};
    EXPECT_EQ(expected, Send(request));
}

// Writes take effect in order before later reads; only reads return data;
// transaction id and unit are echoed.
TEST_F(K5ModelTest, FeedbackMixedBatchReturnsReadsInOrder) {
    // The three reads return 2 + 4 + 4 = 10 data bytes, so the length field is 12 (unit, function,
    // data). The pointer read gives zeros because nothing set it. All six frames count, writes
    // included.
    Bytes pdu{kFunctionFeedback};
    WriteFrame(&pdu, kPlainRegister, {0x12, 0x34});
    ReadFrame(&pdu, kPlainRegister, 1);
    WriteFrame(&pdu, kAnalogRangeBase + 28, {0xBF, 0x80, 0x00, 0x00});
    WriteFrame(&pdu, kAnalogSetting1Base + 14, {0x00, 0x08});
    ReadFrame(&pdu, kAnalogRangeBase + 28, 2);
    ReadFrame(&pdu, kFlashReadPointerRegister, 2);
    const Bytes reply = Send(Adu(pdu, 0xBEEF, 0x07));
    const Bytes expected{0xBE, 0xEF, 0x00, 0x00, 0x00, 0x0C, 0x07, 0x4C, 0x12,
                         0x34, 0xBF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(expected, reply);
    float range = 0;
    uint16_t setting = 0;
    EXPECT_EQ(0, model.GetF32(kAnalogRangeBase + 28, &range));
    EXPECT_EQ(-1.0f, range);
    EXPECT_EQ(0, model.GetU16(kAnalogSetting1Base + 14, &setting));
    EXPECT_EQ(8, setting);
    EXPECT_EQ(6u, model.Counters().feedbackFrames);
}

// Four registers from the product id span two 32-bit entries: 8 data bytes, length 11 with the
// byte count. The second request reads only the second register of the flags entry and gets
// 0x0003, the low half of 0x00010003, since the high half comes first.
TEST_F(K5ModelTest, ReadHoldingAcrossEntriesAndPartOfOne) {
    ASSERT_EQ(0, model.SetU32(kHardwareIdFlagsRegister, 0x00010003));
    Bytes pdu{kFunctionReadHolding};
    Append16(&pdu, kProductIdRegister);
    Append16(&pdu, 4);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x03, 0x08, 0x40, 0xA0, 0x00, 0x00,
                     0x3F, 0xA6, 0x66, 0x66}),
              Send(Adu(pdu)));
    pdu = {kFunctionReadHolding};
    Append16(&pdu, kHardwareIdFlagsRegister + 1);
    Append16(&pdu, 1);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x02, 0x00, 0x03}),
              Send(Adu(pdu)));
}

// Byte count 8 is 4 registers of 2 bytes. The reply echoes only the start address and register
// count.
TEST_F(K5ModelTest, WriteMultipleStoresAndEchoes) {
    Bytes pdu{kFunctionWriteMultiple};
    Append16(&pdu, kAnalogSetting3Base);
    Append16(&pdu, 4);
    pdu.push_back(8);
    Append32(&pdu, 0x447A0000);  // 1000.0
    Append32(&pdu, 0x411E6666);  // 9.9
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x10, 0xA4, 0x10, 0x00, 0x04}),
              Send(Adu(pdu)));
    float first = 0, second = 0;
    model.GetF32(kAnalogSetting3Base, &first);
    model.GetF32(kAnalogSetting3Base + 2, &second);
    EXPECT_EQ(1000.0f, first);
    EXPECT_EQ(9.9f, second);
}

// Function 6 echoes its request PDU and is counted as writeSingle, not otherFunctions.
TEST_F(K5ModelTest, WriteSingleStoresAndEchoes) {
    const Bytes pdu{kFunctionWriteSingle, 0x07, 0xD5, 0x00, 0x01};
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x07, 0xD5, 0x00, 0x01}),
              Send(Adu(pdu)));
    uint16_t value = 0;
    model.GetU16(kChainSourceSelectRegister, &value);
    EXPECT_EQ(1, value);
    EXPECT_EQ(1u, model.Counters().writeSingle);
    EXPECT_EQ(0u, model.Counters().otherFunctions);
}

TEST_F(K5ModelTest, ExceptionReplies) {
    // fb prefixes the feedback function code to a list of frames.
    auto fb = [](Bytes body) {
        body.insert(body.begin(), kFunctionFeedback);
        return body;
    };
    Bytes longFlashWrite{kFunctionFeedback};
    WriteFrame(&longFlashWrite, kFlashWriteRegister, Bytes(2 * 131, 0));
    Bytes tooBig{kFunctionFeedback};
    for (int i = 0; i < 24; ++i) ReadFrame(&tooBig, kAnalogRangeBase, 32);  // 8 + 1536 bytes
    struct Case {
        const char* what;
        Bytes pdu;
        uint8_t exception;
    } cases[] = {
        {"unknown function", {0x07}, kExceptionIllegalFunction},
        {"f3 unknown register", {3, 0xA2, 0x2C, 0, 1}, kExceptionIllegalAddress},
        {"f3 runs past a register", {3, 0xA2, 0x2B, 0, 2}, kExceptionIllegalAddress},
        {"f3 write-only register", {3, 0xF1, 0x86, 0, 3}, kExceptionIllegalAddress},
        {"f3 count 0", {3, 0x07, 0xD5, 0, 0}, kExceptionIllegalValue},
        {"f3 count 126", {3, 0x9C, 0x40, 0, 126}, kExceptionIllegalValue},
        {"f3 extra byte", {3, 0x07, 0xD5, 0, 1, 0}, kExceptionIllegalValue},
        {"f16 read-only register", {16, 0xEA, 0x60, 0, 2, 4, 0, 0, 0, 0}, kExceptionIllegalAddress},
        {"f16 half a u32", {16, 0xF1, 0x68, 0, 1, 2, 0, 0}, kExceptionIllegalAddress},
        {"f16 byte count", {16, 0x07, 0xD5, 0, 1, 4, 0, 0}, kExceptionIllegalValue},
        {"f16 data short", {16, 0x07, 0xD5, 0, 1, 2, 0}, kExceptionIllegalValue},
        {"f6 read-only register", {6, 0xEA, 0x60, 0, 0}, kExceptionIllegalAddress},
        {"f6 half a u32", {6, 0xF1, 0x68, 0, 1}, kExceptionIllegalAddress},
        {"f6 value short", {6, 0x07, 0xD5, 0}, kExceptionIllegalValue},
        {"f6 extra byte", {6, 0x07, 0xD5, 0, 1, 0}, kExceptionIllegalValue},
        {"f76 write read-only window", fb({1, 0xF1, 0x74, 1, 0, 0}), kExceptionIllegalAddress},
        {"f76 unknown in 2nd frame", fb({0, 0xA2, 0x2B, 1, 0, 0xA2, 0x2C, 1}),
         kExceptionIllegalAddress},
        {"f76 header past end", fb({0, 0x07, 0xD5}), kExceptionIllegalValue},
        {"f76 write data past end", fb({1, 0x07, 0xD5, 1, 0x12}), kExceptionIllegalValue},
        {"f76 count 0", fb({0, 0x07, 0xD5, 0}), kExceptionIllegalValue},
        {"f76 direction 2", fb({2, 0x07, 0xD5, 1}), kExceptionIllegalValue},
        {"f76 flash write without data", fb({1, 0xF1, 0x86, 2, 0, 0, 0, 0}),
         kExceptionIllegalValue},
        {"f76 reply over 1536 bytes", tooBig, kExceptionIllegalValue},
        {"f76 window over 16 registers", fb({0, 0xF1, 0x74, 17}), kExceptionIllegalValue},
        {"f76 flash write over 130 registers", longFlashWrite, kExceptionIllegalValue},
        {"f3 range running into the window", {3, 0xF1, 0x72, 0, 4}, kExceptionIllegalAddress},
    };
    // Every exception reply is the header plus one byte. Its length is 3 (unit, function with 0x80
    // set, code), and the request's transaction id 0x0102 and unit 9 are echoed.
    for (const Case& c : cases) {
        const Bytes reply = Send(Adu(c.pdu, 0x0102, 0x09));
        ASSERT_EQ(kAduHeaderBytes + 1, reply.size()) << c.what;
        EXPECT_EQ((Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x09,
                         static_cast<uint8_t>(c.pdu[0] | 0x80), c.exception}),
                  reply)
            << c.what;
    }
}

// The second frame names the unmapped register after kPlainRegister, so the whole batch is
// refused. The first frame's valid write is not applied either. value starts at 1, so reading back
// 0 shows the stored default.
TEST_F(K5ModelTest, RefusedBatchChangesNothing) {
    Bytes f;
    WriteFrame(&f, kPlainRegister, {0x55, 0x66});
    WriteFrame(&f, kPlainRegister + 1, {0x00, 0x01});
    EXPECT_EQ(-kExceptionIllegalAddress, ReplyResult(Feedback(f)));
    uint16_t value = 1;
    model.GetU16(kPlainRegister, &value);
    EXPECT_EQ(0, value);
}

TEST_F(K5ModelTest, LengthFieldMustMatchTheBytes) {
    Bytes adu = Adu({kFunctionReadHolding, 0x07, 0xD5, 0, 1});
    // A length field one too large gets an illegal-value exception for function 3 rather than a
    // dropped connection.
    adu[5] += 1;
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x83, 0x03}), Send(adu));
}

TEST_F(K5ModelTest, RequestsWithoutAHeaderDropTheConnection) {
    AduAction action = AduAction::kReply;
    // Seven bytes: a header with no function code.
    Send(Bytes{0, 0, 0, 0, 0, 1, 0}, &action);
    EXPECT_EQ(AduAction::kDropConnection, action);
    Bytes otherProtocol = Adu({kFunctionReadHolding, 0x07, 0xD5, 0, 1});
    // Byte 3 is the low byte of the protocol id; a nonzero protocol drops the connection.
    otherProtocol[3] = 1;
    Send(otherProtocol, &action);
    EXPECT_EQ(AduAction::kDropConnection, action);
}

// The reply needs 8 header bytes + 1 byte count + 4 data bytes = 13, one more than the 12 offered.
// length reports 13 and the buffer keeps its 0xAA fill.
TEST_F(K5ModelTest, ReplyLargerThanCapacityIsNotCopied) {
    Bytes pdu{kFunctionReadHolding};
    Append16(&pdu, kProductIdRegister);
    Append16(&pdu, 2);
    const Bytes adu = Adu(pdu);
    uint8_t reply[12];
    std::memset(reply, 0xAA, sizeof reply);
    size_t length = 0;
    EXPECT_EQ(AduAction::kReplyTooLarge,
              model.HandleAdu(adu.data(), adu.size(), reply, 12, &length));
    EXPECT_EQ(13u, length);
    EXPECT_EQ(0xAA, reply[0]);
}

TEST_F(K5ModelTest, FlashStartsErasedAndEraseSetsOnePage) {
    EXPECT_EQ(Bytes(16, 0xFF), Stored(0x3C4000, 16));
    // The fill runs from 16 bytes before the page to 16 bytes past its end, so the checks on both
    // sides show the erase stays within one page.
    Fill(0x3C3FF0, 0x1020, 0x00);
    EXPECT_EQ(0, Erase(kCalibrationKey, 0x3C4123));  // any address within the page
    EXPECT_EQ(Bytes(0x10, 0x00), Stored(0x3C3FF0, 0x10));
    EXPECT_EQ(Bytes(kFlashPageSize, 0xFF), Stored(0x3C4000, kFlashPageSize));
    EXPECT_EQ(Bytes(0x10, 0x00), Stored(0x3C5000, 0x10));
}

TEST_F(K5ModelTest, ProgrammingOnlyClearsBits) {
    Fill(0x3C4000, 4, 0xF0);
    // Programming ANDs into the stored byte: 0xF0 with 0x3C, 0xFF, 0x0F, 0x00 gives 0x30, 0xF0,
    // 0x00, 0x00. Programming 0xFF then changes nothing, and after an erase only the programmed
    // bytes leave 0xFF.
    EXPECT_EQ(0, Program(kCalibrationKey, 0x3C4000, {0x3C, 0xFF, 0x0F, 0x00}));
    EXPECT_EQ((Bytes{0x30, 0xF0, 0x00, 0x00}), Stored(0x3C4000, 4));
    EXPECT_EQ(0, Program(kCalibrationKey, 0x3C4000, {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((Bytes{0x30, 0xF0, 0x00, 0x00}), Stored(0x3C4000, 4));
    EXPECT_EQ(0, Erase(kCalibrationKey, 0x3C4000));
    EXPECT_EQ(0, Program(kCalibrationKey, 0x3C4002, {0x12, 0x34}));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0x12, 0x34, 0xFF}), Stored(0x3C4000, 5));
}

TEST_F(K5ModelTest, WindowShowsThe32BytesAtThePointer) {
    Bytes pattern(64);
    // Each pattern byte equals its offset, so a window's content shows where it started. 0x3C4041
    // shows the pointer need not be even.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0, model.WriteFlash(0x3C4040, pattern.data(), 64));
    ASSERT_EQ(0, SetKey(kCalibrationKey));
    Bytes window;
    ASSERT_EQ(0, ReadWindow(0x3C4040, &window));
    EXPECT_EQ(Bytes(pattern.begin(), pattern.begin() + 32), window);
    ASSERT_EQ(0, ReadWindow(0x3C4041, &window));
    EXPECT_EQ(Bytes(pattern.begin() + 1, pattern.begin() + 33), window);
    ASSERT_EQ(0, ReadWindow(0x3C4060, &window));
    EXPECT_EQ(Bytes(pattern.begin() + 32, pattern.end()), window);
}

// Per region: the wrong key is refused for read, erase and write and changes
// nothing; the region's own key works. Nested pages take only their own key.
TEST_F(K5ModelTest, EveryRegionNeedsItsKey) {
    struct Case {
        uint32_t address;
        uint32_t key;
        uint32_t wrongKey;
    } cases[] = {
        {0x1FF000, kWebPagesKey, kIdentityKey},
        {0x000000, kWebPagesKey, kFirmwareImageKey},
        {0x277000, kFirmwareImageKey, kWebPagesKey},
        {0x380000, kFirmwareInfoKey, kFirmwareImageKey},
        {0x382000, kRecoveryInfoKey, kRecoveryImageKey},
        {0x385000, kAuxInfoKey, kAuxImageKey},
        {0x387000, kAuxImageKey, kAuxInfoKey},
        {0x3C3000, kIdentityKey, kCalibrationKey},
        {0x3C4000, kCalibrationKey, kIdentityKey},
        {0x3C6000, kManufacturingKey, kCalibrationLogKey},
        {0x3C7000, kCalibrationLogKey, kManufacturingKey},
        {0x3FF000, kRecoveryImageKey, kFirmwareImageKey},
        {0x5FF000, kFirmwareImageKey, kRecoveryImageKey},
        {0x600000, kRecoveryImageKey, kFirmwareImageKey},
        {0x627000, kCalibrationKey, kRecoveryImageKey},
        {0x680000, kFirmwareInfoKey, kRecoveryImageKey},
        {0x682000, kRecoveryInfoKey, kRecoveryImageKey},
    };
    const Bytes zeros(32, 0x00);
    for (const Case& c : cases) {
        // Seeded with WriteFlash, which needs no key. The wrong key is set separately because
        // ReadWindow writes none, while Erase and Program carry their own key frame.
        Fill(c.address, 32, 0x5A);
        Bytes window;
        ASSERT_EQ(0, SetKey(c.wrongKey));
        EXPECT_EQ(kDeviceErrorFlashKey, ReadWindow(c.address, &window)) << std::hex << c.address;
        EXPECT_EQ(kDeviceErrorFlashKey, Erase(c.wrongKey, c.address)) << std::hex << c.address;
        EXPECT_EQ(kDeviceErrorFlashKey, Program(c.wrongKey, c.address, zeros))
            << std::hex << c.address;
        EXPECT_EQ(Bytes(32, 0x5A), Stored(c.address, 32)) << std::hex << c.address;

        ASSERT_EQ(0, SetKey(c.key));
        EXPECT_EQ(0, ReadWindow(c.address, &window)) << std::hex << c.address;
        EXPECT_EQ(Bytes(32, 0x5A), window);
        EXPECT_EQ(0, Erase(c.key, c.address)) << std::hex << c.address;
        EXPECT_EQ(0, Program(c.key, c.address, zeros)) << std::hex << c.address;
        EXPECT_EQ(zeros, Stored(c.address, 32)) << std::hex << c.address;
    }
}

TEST_F(K5ModelTest, MissingKeyIsRefusedAndTheKeyPersists) {
    Bytes window;
    // No key has been written since the model was built, so this read is refused.
    EXPECT_EQ(kDeviceErrorFlashKey, ReadWindow(0x3C4000, &window));
    ASSERT_EQ(0, SetKey(kCalibrationKey));
    // Erases and reads without writing the key again.
    Fill(0x3C4000, 8, 0x00);
    // The erase goes as function 16 with no key frame. Its success shows the calibration key
    // written earlier still stands across transactions and function codes.
    Bytes pdu{kFunctionWriteMultiple};
    Append16(&pdu, kFlashEraseRegister);
    Append16(&pdu, 2);
    pdu.push_back(4);
    Append32(&pdu, 0x3C4000);
    EXPECT_EQ(0, ReplyResult(Send(Adu(pdu))));
    EXPECT_EQ(0, ReadWindow(0x3C4000, &window));
    EXPECT_EQ(Bytes(32, 0xFF), window);
    uint32_t key = 0;
    model.GetU32(kFlashKeyRegister, &key);
    EXPECT_EQ(kCalibrationKey, key);
}

TEST_F(K5ModelTest, AccessesOutsideOneRegionAreRefused) {
    Fill(0x3C3FE0, 64, 0x77);
    // A write running from the identity page into the calibration page.
    EXPECT_EQ(kDeviceErrorFlashAddress, Program(kIdentityKey, 0x3C3FF0, Bytes(32, 0)));
    EXPECT_EQ(Bytes(64, 0x77), Stored(0x3C3FE0, 64));
    // Addresses in no region, and past the end of the flash.
    EXPECT_EQ(kDeviceErrorFlashAddress, Program(kFirmwareImageKey, 0x278000, Bytes(2, 0)));
    EXPECT_EQ(kDeviceErrorFlashAddress, Erase(kRecoveryImageKey, 0x700000));
    EXPECT_EQ(kDeviceErrorFlashAddress, Erase(kRecoveryImageKey, kFlashSize));
    // The end of this write passes 2^32, and it is refused.
    EXPECT_EQ(kDeviceErrorFlashAddress, Program(kRecoveryImageKey, 0xFFFFFFF0, Bytes(32, 0)));
    ASSERT_EQ(0, SetKey(kRecoveryImageKey));
    Bytes window;
    // A 32-byte window from kFlashSize - 16 runs 16 bytes past the end.
    EXPECT_EQ(kDeviceErrorFlashAddress, ReadWindow(kFlashSize - 16, &window));
    // A read window running from the web-page area into the firmware image.
    ASSERT_EQ(0, SetKey(kWebPagesKey));
    EXPECT_EQ(kDeviceErrorFlashAddress, ReadWindow(0x1FFFF0, &window));
}

TEST_F(K5ModelTest, WriteChunkSizeFollowsTheTransferSize) {
    // By default a 32-byte chunk is accepted, while 34 bytes is refused as an illegal value and
    // nothing is stored. Once kLargeTransferSize is set, 256 bytes go through.
    EXPECT_EQ(0, Program(kCalibrationKey, 0x3C4000, Bytes(32, 0x00)));
    EXPECT_EQ(-kExceptionIllegalValue, Program(kCalibrationKey, 0x3C4020, Bytes(34, 0x00)));
    EXPECT_EQ(Bytes(2, 0xFF), Stored(0x3C4020, 2));
    ASSERT_EQ(0, model.SetU16(kTransferSizeRegister, kLargeTransferSize));
    EXPECT_EQ(0, Program(kCalibrationKey, 0x3C4100, Bytes(256, 0x00)));
    EXPECT_EQ(Bytes(256, 0x00), Stored(0x3C4100, 256));
}

TEST_F(K5ModelTest, BusyWindowReadFaults) {
    ASSERT_EQ(0, SetKey(kCalibrationKey));
    K5Faults faults;
    // busyWindowReadAt 2 hits only the second window read and then reads back as 0.
    // busyEveryWindowRead fails all five that follow. windowReads is 8 = 3 + 5, so busy reads
    // still count.
    faults.busyWindowReadAt = 2;
    model.SetFaults(faults);
    Bytes window;
    EXPECT_EQ(0, ReadWindow(0x3C4000, &window));
    EXPECT_EQ(kDeviceErrorFlashBusy, ReadWindow(0x3C4000, &window));
    EXPECT_EQ(0, ReadWindow(0x3C4000, &window));
    EXPECT_EQ(0, model.Faults().busyWindowReadAt);

    faults = K5Faults{};
    faults.busyEveryWindowRead = true;
    model.SetFaults(faults);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kDeviceErrorFlashBusy, ReadWindow(0x3C4000, &window));
    EXPECT_EQ(8u, model.Counters().windowReads);
    // The busy answer is the extended exception form.
    Bytes f;
    // The reply is function 0x4C with 0x80 set, then exception kExceptionDeviceError, then the
    // two-byte device error. Its length of 5 covers unit, function, exception and those two bytes.
    ReadFrame(&f, kFlashReadWindowRegister, 16);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0xCC, 0x04, 0x09, 0x36}),
              Feedback(f));
}

TEST_F(K5ModelTest, EraseAndWriteFaultsChangeNothing) {
    Fill(0x3C6000, 32, 0x0F);
    K5Faults faults;
    // failEraseAt 1 fails the first erase and failWriteAt 2 the second write. The first write
    // lands (0x0F AND 0x07 is 0x07), while the failed one leaves 0x0F. Both one-shot faults are
    // then spent, so the next erase works.
    faults.failEraseAt = 1;
    faults.failWriteAt = 2;
    model.SetFaults(faults);
    EXPECT_EQ(kDeviceErrorFlashErase, Erase(kManufacturingKey, 0x3C6000));
    EXPECT_EQ(Bytes(32, 0x0F), Stored(0x3C6000, 32));
    EXPECT_EQ(0, Program(kManufacturingKey, 0x3C6000, Bytes(2, 0x07)));
    EXPECT_EQ(kDeviceErrorFlashWrite, Program(kManufacturingKey, 0x3C6002, Bytes(2, 0x00)));
    EXPECT_EQ((Bytes{0x07, 0x07, 0x0F, 0x0F}), Stored(0x3C6000, 4));
    EXPECT_EQ(0, Erase(kManufacturingKey, 0x3C6000));
    EXPECT_EQ(Bytes(32, 0xFF), Stored(0x3C6000, 32));

    faults = K5Faults{};
    // The every-variants fail each attempt, and the page stays as the last good erase left it.
    faults.failEveryErase = true;
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kDeviceErrorFlashErase, Erase(kManufacturingKey, 0x3C6000));
        EXPECT_EQ(kDeviceErrorFlashWrite, Program(kManufacturingKey, 0x3C6000, Bytes(2, 0)));
    }
    EXPECT_EQ(Bytes(32, 0xFF), Stored(0x3C6000, 32));
}

TEST_F(K5ModelTest, RefusedWritesOfOneRegisterFromItsNthWriteStoreNothing) {
    K5Faults faults;
    faults.refuseWriteRegister = kChainSourceRegister;
    // From the second write on, every write to the register answers kResultIllegalValue and stores
    // nothing, so the level keeps the 7.5 from the first.
    faults.refuseWriteFrom = 2;
    model.SetFaults(faults);
    auto writeLevel = [this](uint32_t bits) {
        Bytes f;
        WriteFrame(&f, kChainSourceRegister, U32Bytes(bits));
        return ReplyResult(Feedback(f));
    };
    EXPECT_EQ(0, writeLevel(0x40F00000));  // 7.5 V
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kResultIllegalValue, writeLevel(0x3F400000));
    float level = 0.0f;
    model.GetF32(kChainSourceRegister, &level);
    EXPECT_EQ(7.5f, level);
    // Other registers, and the same one in another batch's later frame, as before.
    Bytes f;
    WriteFrame(&f, kPlainRegister, Bytes{0x00, 0x05});
    WriteFrame(&f, kChainSourceRegister, U32Bytes(0));
    // A batch containing the refused write fails as a whole; a batch without it succeeds.
    EXPECT_EQ(kResultIllegalValue, ReplyResult(Feedback(f)));
    Bytes g;
    WriteFrame(&g, kPlainRegister, Bytes{0x00, 0x06});
    EXPECT_EQ(0, ReplyResult(Feedback(g)));
    uint16_t plain = 0;
    model.GetU16(kPlainRegister, &plain);
    EXPECT_EQ(6, plain);
}

TEST_F(K5ModelTest, PowerCutLeavesTheOperationHalfDoneAndTheUnitSilent) {
    struct Case {
        const char* name;
        bool erase;
        uint32_t bytesDone;  // 0: half
        Bytes expected;      // the first 8 bytes of the page after the cut
    };
    // The page holds 0x00 before; a program writes 8 bytes of 0x5A.
    const Case cases[] = {
        {"erase cut at half a page", true, 0, Bytes(8, 0xFF)},
        {"erase cut after 4 bytes", true, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"program cut at half the chunk",
         false,
         0,
         {0x5A, 0x5A, 0x5A, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"program cut after 3 bytes (whole words)",
         false,
         3,
         {0x5A, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        // Each case builds its own unit, since after the cut it answers nothing.
        K5Model unit{qdt::SystemEnv()};
        const Bytes zeros(kFlashPageSize, 0x00);
        ASSERT_EQ(0, unit.WriteFlash(0x3C6000, zeros.data(), kFlashPageSize));
        // Program cases start from an erased page so the 0x5A bytes land unchanged.
        if (!c.erase) {
            const Bytes erased(kFlashPageSize, 0xFF);
            ASSERT_EQ(0, unit.WriteFlash(0x3C6000, erased.data(), kFlashPageSize));
        }
        K5Faults faults;
        // Counting only in the manufacturing page: the erase / program elsewhere does not count.
        (c.erase ? faults.powerCut.eraseAt : faults.powerCut.programAt) = 2;
        faults.powerCut.page = 0x3C6000;
        faults.powerCut.bytesDone = c.bytesDone;
        unit.SetFaults(faults);
        const auto send = [&unit](const Bytes& frames, AduAction* action) {
            Bytes pdu{kFunctionFeedback};
            pdu.insert(pdu.end(), frames.begin(), frames.end());
            const Bytes adu = Adu(pdu);
            uint8_t reply[kMaxAduBytes];
            size_t length = 0;
            *action = unit.HandleAdu(adu.data(), adu.size(), reply, sizeof reply, &length);
        };
        const auto op = [&](uint32_t key, uint32_t address, AduAction* action) {
            Bytes f;
            WriteFrame(&f, kFlashKeyRegister, U32Bytes(key));
            if (c.erase) {
                WriteFrame(&f, kFlashEraseRegister, U32Bytes(address));
            } else {
                Bytes payload = U32Bytes(address);
                payload.insert(payload.end(), 8, 0x5A);
                WriteFrame(&f, kFlashWriteRegister, payload);
            }
            send(f, action);
        };
        AduAction action = AduAction::kNoReply;
        // The calibration log op, in another page, does not count toward the cut. The first
        // manufacturing op is count 1 and succeeds.
        op(kCalibrationLogKey, 0x3C7000, &action);  // another page
        EXPECT_EQ(AduAction::kReply, action) << c.name;
        op(kManufacturingKey, 0x3C6000, &action);
        EXPECT_EQ(AduAction::kReply, action) << c.name;
        // The page is reset through WriteFlash so the cut leaves a visible mix. WriteFlash does
        // not count, since the cut still falls on the next op. bytesDone 0 means half: half a page
        // for an erase, 4 of the 8 bytes for a program. bytesDone 3 on a program keeps whole
        // 2-byte words, so 2 bytes land.
        if (c.erase) {
            ASSERT_EQ(0, unit.WriteFlash(0x3C6000, zeros.data(), kFlashPageSize));
        } else {
            const Bytes erased(kFlashPageSize, 0xFF);
            ASSERT_EQ(0, unit.WriteFlash(0x3C6000, erased.data(), kFlashPageSize));
        }
        op(kManufacturingKey, 0x3C6000, &action);  // the second one in the page: cut
        EXPECT_EQ(AduAction::kDropConnection, action) << c.name;
        Bytes page(kFlashPageSize);
        ASSERT_EQ(0, unit.ReadFlash(0x3C6000, page.data(), kFlashPageSize));
        EXPECT_EQ(c.expected, Bytes(page.begin(), page.begin() + 8)) << c.name;
        // A half-page erase leaves 0xFF up to the middle and 0x00 from it on.
        if (c.erase && c.bytesDone == 0) {
            EXPECT_EQ(0xFF, page[kFlashPageSize / 2 - 1]) << c.name;
            EXPECT_EQ(0x00, page[kFlashPageSize / 2]) << c.name;
        }
        // Nothing answers any more, and nothing more reaches the flash.
        Bytes read;
        ReadFrame(&read, kChainSourceSelectRegister, 1);
        send(read, &action);
        EXPECT_EQ(AduAction::kDropConnection, action) << c.name;
        op(kCalibrationLogKey, 0x3C7000, &action);
        EXPECT_EQ(AduAction::kDropConnection, action) << c.name;
        Bytes log(8);
        ASSERT_EQ(0, unit.ReadFlash(0x3C7000, log.data(), 8));
        // The log page keeps what the first op left, erased or programmed, so the op sent after
        // the cut never reached the flash.
        EXPECT_EQ(c.erase ? Bytes(8, 0xFF) : Bytes(8, 0x5A), log) << c.name;
    }
}

TEST_F(K5ModelTest, DropAndNoReplyFaultsSkipTheRequest) {
    K5Faults faults;
    // The faults count requests: the second is dropped and the third unanswered, and neither
    // applies its write. The register reset to 0 therefore stays 0 until the fourth. All four
    // count as transactions, but only the first and fourth as feedback.
    faults.dropConnectionAt = 2;
    faults.noReplyAt = 3;
    model.SetFaults(faults);
    Bytes f;
    WriteFrame(&f, kChainSourceSelectRegister, {0x00, 0x01});
    Bytes pdu{kFunctionFeedback};
    pdu.insert(pdu.end(), f.begin(), f.end());
    const Bytes write2005 = Adu(pdu);
    AduAction action = AduAction::kReply;
    Send(write2005, &action);
    EXPECT_EQ(AduAction::kReply, action);
    ASSERT_EQ(0, model.SetU16(kChainSourceSelectRegister, 0));
    Send(write2005, &action);
    EXPECT_EQ(AduAction::kDropConnection, action);
    Send(write2005, &action);
    EXPECT_EQ(AduAction::kNoReply, action);
    uint16_t value = 9;
    model.GetU16(kChainSourceSelectRegister, &value);
    EXPECT_EQ(0, value);
    Send(write2005, &action);
    EXPECT_EQ(AduAction::kReply, action);
    const K5Counters counters = model.Counters();
    EXPECT_EQ(4u, counters.transactions);
    EXPECT_EQ(2u, counters.feedback);
    EXPECT_EQ(1u, counters.droppedConnections);
    EXPECT_EQ(1u, counters.unanswered);
}

// The error-reply fault answers one request with the device error "busy" and
// does nothing; the fault log names it.
TEST_F(K5ModelTest, ErrorReplyFaultAnswersBusyDoesNothingAndIsLogged) {
    const std::string log = ::testing::TempDir() + "k5_fault_log.txt";
    // The log file is removed first so that only this run's line can be in it.
    std::remove(log.c_str());
    SetFaultLog(log);
    K5Faults faults;
    faults.errorReplyAt = 2;
    model.SetFaults(faults);
    Bytes f;
    WriteFrame(&f, kChainSourceSelectRegister, {0x00, 0x01});
    Bytes pdu{kFunctionFeedback};
    pdu.insert(pdu.end(), f.begin(), f.end());
    const Bytes write2005 = Adu(pdu);
    Send(write2005);
    // The first request stored 1; resetting to 0 lets the busy answer show that its write was not
    // applied.
    ASSERT_EQ(0, model.SetU16(kChainSourceSelectRegister, 0));
    AduAction action = AduAction::kNoReply;
    const Bytes reply = Send(write2005, &action);
    EXPECT_EQ(AduAction::kReply, action);
    ASSERT_EQ(kAduHeaderBytes + 3, reply.size());
    EXPECT_EQ(kFunctionFeedback | kExceptionFlag, reply[kAduHeaderBytes - 1]);
    EXPECT_EQ(kExceptionDeviceError, reply[kAduHeaderBytes]);
    EXPECT_EQ(kDeviceErrorFlashBusy, qdt::GetU16BE(&reply[kAduHeaderBytes + 1]));
    EXPECT_EQ(5, qdt::GetU16BE(&reply[kMbapLengthOffset]));  // unit, function, 3 bytes
    uint16_t value = 9;
    model.GetU16(kChainSourceSelectRegister, &value);
    EXPECT_EQ(0, value);
    Send(write2005, &action);
    EXPECT_EQ(AduAction::kReply, action);
    model.GetU16(kChainSourceSelectRegister, &value);
    EXPECT_EQ(1, value);
    // Logging is stopped before the file is read, and exactly one line must name the fault.
    SetFaultLog("");
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(std::string::npos, line.find(" error_reply_at")) << line;
    EXPECT_FALSE(std::getline(in, line)) << line;
}

TEST_F(K5ModelTest, CountersCountEachKindAndReset) {
    Erase(kCalibrationKey, 0x3C4000);                  // key write + erase
    Program(kCalibrationKey, 0x3C4000, Bytes(32, 0));  // key write + write chunk
    Program(kCalibrationKey, 0x3C4020, Bytes(32, 0));  // key write + write chunk
    Bytes window;
    ReadWindow(0x3C4000, &window);                                   // window read
    Send(Adu({kFunctionReadHolding, 0xEA, 0x60, 0, 2}));             // function 3
    Send(Adu({kFunctionWriteMultiple, 0x07, 0xD5, 0, 1, 2, 0, 1}));  // function 16
    Send(Adu({0x2B}));                                               // unknown function
    Erase(kIdentityKey, 0x3C4000);                                   // refused erase
    // There are 8 transactions. Feedback is 5: the three flash helpers, the window read and the
    // refused erase. That gives 10 frames at 2 per feedback. Key writes are 4 because ReadWindow
    // writes none. Erases are 2, the refused one included. Exceptions are 2, from the unknown
    // function and the refused erase.
    K5Counters c = model.Counters();
    EXPECT_EQ(8u, c.transactions);
    EXPECT_EQ(5u, c.feedback);
    EXPECT_EQ(1u, c.readHolding);
    EXPECT_EQ(1u, c.writeMultiple);
    EXPECT_EQ(1u, c.otherFunctions);
    EXPECT_EQ(2u, c.exceptions);
    EXPECT_EQ(10u, c.feedbackFrames);
    EXPECT_EQ(4u, c.keyWrites);
    EXPECT_EQ(2u, c.flashErases);
    EXPECT_EQ(2u, c.flashWriteChunks);
    EXPECT_EQ(1u, c.windowReads);
    model.ResetCounters();
    c = model.Counters();
    EXPECT_EQ(0u, c.transactions);
    EXPECT_EQ(0u, c.feedbackFrames);
    EXPECT_EQ(0u, c.keyWrites);
}

TEST_F(K5ModelTest, DirectRegisterAccessNeedsATableEntry) {
    // kPlainRegister + 1 has no entry, and kPlainRegister is a u16 entry, so 32-bit access to it
    // is refused as well. The 2-byte flash write from kFlashSize - 1 runs past the end.
    EXPECT_EQ(kRegisterUnknown, model.SetU16(kPlainRegister + 1, 1));
    EXPECT_EQ(kRegisterUnknown, model.SetU32(kPlainRegister, 1));
    uint32_t value = 0;
    EXPECT_EQ(kRegisterUnknown, model.GetU32(kPlainRegister + 1, &value));
    EXPECT_EQ(0, model.SetF32(kProductIdRegister, 5.1f));
    float f = 0;
    EXPECT_EQ(0, model.GetF32(kProductIdRegister, &f));
    EXPECT_EQ(5.1f, f);
    EXPECT_EQ(kDeviceErrorFlashAddress, model.WriteFlash(kFlashSize - 1, Bytes(2).data(), 2));
}

TEST_F(K5ModelTest, RequestContextReachesTheModel) {
    const Bytes adu = Adu({kFunctionReadHolding, 0x07, 0xD5, 0, 1});
    uint8_t reply[kMaxAduBytes];
    size_t length = 0;
    RequestContext context;
    context.interfaceTag = 2;
    context.localAddress = 0x7F000003;
    // The context is an extra argument to HandleAdu, and LastRequestContext returns the one the
    // last request carried.
    model.HandleAdu(adu.data(), adu.size(), reply, sizeof reply, &length, context);
    EXPECT_EQ(2, model.LastRequestContext().interfaceTag);
    EXPECT_EQ(0x7F000003u, model.LastRequestContext().localAddress);
}

}  // namespace
}  // namespace sim
