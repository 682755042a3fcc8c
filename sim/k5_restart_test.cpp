// Restarts of the simulated unit: soft reset, the restart word, downtime on the
// station clock, and connections opened before a restart being dropped.
#include <gtest/gtest.h>

#include "platform/fake_env.h"
#include "sim/adu_test_util.h"
#include "sim/k5_model.h"

namespace sim {
namespace {

using namespace testing_util;

// Sends feedback frames straight to model.HandleAdu as one ADU and returns only the action; the
// reply bytes are discarded. Connection id 0 is the in-process caller, which restarts never drop.
class K5RestartTest : public ::testing::Test {
  protected:
    AduAction Send(const Bytes& frames, int32_t connectionId = 0) {
        Bytes pdu{kFunctionFeedback};
        pdu.insert(pdu.end(), frames.begin(), frames.end());
        Bytes adu = Adu(pdu);
        uint8_t reply[kMaxAduBytes];
        size_t length = 0;
        RequestContext context;
        context.connectionId = connectionId;
        return model.HandleAdu(adu.data(), adu.size(), reply, sizeof reply, &length, context);
    }
    AduAction Write32(uint16_t address, uint32_t value, int32_t connectionId = 0) {
        Bytes f;
        WriteFrame(&f, address, U32Bytes(value));
        return Send(f, connectionId);
    }
    AduAction ReadVersion(int32_t connectionId = 0) {
        Bytes f;
        ReadFrame(&f, kFirmwareVersionRegister, 2);
        return Send(f, connectionId);
    }

    qdt::FakeEnv env;
    K5Model model{&env};
};

TEST_F(K5RestartTest, SoftResetTakesTheUnitDownForItsDowntime) {
    // 500 ms is the soft-reset downtime and 3000 ms the restart-word downtime, as the two tests
    // show.
    model.SetRestartDowntimes(500, 3000);
    // The write that triggers the reset is still answered; the unit goes down after it.
    EXPECT_EQ(AduAction::kReply, Write32(kSoftResetRegister, 0));
    EXPECT_TRUE(model.Restarting());
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion());
    env.Advance(499);
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion());
    env.Advance(1);
    EXPECT_EQ(AduAction::kReply, ReadVersion());
    EXPECT_FALSE(model.Restarting());
    EXPECT_EQ(1u, model.Counters().restarts);
    // Two requests are refused, the reads at 0 and 499 ms; the read at 500 ms is answered.
    EXPECT_EQ(2u, model.Counters().refusedWhileDown);
}

TEST_F(K5RestartTest, OnlyTheRestartWordRestarts) {
    model.SetRestartDowntimes(500, 3000);
    // Any value other than the restart word is accepted and ignored.
    EXPECT_EQ(AduAction::kReply, Write32(kRestartCommandRegister, kRestartWord + 1));
    EXPECT_EQ(AduAction::kReply, ReadVersion());
    EXPECT_EQ(AduAction::kReply, Write32(kRestartCommandRegister, kRestartWord));
    env.Advance(2999);
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion());
    env.Advance(1);
    EXPECT_EQ(AduAction::kReply, ReadVersion());
    EXPECT_EQ(1u, model.Counters().restarts);
}

TEST_F(K5RestartTest, ConnectionsOpenedBeforeARestartAreDropped) {
    // Zero downtime separates the dropping of older connections from the downtime itself.
    model.SetRestartDowntimes(0, 0);
    EXPECT_EQ(AduAction::kReply, ReadVersion(7));
    EXPECT_EQ(AduAction::kReply, ReadVersion(8));
    model.Restart(0);
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion(7));
    EXPECT_EQ(AduAction::kReply, ReadVersion(9));  // opened after the restart
    EXPECT_EQ(AduAction::kReply, ReadVersion(0));  // in-process caller
    // Connection 8 is still dropped after later requests from others, so each connection from
    // before the restart is remembered.
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion(8));
}

TEST_F(K5RestartTest, UnpluggedUnitAnswersNothingFromItsRequestOn) {
    K5Faults faults;
    // Counting from 1, requests 1 and 2 are answered and request 3 onwards is dropped; advancing
    // the clock does not bring the unit back.
    faults.goneFrom = 3;
    model.SetFaults(faults);
    EXPECT_EQ(AduAction::kReply, ReadVersion());
    EXPECT_EQ(AduAction::kReply, ReadVersion());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(AduAction::kDropConnection, ReadVersion());
    env.Advance(60000);
    EXPECT_EQ(AduAction::kDropConnection, ReadVersion());
}

}  // namespace
}  // namespace sim
