// "Serial Number" and "Ethernet MAC" against the simulated K5 (in-process) and
// the simulated test server (on a loopback port).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_platform.h"
#include "run/catalogue.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"
#include "station/config.h"
#include "station/server_test_util.h"
#include "station/test_functions.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::QdtsAnswer;

// Every option the two tests check. With all three set, a run may assign both identities and ask
// the server; rows clear bits to reach the warning, "Must Report" and "Damaged" exits.
constexpr uint32_t kAssignAndReport = kOptionAssignSerial | kOptionAssignMac | kOptionTestServer;
// The identity region as both tested functions read it. The 12-byte serial record at its start and
// the 8-byte MAC record at offset 20 both fall inside these 32 bytes.
constexpr uint32_t kIdentityRecordBytes = 32;

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context = EmptyContext(&platform);
        // The handle reaches the in-process model through this transport, so every register and
        // flash exchange of a run lands in model.
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &context.handle));
        context.usbHandle = context.handle;
        // Each test starts from a station that may assign and report; rows that need less set
        // options themselves.
        context.options = kAssignAndReport;
    }
    void TearDown() override {
        // Runs even where ConnectServer never did, as in the tests that disconnect on purpose.
        Disconnect(&context.server);
        QDM_Close(context.handle);
    }

    // Connects the context's link to the simulated server.
    void ConnectServer() { ASSERT_EQ(0, qdts.ConnectLink(&context.server)); }

    // A fresh unit: identity record erased, default serial and MAC reported.
    void FreshUnit() {
        // Erasing all 32 bytes clears both records. The MAC record then classifies as erased, and
        // a serial write finds no bit to erase.
        const Bytes erased(kIdentityRecordBytes, 0xFF);
        model.WriteFlash(kSerialRecordAddress, erased.data(), kIdentityRecordBytes);
        model.With([&](sim::K5Parts& parts) {
            parts.identity.SetReportedSerial(450010000);
            parts.identity.SetReportedMac(0x5A1D40002000);
        });
    }

    // Reads the model's flash directly rather than through the handle, so a check sees exactly the
    // bytes a run left.
    Bytes Flash(uint32_t address, uint32_t length) {
        Bytes bytes(length);
        model.ReadFlash(address, bytes.data(), length);
        return bytes;
    }

    // Runs a test function with a fresh console and the context's message reset.
    int Run(TestFunction test) {
        // Clearing the console makes each expected trace (TestSerialNumber's " 1 2 3 ..." steps)
        // cover only this run. Clearing EL and Msg keeps a row that sets nothing from showing the
        // previous row's result.
        env.console.clear();
        context.EL = 0;
        context.Msg[0] = '\0';
        return test(&context);
    }

    // The order matters, because members are built in declaration order: platform takes env, model
    // takes env, and transport takes model, so each must come after what it uses.
    FakeEnv env;
    Platform platform = PlatformWith(&env);
    sim::K5Model model{&env};
    sim::ModelTransport transport{&model};
    LocalQdts qdts;
    TestContext context;
};

using SerialNumberTest = IdentityTest;
using EthernetMacTest = IdentityTest;

// Every row ends before any server request. " 6" means the flash serial equals the unit's and is
// regular; " 5" means they differ; " 16" means the unit is neither default, erased nor a taken-up
// damaged record; " 7" means no assign option; " 8" means no report option.
TEST_F(SerialNumberTest, OutcomesWithoutAssignment) {
    struct Case {
        const char* name;
        bool flashErased;
        uint32_t flashSerial;
        uint32_t deviceSerial;
        uint32_t options;
        int32_t el;
        const char* msg;
        const char* trace;
    };
    // In "both below the default", serial 1 matches the flash but is under 450010001 and is not
    // the default. It ends at " 16", and the "2%u" format prints "2" then 1, giving "... 21".
    const Case cases[] = {
        {"serialised", false, 450012345, 450012345, kAssignAndReport, kStatusPassed,
         "Serial Number: 450012345", "SN DB: 1 2 3 4 6"},
        {"lowest regular", false, 450010001, 450010001, kAssignAndReport, kStatusPassed,
         "Serial Number: 450010001", "SN DB: 1 2 3 4 6"},
        {"written but not restarted", false, 450012345, 450010000, kAssignAndReport, kStatusFatal,
         "Power cycle the K5 and try again.", "SN DB: 1 2 3 4 5"},
        {"flash erased, device serialised", true, 0, 450012345, kAssignAndReport, kStatusFatal,
         "Power cycle the K5 and try again. 2450012345", "SN DB: 1 2 3 4 16"},
        {"both below the default", false, 1, 1, kAssignAndReport, kStatusFatal,
         "Power cycle the K5 and try again. 21", "SN DB: 1 2 3 4 16"},
        {"default without assignment", true, 0, 450010000, kOptionTestServer, kStatusWarning,
         "Default Serial: 450010000", "SN DB: 1 2 3 4 7"},
        {"default in flash too, without assignment", false, 450010000, 450010000, 0, kStatusWarning,
         "Default Serial: 450010000", "SN DB: 1 2 3 4 7"},
        {"erased device serial, not reporting", true, 0, 0xFFFFFFFF, kOptionAssignSerial,
         kStatusFatal, "Must Report to Serialize", "SN DB: 1 2 3 4 8"},
    };
    for (const Case& c : cases) {
        FreshUnit();
        // An erased row keeps what FreshUnit left; the others get a framed record holding
        // flashSerial.
        if (!c.flashErased)
            model.With(
                [&](sim::K5Parts& parts) { parts.identity.StoreSerialRecord(c.flashSerial); });
        model.With([&](sim::K5Parts& parts) { parts.identity.SetReportedSerial(c.deviceSerial); });
        context.options = c.options;
        EXPECT_EQ(0, Run(TestSerialNumber)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        EXPECT_EQ(c.trace, env.console) << c.name;
        // The reported serial goes into the context right after the register read, before any
        // branch, so every row ends with it.
        EXPECT_EQ(c.deviceSerial, context.serialNumber) << c.name;
    }
    // No row reaches step 9, so the server model saw no request at all.
    EXPECT_TRUE(qdts.model.Requests().empty());
}

TEST_F(SerialNumberTest, NewSerialFromTheServerIsWrittenAndTakenUpAfterRestart) {
    ConnectServer();
    FreshUnit();
    // With the record erased and the unit at the default, the run asks the server. The first
    // serial handed out is 450010002, the lowest new one.
    EXPECT_EQ(0, Run(TestSerialNumber));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("New Serial: 450010002", context.Msg);
    EXPECT_EQ("SN DB: 1 2 3 4 9 10 11 12 14", env.console);
    EXPECT_EQ(450010002u, context.serialNumber);
    EXPECT_EQ("serial\r\n", qdts.model.Requests().back());
    // Marker, zero word, serial, all little-endian; the MAC record untouched.
    EXPECT_EQ((Bytes{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x92, 0x9B, 0xD2, 0x1A}),
              Flash(kSerialRecordAddress, 12));
    // The 12 bytes after the serial record stay erased. The held record was all 0xFF, so no bit
    // needed erasing, and WriteSerialRecord programmed only the 12 serial bytes without guarding
    // the MAC record.
    EXPECT_EQ(Bytes(12, 0xFF), Flash(kSerialRecordAddress + 12, 12));

    // Before a restart the unit still reports the default: power cycle.
    EXPECT_EQ(0, Run(TestSerialNumber));
    // The record now holds 450010002 while the unit still reports 450010000, so the run exits at
    // step 5 without asking again.
    EXPECT_STREQ("Power cycle the K5 and try again.", context.Msg);
    model.Restart(0);
    EXPECT_EQ(0, Run(TestSerialNumber));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Serial Number: 450010002", context.Msg);
    // Only the first run reached the request; the other two stopped at steps 5 and 6.
    EXPECT_EQ(1u, qdts.model.SerialsHandedOut().size());
}

// A serial write cut short leaves the marker and the serial's low bytes
// programmed and its high bytes erased; an erase cut short leaves the record's
// first bytes erased (the marker first) and the old serial's last bytes: never
// the unit's serial.
TEST_F(SerialNumberTest, DamagedRecordIsNeverTakenAsTheSerialAndIsReplaced) {
    // The serial bytes read little-endian as 0xFFFF9B92, above 460010000. The record is damaged
    // even though its marker and zero word are in place.
    const Bytes torn{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x92, 0x9B, 0xFF, 0xFF};
    constexpr uint32_t kTornSerial = 0xFFFF9B92;  // 4294941586
    // The default serial's record with its first 10 bytes erased: 0x1AD2FFFF.
    const Bytes halfErased{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD2, 0x1A};
    // Marker and serial whole, the zero word half programmed over old bits.
    const Bytes badZeroWord{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0xFF, 0xFF, 0x90, 0x9B, 0xD2, 0x1A};
    // halfErased has its marker erased, so it is not framed; its serial 450035711 lies inside the
    // range, so only the framing check marks it. badZeroWord's serial 0x1AD29B90 is 450010000, the
    // default, yet the half-programmed zero word still makes the record damaged.
    struct Case {
        const char* name;
        Bytes record;
        uint32_t deviceSerial;
        uint32_t options;
        int32_t el;
        const char* msg;
        bool rewritten;
    };
    // The server hands 450010002, 450010003, 450010004 and 450010005 to the four rewritten rows in
    // turn. "may not assign" exits at step 7 and "another serial" at step 16, both before asking.
    const Case cases[] = {
        {"the unit took up the damaged record", torn, kTornSerial, kAssignAndReport, kStatusPassed,
         "New Serial: 450010002, damaged record 4294941586 replaced", true},
        {"the unit reports the default", torn, 450010000, kAssignAndReport, kStatusPassed,
         "New Serial: 450010003, damaged record 4294941586 replaced", true},
        {"a station that may not assign", torn, kTornSerial, kOptionTestServer, kStatusFatal,
         "Damaged SN record: 4294941586", false},
        {"the unit reports another serial", torn, 450012345, kAssignAndReport, kStatusFatal,
         "Power cycle the K5 and try again. 2450012345", false},
        // Without its marker the unit does not take the record up either.
        {"an erase cut short", halfErased, 450010000, kAssignAndReport, kStatusPassed,
         "New Serial: 450010004, damaged record 450035711 replaced", true},
        {"an erase cut short, a station that may not assign", halfErased, 450010000,
         kOptionTestServer, kStatusFatal, "Damaged SN record: 450035711", false},
        {"zero word not zero", badZeroWord, 450010000, kAssignAndReport, kStatusPassed,
         "New Serial: 450010005, damaged record 450010000 replaced", true},
    };
    ConnectServer();
    for (const Case& c : cases) {
        FreshUnit();
        // From here torn names the row's own record, so the unchanged check compares against
        // whatever this row wrote.
        const Bytes& torn = c.record;
        // Writing raw bytes, instead of StoreSerialRecord, lets the record hold any damaged
        // pattern.
        model.WriteFlash(kSerialRecordAddress, torn.data(), static_cast<uint32_t>(torn.size()));
        model.With([&](sim::K5Parts& parts) { parts.identity.SetReportedSerial(c.deviceSerial); });
        context.options = c.options;
        EXPECT_EQ(0, Run(TestSerialNumber)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        if (c.el == kStatusPassed) {
            // A passing run must never leave the damaged value as the unit's serial.
            EXPECT_NE(kTornSerial, context.serialNumber) << c.name;
        }
        const Bytes record = Flash(kSerialRecordAddress, 12);
        // A rewritten record is framed again and holds the serial the context now reports. A
        // refused one stays byte for byte as written.
        if (c.rewritten) {
            EXPECT_EQ((Bytes{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0}),
                      Bytes(record.begin(), record.begin() + 8))
                << c.name;
            EXPECT_EQ(context.serialNumber, GetU32LE(&record[8])) << c.name;
        } else {
            EXPECT_EQ(torn, record) << c.name;
        }
    }
}

TEST_F(SerialNumberTest, PresetIsUsedWithoutAskingTheServer) {
    FreshUnit();
    context.record.serialPreset.presetLoaded = 1;
    context.record.serialPreset.presetSerial = 0x7FFFFFFF1AD29B93ULL;  // only the low 32 bits count
    // With the link down any request would fail, so a pass shows the preset path never asks.
    Disconnect(&context.server);
    EXPECT_EQ(0, Run(TestSerialNumber));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Reused Serial: 450010003", context.Msg);
    EXPECT_EQ(450010003u, context.serialNumber);
    // 450010003 sits little-endian at offset 8, after the marker and zero word.
    EXPECT_EQ((Bytes{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x93, 0x9B, 0xD2, 0x1A}),
              Flash(kSerialRecordAddress, 12));
    EXPECT_TRUE(qdts.model.Requests().empty());
}

TEST_F(SerialNumberTest, RangeBoundsFromPresetAndServer) {
    ConnectServer();
    struct Case {
        uint32_t serial;
        bool accepted;
    };
    // Ascending: the server never hands out a number twice.
    const Case cases[] = {
        {450010001, false}, {450010002, true}, {460010000, true}, {460010001, false}};
    // Preset and server values pass the same inclusive check from kFirstNewSerial 450010002 to
    // kLastNewSerial 460010000. 450010001 is the lowest regular serial but is never handed out,
    // and 460010001 is one past the top.
    for (const bool fromPreset : {true, false}) {
        for (const Case& c : cases) {
            FreshUnit();
            context.record.serialPreset.presetLoaded = fromPreset ? 1 : 0;
            context.record.serialPreset.presetSerial = c.serial;
            // A server range of a single number makes the server offer exactly c.serial.
            if (!fromPreset) qdts.model.SetSerialRange(c.serial, c.serial);
            EXPECT_EQ(0, Run(TestSerialNumber));
            char expected[64];
            if (c.accepted) {
                Format64(expected, "%s Serial: %u", fromPreset ? "Reused" : "New", c.serial);
                EXPECT_EQ(kStatusPassed, context.EL) << c.serial;
                EXPECT_EQ(c.serial, context.serialNumber);
            } else {
                Format64(expected, "SN System Failure: %u", c.serial);
                EXPECT_EQ(kStatusFatal, context.EL) << c.serial;
                // A refused serial ends at step 15, right after 10 and before any write. The
                // record stays erased and the context keeps the reported default.
                EXPECT_EQ("SN DB: 1 2 3 4 9 10 15", env.console);
                EXPECT_EQ(Bytes(12, 0xFF), Flash(kSerialRecordAddress, 12));
                EXPECT_EQ(450010000u, context.serialNumber);
            }
            EXPECT_STREQ(expected, context.Msg);
        }
    }
}

TEST_F(SerialNumberTest, ServerFailuresEndAsSystemFailure) {
    ConnectServer();
    sim::QdtsScript shifted;
    shifted.answer = QdtsAnswer::kRaw;
    shifted.raw = "200 0x5A1D400020010\r\n";
    sim::QdtsScript noValue;
    noValue.answer = QdtsAnswer::kRaw;
    noValue.raw = "200\r\n";
    struct Case {
        const char* name;
        sim::QdtsScript script;
        const char* msg;
    };
    sim::QdtsScript status404;
    status404.answer = QdtsAnswer::kStatus;
    status404.status = 404;
    sim::QdtsScript err;
    err.answer = QdtsAnswer::kNoNumber;
    const auto Raw = [](const char* text) {
        sim::QdtsScript script;
        script.answer = QdtsAnswer::kRaw;
        script.raw = text;
        return script;
    };
    // For bad-reply rows (code 13) the reply is appended, with characters such as TAB and ESC
    // escaped. A reply without a value comes back as serial 0 and fails the range check, so it
    // shows 0 with no reply text.
    const Case cases[] = {
        // A reply without a value reads as serial 0, which is out of range.
        {"200 without a value", noValue, "SN System Failure: 0"},
        // A failed request shows its result code.
        {"status 404", status404, "SN System Failure: 404"},
        {"no number", err, "SN System Failure: 10"},
        // A value that is not clean or is too wide shows what was received.
        {"trailing TAB", Raw("200 0x1AD29B92\t\r\n"),
         "SN System Failure: 13, bad reply \"200 0x1AD29B92\\t\""},
        {"9 digits", Raw("200 0x11AD29B92\r\n"),
         "SN System Failure: 13, bad reply \"200 0x11AD29B92\""},
        {"control character", Raw("200 0x1AD29B92\x1B[0m\r\n"),
         "SN System Failure: 13, bad reply \"200 0x1AD29B92\\x1B[0m\""},
    };
    for (const Case& c : cases) {
        FreshUnit();
        qdts.model.Script(c.script);
        EXPECT_EQ(0, Run(TestSerialNumber)) << c.name;
        EXPECT_EQ(kStatusFatal, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        EXPECT_EQ("SN DB: 1 2 3 4 9 10 15", env.console) << c.name;
        // Every row exits at step 15 before WriteSerialRecord, so the record stays erased.
        EXPECT_EQ(Bytes(12, 0xFF), Flash(kSerialRecordAddress, 12)) << c.name;
    }
}

TEST_F(SerialNumberTest, NoServerLinkReadsAsNotConnected) {
    FreshUnit();
    Disconnect(&context.server);  // the Connect test never ran
    EXPECT_EQ(0, Run(TestSerialNumber));
    EXPECT_EQ(kStatusFatal, context.EL);
    // Without a link RequestSerial's result is 3, and the message shows that code.
    EXPECT_STREQ("SN System Failure: 3", context.Msg);
}

TEST_F(SerialNumberTest, FailedFlashWrite) {
    ConnectServer();
    FreshUnit();
    sim::K5Faults faults;
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    EXPECT_EQ(0, Run(TestSerialNumber));
    EXPECT_EQ(kStatusFatal, context.EL);
    // The number in parentheses is WriteSerialRecord's result; the expected message carries
    // nothing after it.
    EXPECT_STREQ("Failed to write SN (2361)", context.Msg);
    EXPECT_EQ("SN DB: 1 2 3 4 9 10 11 12 13", env.console);
    // The context takes the new serial only at step 14, so a failed write leaves the reported
    // default.
    EXPECT_EQ(450010000u, context.serialNumber);
}

// A cell that does not program: the write is tried once more, and a second
// difference fails the test with what the flash holds; the run keeps the
// unit's old serial, so nothing reports the new one as the unit's.
TEST_F(SerialNumberTest, WrittenSerialIsReadBack) {
    struct Case {
        const char* name;
        int32_t weakAt;  // 0: every program
        int32_t el;
        const char* msg;
        uint32_t serial;
    };
    // For the dead cell both tries differ. WriteSerialRecord returns 2, and the message appends
    // the flash address with what it reads and what was written.
    const Case cases[] = {
        {"weak once", 1, kStatusPassed, "Reused Serial: 450010002", 450010002},
        {"dead cell", 0, kStatusFatal,
         "Failed to write SN (2): flash 0x3C3008 reads 0x93, not 0x92", 450010000},
    };
    // 450010002 from the preset each time: bit 0 of its low byte (0x92) is 0.
    context.record.serialPreset.presetLoaded = 1;
    context.record.serialPreset.presetSerial = 450010002;
    for (const Case& c : cases) {
        FreshUnit();
        sim::K5Faults faults;
        // The weak cell is bit 0 of the serial's low byte at offset 8. It stays 1 on the program
        // numbered weakAt (every program for 0), so a read-back finds 0x93 where 0x92 was written.
        faults.weakBit = {kSerialRecordAddress + 8, 0x01, c.weakAt};
        model.SetFaults(faults);
        EXPECT_EQ(0, Run(TestSerialNumber)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        EXPECT_EQ(c.serial, context.serialNumber) << c.name;
    }
    // Clears the failure settings so nothing after the loop meets the weak cell.
    model.SetFaults(sim::K5Faults{});
}

// Writing over an old serial erases the identity page and rewrites it: a MAC
// record in it keeps its value, its zero bytes programmed last, so that a cut
// in the rewrite leaves them erased in front of a MAC cut short.
TEST_F(SerialNumberTest, RewritingThePageProgramsTheMacZeroBytesLast) {
    // A whole record: zero bytes programmed, and a value above the default inside the maker's
    // block.
    const Bytes whole{0, 0, 0x5A, 0x1D, 0x40, 0x01, 0x23, 0x45};
    struct Case {
        const char* name;
        int32_t cutAtProgram;  // 0: no cut
        Bytes mac;
    };
    const Case cases[] = {
        {"no cut", 0, whole},
        // The first program of the page, cut after 26 bytes: the old serial
        // whole, the MAC's last two bytes still erased.
        {"cut in the rewrite", 1, {0xFF, 0xFF, 0x5A, 0x1D, 0x40, 0x01, 0xFF, 0xFF}},
    };
    // The preset 450010002 goes over a stored 450010000. Its low byte 0x92 has a bit (0x02) that
    // the held 0x90 lacks, so the write needs an erase. With the MAC record whole,
    // WriteSerialRecord erases its zero bytes first and programs them again last.
    context.record.serialPreset.presetLoaded = 1;
    context.record.serialPreset.presetSerial = 450010002;
    for (const Case& c : cases) {
        FreshUnit();
        model.With([&](sim::K5Parts& parts) {
            parts.identity.StoreSerialRecord(450010000);
            parts.identity.StoreMacRecord(0x5A1D40012345);
        });
        sim::K5Faults faults;
        faults.powerCut.programAt = c.cutAtProgram;
        faults.powerCut.page = kSerialRecordAddress;
        // The page's first program stops after 26 bytes, through offset 25. The MAC record at
        // offset 20 gets its zero-byte slots, still erased by the guard, and its first four value
        // bytes; its last two stay erased.
        faults.powerCut.bytesDone = 26;
        model.SetFaults(faults);
        // The result is not checked: a cut run is judged only by what it leaves in flash.
        Run(TestSerialNumber);
        // The cut record, FF FF 5A 1D 40 01 FF FF, classifies as torn: its zero bytes are not 0
        // and its last word is erased. Had the zero bytes been programmed 0 first, it would read
        // as whole, since 0x5A1D4001FFFF is an assignable value.
        EXPECT_EQ(c.mac, Flash(kMacRecordAddress, 8)) << c.name;
        if (c.cutAtProgram == 0) {
            EXPECT_STREQ("Reused Serial: 450010002", context.Msg);
            EXPECT_EQ(450010002u, GetU32LE(&Flash(kSerialRecordAddress, 12)[8]));
        }
    }
    model.SetFaults(sim::K5Faults{});
}

TEST_F(SerialNumberTest, RegisterReadFailureIsACommError) {
    FreshUnit();
    model.With([&](sim::K5Parts& parts) { parts.identity.StoreSerialRecord(450012345); });
    // Count the exchanges of the flash read, then fail the register read after it.
    model.ResetCounters();
    uint8_t record[32];
    ASSERT_EQ(0, FlashRead(context.handle, kIdentityKey, kSerialRecordAddress, 32, record));
    sim::K5Faults faults;
    // The failure is placed on the exchange after as many as one flash read takes. In the run that
    // is the register read, after step 2.
    faults.noReplyAt = static_cast<int32_t>(model.Counters().transactions) + 1;
    model.SetFaults(faults);
    // Only a comm failure returns 1, and the trace stops at step 3.
    EXPECT_EQ(1, Run(TestSerialNumber));
    EXPECT_EQ(kStatusFatal, context.EL);
    char expected[64];
    Format64(expected, "Comm Error: (%i)", QDM_REPLY_TIMEOUT);
    EXPECT_STREQ(expected, context.Msg);
    EXPECT_EQ("SN DB: 1 2 3", env.console);

    // No device at all: the flash read leaves zeros and the register read fails.
    QDM_Close(context.handle);
    // With a closed, zero handle the run still returns 1 and reports QDM_INVALID_HANDLE as a comm
    // error.
    context.handle = 0;
    EXPECT_EQ(1, Run(TestSerialNumber));
    Format64(expected, "Comm Error: (%i)", QDM_INVALID_HANDLE);
    EXPECT_STREQ(expected, context.Msg);
}

TEST_F(EthernetMacTest, DeviceMacOutcomes) {
    struct Case {
        const char* name;
        uint64_t mac;
        uint32_t options;
        int32_t el;
        const char* msg;
    };
    // With the flash erased the record is never damaged, so only the default rows head for
    // assignment, and both stop before the server. The other rows are judged by MacCanBeAssigned
    // alone. 0x5A1D40FFFFFF shifted right by 24 is the block 0x5A1D40, 0x5A1D41000000 gives
    // 0x5A1D41, and 0x5B sets bit 40.
    const Case cases[] = {
        {"just above the default", 0x5A1D40002001, kAssignAndReport, kStatusPassed,
         "MAC: 5A.1D.40.00.20.01"},
        {"just below the default", 0x5A1D40001FFF, kAssignAndReport, kStatusFatal,
         "MAC system failure: 5A.1D.40.00.1F.FF"},
        {"erased", 0xFFFFFFFFFFFF, kAssignAndReport, kStatusFatal,
         "MAC system failure: FF.FF.FF.FF.FF.FF"},
        {"top of the maker's block", 0x5A1D40FFFFFF, kAssignAndReport, kStatusPassed,
         "MAC: 5A.1D.40.FF.FF.FF"},
        {"just past the maker's block", 0x5A1D41000000, kAssignAndReport, kStatusFatal,
         "MAC system failure: 5A.1D.41.00.00.00"},
        {"multicast", 0x5B1D40002001, kAssignAndReport, kStatusFatal,
         "MAC system failure: 5B.1D.40.00.20.01"},
        // A server value read 4 bits shifted (its line end taken as a digit).
        {"shifted by one digit", 0xA1D400020010, kAssignAndReport, kStatusFatal,
         "MAC system failure: A1.D4.00.02.00.10"},
        {"default without assignment", 0x5A1D40002000, kOptionTestServer, kStatusWarning,
         "Default MAC: 5A.1D.40.00.20.00"},
        {"default, not reporting", 0x5A1D40002000, kOptionAssignMac, kStatusFatal,
         "Must Report to Update MAC"},
    };
    for (const Case& c : cases) {
        FreshUnit();
        model.With([&](sim::K5Parts& parts) { parts.identity.SetReportedMac(c.mac); });
        context.options = c.options;
        EXPECT_EQ(0, Run(TestEthernetMAC)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        // No row writes the record: the default rows stop before a request, and the rest only
        // report.
        EXPECT_EQ(Bytes(8, 0xFF), Flash(kMacRecordAddress, 8)) << c.name;
    }
    EXPECT_TRUE(qdts.model.Requests().empty());
}

// A MAC write cut short leaves the record's first bytes programmed and its
// last ones erased; the unit takes up what it holds.
TEST_F(EthernetMacTest, MacRecordCutShortIsReplaced) {
    struct Case {
        const char* name;
        Bytes record;
        uint64_t deviceMac;
        uint32_t options;
        int32_t el;
        const char* msg;
        bool rewritten;
    };
    // "cut after four bytes" has zero bytes 0 and an erased last byte, and 0x5A1DFFFFFFFF lies
    // outside the block, so it is torn. The unit reports that same value, so the record counts as
    // damaged. "cut after two bytes" reads 0xFFFFFFFFFFFF the same way.
    const Case cases[] = {
        {"cut after four bytes",
         {0, 0, 0x5A, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF},
         0x5A1DFFFFFFFF,
         kAssignAndReport,
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.20.01, damaged record replaced",
         true},
        {"cut after two bytes",
         {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFFFFFFFFFF,
         kAssignAndReport,
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.20.02, damaged record replaced",
         true},
        {"a station that may not assign",
         {0, 0, 0x5A, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF},
         0x5A1DFFFFFFFF,
         kOptionTestServer,
         kStatusFatal,
         "Damaged MAC record: 5A.1D.FF.FF.FF.FF",
         false},
        // The station programs the zero bytes last: without them the value
        // was cut short, here after its fourth byte.
        {"zero bytes not yet programmed",
         {0xFF, 0xFF, 0x5A, 0x1D, 0x40, 0x00, 0xFF, 0xFF},
         0x5A1D4000FFFF,
         kAssignAndReport,
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.20.03, damaged record replaced",
         true},
        {"zero bytes not yet programmed, a station that may not assign",
         {0xFF, 0xFF, 0x5A, 0x1D, 0x40, 0x00, 0xFF, 0xFF},
         0x5A1D4000FFFF,
         kOptionTestServer,
         kStatusFatal,
         "Damaged MAC record: 5A.1D.40.00.FF.FF",
         false},
        // An erase cut short: the record's first bytes erased, the old value's last ones left.
        {"an erase cut short",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x01, 0x23, 0x45},
         0xFFFF40012345,
         kAssignAndReport,
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.20.04, damaged record replaced",
         true},
        {"a whole record outside the block",
         {0, 0, 0x5A, 0x1D, 0x41, 0x00, 0x00, 0x00},
         0x5A1D41000000,
         kAssignAndReport,
         kStatusFatal,
         "MAC system failure: 5A.1D.41.00.00.00",
         false},
        {"the unit reports another MAC",
         {0, 0, 0x5A, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF},
         0x5A1D41000000,
         kAssignAndReport,
         kStatusFatal,
         "MAC system failure: 5A.1D.41.00.00.00",
         false},
    };
    // The server hands 5A.1D.40.00.20.01 through .20.04 to the four rewritten rows in order;
    // refused rows never ask.
    ConnectServer();
    // The outside-the-block row has zero bytes 0 and a last byte 0x00, so it is whole and fails
    // only MacCanBeAssigned. In "another MAC" the record is torn, but the unit reports neither its
    // value nor the default, so it is not counted as damaged.
    for (const Case& c : cases) {
        FreshUnit();
        model.WriteFlash(kMacRecordAddress, c.record.data(),
                         static_cast<uint32_t>(c.record.size()));
        model.With([&](sim::K5Parts& parts) { parts.identity.SetReportedMac(c.deviceMac); });
        context.options = c.options;
        EXPECT_EQ(0, Run(TestEthernetMAC)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        const Bytes record = Flash(kMacRecordAddress, 8);
        // A replacement starts with the zero bytes and the maker's block and ends programmed. A
        // refusal leaves the record as written.
        if (c.rewritten) {
            EXPECT_EQ((Bytes{0, 0, 0x5A, 0x1D, 0x40}), Bytes(record.begin(), record.begin() + 5))
                << c.name;
            EXPECT_NE(0xFF, record[7]) << c.name;
        } else {
            EXPECT_EQ(c.record, record) << c.name;
        }
    }
}

// An erase cut short that took only the zero bytes leaves the value whole:
// the unit keeps its MAC and the record is completed where the station may
// write identities.
TEST_F(EthernetMacTest, RecordMissingOnlyItsZeroBytesKeepsItsValue) {
    // FF FF is not 0, and 0x5A1D40012345 is assignable with an unerased last word (0x2345), so
    // ClassifyMacRecord returns the zero-bytes-torn state.
    const Bytes record{0xFF, 0xFF, 0x5A, 0x1D, 0x40, 0x01, 0x23, 0x45};
    struct Case {
        uint32_t options;
        const char* msg;
        Bytes after;
    };
    // Only a station with the assign and report options completes the record, writing the value
    // the unit reports. With the report option alone the MAC passes and the record is left as
    // found.
    const Case cases[] = {
        {kAssignAndReport,
         "MAC: 5A.1D.40.01.23.45, damaged record mended",
         {0, 0, 0x5A, 0x1D, 0x40, 0x01, 0x23, 0x45}},
        {kOptionTestServer, "MAC: 5A.1D.40.01.23.45", record},
    };
    for (const Case& c : cases) {
        FreshUnit();
        model.WriteFlash(kMacRecordAddress, record.data(), 8);
        model.With([&](sim::K5Parts& parts) { parts.identity.SetReportedMac(0x5A1D40012345); });
        context.options = c.options;
        EXPECT_EQ(0, Run(TestEthernetMAC)) << c.msg;
        EXPECT_EQ(kStatusPassed, context.EL) << c.msg;
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.after, Flash(kMacRecordAddress, 8)) << c.msg;
    }
}

TEST_F(EthernetMacTest, NewMacFromServerIsWrittenAndTakenUpAfterRestart) {
    ConnectServer();
    FreshUnit();
    // The server's first MAC is one above the default, 5A.1D.40.00.20.01.
    EXPECT_EQ(0, Run(TestEthernetMAC));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("MAC Written: 5A.1D.40.00.20.01", context.Msg);
    EXPECT_EQ("mac\r\n", qdts.model.Requests().back());
    // Two zero bytes, then the MAC most significant first; the serial part untouched.
    EXPECT_EQ((Bytes{0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x01}), Flash(kMacRecordAddress, 8));
    // The 20 bytes before the MAC record, including the serial record, stay erased.
    EXPECT_EQ(Bytes(20, 0xFF), Flash(kSerialRecordAddress, 20));
    model.Restart(0);
    EXPECT_EQ(0, Run(TestEthernetMAC));
    // After the restart the unit reports the written value, which is assignable, so the run only
    // reports it.
    EXPECT_STREQ("MAC: 5A.1D.40.00.20.01", context.Msg);
}

TEST_F(EthernetMacTest, NewMacSources) {
    ConnectServer();
    sim::QdtsScript wide;
    wide.answer = QdtsAnswer::kRaw;
    wide.raw = "200 0xABCD5A1D40002345\r\n";
    sim::QdtsScript shifted;
    shifted.answer = QdtsAnswer::kRaw;
    shifted.raw = "200 0x5A1D400020010\r\n";
    sim::QdtsScript tab;
    tab.answer = QdtsAnswer::kRaw;
    tab.raw = "200 0x5A1D40002345\t\r\n";
    sim::QdtsScript noValue;
    noValue.answer = QdtsAnswer::kRaw;
    noValue.raw = "200\r\n";
    sim::QdtsScript status404;
    status404.answer = QdtsAnswer::kStatus;
    status404.status = 404;
    struct Case {
        const char* name;
        bool preset;
        uint64_t presetMac;
        sim::QdtsScript script;
        int32_t el;
        const char* msg;
        Bytes record;  // empty: nothing written
    };
    // A preset is masked to 48 bits before the check, so 0xFFFF5A1D40002347 is written as
    // 5A.1D.40.00.23.47. Server values that are too wide, end in a TAB or carry an extra digit are
    // refused by the request, and the message shows the reply.
    const Case cases[] = {
        {"preset",
         true,
         0x5A1D40002346,
         {},
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.23.46",
         {0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x23, 0x46}},
        {"preset wider than 48 bits",
         true,
         0xFFFF5A1D40002347,
         {},
         kStatusPassed,
         "MAC Written: 5A.1D.40.00.23.47",
         {0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x23, 0x47}},
        // A server value is never cut down to 48 bits: it is refused whole.
        {"server value wider than 48 bits",
         false,
         0,
         wide,
         kStatusFatal,
         "Failed to get MAC from QDTS, bad reply \"200 0xABCD5A1D40002345\"",
         {}},
        {"server value with a trailing TAB",
         false,
         0,
         tab,
         kStatusFatal,
         "Failed to get MAC from QDTS, bad reply \"200 0x5A1D40002345\\t\"",
         {}},
        {"server refuses", false, 0, status404, kStatusFatal, "Failed to get MAC from QDTS", {}},
        // A value that is no assignable MAC is not written into the unit.
        {"server gives 200 without a value",
         false,
         0,
         noValue,
         kStatusFatal,
         "MAC system failure: 00.00.00.00.00.00",
         {}},
        {"preset equal to the default",
         true,
         0x5A1D40002000,
         {},
         kStatusFatal,
         "MAC system failure: 5A.1D.40.00.20.00",
         {}},
        {"preset erased",
         true,
         0xFFFFFFFFFFFF,
         {},
         kStatusFatal,
         "MAC system failure: FF.FF.FF.FF.FF.FF",
         {}},
        {"preset at the top of the block",
         true,
         0x5A1D40FFFFFF,
         {},
         kStatusPassed,
         "MAC Written: 5A.1D.40.FF.FF.FF",
         {0, 0, 0x5A, 0x1D, 0x40, 0xFF, 0xFF, 0xFF}},
        {"preset outside the maker's block",
         true,
         0x001122334455,
         {},
         kStatusFatal,
         "MAC system failure: 00.11.22.33.44.55",
         {}},
        {"preset multicast",
         true,
         0x5B1D40002001,
         {},
         kStatusFatal,
         "MAC system failure: 5B.1D.40.00.20.01",
         {}},
        {"server value shifted by one digit",
         false,
         0,
         shifted,
         kStatusFatal,
         "Failed to get MAC from QDTS, bad reply \"200 0x5A1D400020010\"",
         {}},
    };
    for (const Case& c : cases) {
        FreshUnit();
        context.record.serialPreset.presetLoaded = c.preset ? 1 : 0;
        context.record.serialPreset.presetMAC = c.presetMac;
        const size_t before = qdts.model.Requests().size();
        if (!c.preset) qdts.model.Script(c.script);
        EXPECT_EQ(0, Run(TestEthernetMAC)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        // An empty expected record means the MAC record must still be erased, since refused values
        // are never written.
        EXPECT_EQ(c.record.empty() ? Bytes(8, 0xFF) : c.record, Flash(kMacRecordAddress, 8))
            << c.name;
        // A preset row sends no request, and every server row sends exactly one.
        EXPECT_EQ(before + (c.preset ? 0 : 1), qdts.model.Requests().size()) << c.name;
    }
}

TEST_F(EthernetMacTest, FailuresOfServerLinkWriteAndRead) {
    // The Connect test never ran.
    FreshUnit();
    Disconnect(&context.server);
    // Without a link the request fails, and with no reply text the message is the bare failure.
    EXPECT_EQ(0, Run(TestEthernetMAC));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Failed to get MAC from QDTS", context.Msg);

    ConnectServer();
    sim::K5Faults faults;
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    // The server still hands out 5A.1D.40.00.20.01, but every flash write fails, so the message
    // names the value that was not written.
    EXPECT_EQ(0, Run(TestEthernetMAC));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Write Failed: 5A.1D.40.00.20.01", context.Msg);

    faults = sim::K5Faults{};
    faults.noReplyAt = 1;
    model.SetFaults(faults);
    // Only a failed register read returns 1 here; a failed flash read returns 0. So the no-reply
    // fault on the first exchange hit the frame read.
    EXPECT_EQ(1, Run(TestEthernetMAC));
    EXPECT_EQ(kStatusFatal, context.EL);
    char expected[64];
    Format64(expected, "Comm Error: (%i)", QDM_REPLY_TIMEOUT);
    EXPECT_STREQ(expected, context.Msg);
}

}  // namespace
}  // namespace qdt
