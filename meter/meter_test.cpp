// The meter driver against the simulated meter (in-process, behind the fake
// serial port) with the fake clock.
#include "meter/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "platform/fake_platform.h"
#include "platform/fake_serial.h"
#include "sim/meter_model.h"

namespace qdt {
namespace {

// The exact bytes Open writes to the port, in order, each command ended by "\n"; the wire test
// compares a scripted peer's received text with it.
constexpr const char* kIdentifySequence = "SYST:LOC\nSYST:REM\n*RST\n*CLS\n*IDN?\nCAL:STR?\n";

// Field order matters: env and serial exist before platform is built from them, and meter is
// declared last, so it is built after the platform and destroyed first, letting go of COM1 while
// the fake port system still exists.
class MeterTest : public ::testing::Test {
  protected:
    // Every fixture test's meter finds the simulated model behind "COM1"; tests that need other
    // behaviour build their own clock, model or port system.
    void SetUp() override { serial.Attach("COM1", &model); }

    // Opens, configures range 0 and sets n samples per read.
    void OpenWithSamples(int32_t n) {
        // An ASSERT in a void helper returns only from the helper; the calling test goes on, but
        // the failure is already recorded.
        ASSERT_EQ(0, meter.Open());
        // Range 0 is configured first because SetNumSamples on a meter that is open but not
        // configured ends the program (see SetNumSamplesBeforeConfigEndsTheProgram).
        meter.Config(0);
        meter.SetNumSamples(n);
    }

    // Polls once a (fake) second until done or the limit; returns the seconds polled.
    int PollSeconds(double* readings, int32_t* done, int32_t* result, int limit) {
        // One poll happens before any time passes, so a read that is already answered returns 0
        // seconds. The limit counts clock advances, so with a limit of 20 the fake clock has moved
        // exactly 20 s when the loop gives up.
        int seconds = 0;
        *result = meter.PollRead(readings, done);
        while (*done == 0 && seconds < limit) {
            env.Advance(1000);
            ++seconds;
            *result = meter.PollRead(readings, done);
        }
        return seconds;
    }

    FakeEnv env;
    FakeSerialSystem serial;
    Platform platform = PlatformWith(&env, nullptr, &serial);
    sim::MeterModel model{&env};
    Meter meter{&platform};
};

TEST_F(MeterTest, OpenIdentifiesWithTheSequenceAndPauses) {
    EXPECT_EQ(0, meter.Open());
    EXPECT_STREQ("QDSIM,HP34401A,0,1-1-1\n", meter.idReply);
    EXPECT_STREQ("\"QDSIM CAL 0001\"\n", meter.calString);
    EXPECT_EQ(2600, env.totalSleptMs);  // one attempt
    EXPECT_EQ(1, meter.samplesPerRead);
    EXPECT_FALSE(meter.configured);
    sim::MeterState state = model.State();
    // The model records each command without its "\n": the same six as kIdentifySequence, in that
    // order.
    EXPECT_EQ(
        (std::vector<std::string>{"SYST:LOC", "SYST:REM", "*RST", "*CLS", "*IDN?", "CAL:STR?"}),
        state.commands);
    EXPECT_TRUE(state.remote);
    EXPECT_EQ(0, state.errors);
    FakeSerialSystem::Endpoint port = serial.State("COM1");
    EXPECT_TRUE(port.held);
    EXPECT_TRUE(port.immediateReads);
    ASSERT_TRUE(port.lineSet);
    EXPECT_EQ(9600, port.line.baudRate);
    EXPECT_EQ(8, port.line.dataBits);
    EXPECT_EQ(2, port.line.stopBits);
    EXPECT_FALSE(port.line.parity);
    EXPECT_TRUE(port.line.hardwareHandshake);
}

TEST_F(MeterTest, OpenTwiceSendsNothingTheSecondTime) {
    ASSERT_EQ(0, meter.Open());
    // Counts are taken after the first Open, so any command or sleep added by the second Open
    // would show as a difference.
    const size_t commands = model.State().commands.size();
    const int64_t slept = env.totalSleptMs;
    EXPECT_EQ(0, meter.Open());
    EXPECT_EQ(commands, model.State().commands.size());
    EXPECT_EQ(slept, env.totalSleptMs);
    // One open of the fake port means the second Open returned without touching the port at all.
    EXPECT_EQ(1, serial.State("COM1").opens);
}

TEST_F(MeterTest, IdentificationNeedsTenCharactersWithinThreeAttempts) {
    struct Case {
        const char* what;
        bool silent;
        const char* shortId;  // answered instead of the identification
        int32_t result;
        int32_t queries;
        int64_t sleptMs;
        const char* console;  // the reason, before the test's "HP34401A not found"
    };
    // A failing case costs three attempts of 2600 ms each, 3 × 2600 = 7800 ms. The 10-character
    // reply is accepted on the first attempt. Eight and nine characters fail, so ten is the least
    // that counts.
    const Case cases[] = {
        {"silent", true, "", kMeterNotIdentified, 3, 7800,
         "ERROR: No reply from the meter to *IDN?\r\n"},
        {"8 characters", false, "HP34401", kMeterNotIdentified, 3, 7800,
         "ERROR: Meter identification too short: HP34401\r\n"},
        {"9 characters", false, "HP34401A", kMeterNotIdentified, 3, 7800,
         "ERROR: Meter identification too short: HP34401A\r\n"},
        {"10 characters", false, "HP34401A0", 0, 1, 2600, ""},
    };
    for (const Case& c : cases) {
        // Each case builds its own clock, model and port system, so sleeps, identification queries
        // and console text all start from zero.
        FakeEnv caseEnv;
        sim::MeterModel caseModel{&caseEnv};
        sim::MeterFaults faults;
        faults.silentIdentification = c.silent;
        faults.shortIdentification = c.shortId;
        caseModel.SetFaults(faults);
        FakeSerialSystem caseSerial;
        caseSerial.Attach("COM1", &caseModel);
        const Platform casePlatform = PlatformWith(&caseEnv, nullptr, &caseSerial);
        Meter m(&casePlatform);
        EXPECT_EQ(c.result, m.Open()) << c.what;
        EXPECT_EQ(c.queries, caseModel.State().identifications) << c.what;
        EXPECT_EQ(c.sleptMs, caseEnv.totalSleptMs) << c.what;
        EXPECT_EQ(c.console, caseEnv.console) << c.what;
        // The port stays open either way; a second Open repeats the verdict
        // without sending or printing anything.
        EXPECT_TRUE(m.IsOpen()) << c.what;
        // The command count is taken before the second Open to show it sends nothing; the console
        // check after it shows it prints nothing more.
        const size_t commands = caseModel.State().commands.size();
        EXPECT_EQ(c.result, m.Open()) << c.what;
        EXPECT_EQ(commands, caseModel.State().commands.size()) << c.what;
        EXPECT_EQ(c.console, caseEnv.console) << c.what;
    }
}

TEST_F(MeterTest, PortFailuresLeaveTheMeterClosedAndPrintWhy) {
    struct Case {
        const char* what;
        FakeSerialFaults faults;
        const char* console;
    };
    // Each fault set fails one step of Open: opening the port, setting reads to return at once, or
    // setting the line parameters.
    FakeSerialFaults open;
    open.openError = ENOENT;
    FakeSerialFaults timeouts;
    timeouts.immediateReadsError = EIO;
    FakeSerialFaults line;
    line.lineError = EINVAL;
    const Case cases[] = {
        {"open", open, "ERROR: Could not open COM1 (char *), 2\r\n"},
        {"time-outs", timeouts, "ERROR: Could not set com port time-outs"},
        {"line", line, "ERROR: Could not set com port parameters"},
    };
    for (const Case& c : cases) {
        // The fixture's env and serial are shared by all cases, so the console is cleared and the
        // faults replaced each time.
        env.console.clear();
        serial.faults = c.faults;
        // An unchanged identification count shows that no *IDN? is sent when a port step fails.
        const int32_t queries = model.State().identifications;
        Meter m(&platform);
        EXPECT_EQ(kMeterPortFailed, m.Open()) << c.what;
        EXPECT_EQ(c.console, env.console) << c.what;
        EXPECT_FALSE(m.IsOpen()) << c.what;
        EXPECT_FALSE(serial.State("COM1").held) << c.what;
        EXPECT_EQ(queries, model.State().identifications) << c.what;
        // Once the port works, the same meter opens.
        serial.faults = FakeSerialFaults{};
        EXPECT_EQ(0, m.Open()) << c.what;
        // Close before the next case, whose new Meter would otherwise find COM1 held.
        m.Close();
    }
}

TEST_F(MeterTest, PortIsNotShared) {
    ASSERT_EQ(0, meter.Open());
    Meter second(&platform);
    // While one Meter holds COM1, a second one on the same platform gets kMeterPortFailed and the
    // port's open error in the console.
    EXPECT_EQ(kMeterPortFailed, second.Open());
    EXPECT_EQ("ERROR: Could not open COM1 (char *), 16\r\n", env.console);
    meter.Close();
    EXPECT_EQ(0, second.Open());
    second.Close();
    {
        // A meter left open by a test that ended early lets go of the port.
        Meter abandoned(&platform);
        // abandoned goes out of scope still open; its destructor must release COM1, which the held
        // check and the fixture meter reopening confirm.
        ASSERT_EQ(0, abandoned.Open());
    }
    EXPECT_FALSE(serial.State("COM1").held);
    EXPECT_EQ(0, meter.Open());
}

TEST_F(MeterTest, WireTextOfConfigAndSampleCount) {
    // The scripted peer stands in for the meter: toSend is its answer text and received collects
    // every byte the driver writes, so the wire text can be compared byte for byte.
    ScriptedSerialPeer peer;
    peer.toSend = "SCRIPTED METER ID\n";
    FakeSerialSystem scripted;
    scripted.Attach("COM1", &peer);
    const Platform scriptedPlatform = PlatformWith(&env, nullptr, &scripted);
    Meter m(&scriptedPlatform);
    ASSERT_EQ(0, m.Open());
    EXPECT_EQ(kIdentifySequence, peer.received);
    struct Case {
        int32_t range;
        const char* wire;
    };
    // Ranges 0 to 2 step the range and the resolution down tenfold each time; range 3 repeats
    // range 2's text; 4 and -1 send nothing and leave configured false.
    const Case cases[] = {
        {0,
         ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
         ":INP:IMP:AUTO OFF;\n"},
        {1,
         ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
         ":INP:IMP:AUTO OFF;\n"},
        {2,
         ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
         ":INP:IMP:AUTO OFF;\n"},
        {3,
         ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
         ":INP:IMP:AUTO OFF;\n"},
        {4, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        peer.received.clear();
        // configured is reset before each call, so the check below sees only what this Config
        // sets.
        m.configured = false;
        m.Config(c.range);
        EXPECT_EQ(c.wire, peer.received) << c.range;
        EXPECT_EQ(c.wire[0] != '\0', m.configured) << c.range;
    }
    // The loop ended on range -1, which left configured false, so a valid range is set again
    // before SetNumSamples, which needs it.
    m.Config(0);
    peer.received.clear();
    m.SetNumSamples(8);
    EXPECT_EQ("Trig:Count 8\n", peer.received);
    peer.received.clear();
    m.StartRead();
    EXPECT_EQ("READ?\n", peer.received);
    peer.received.clear();
    // Close returns the meter to local with "SYST:LOC"; a second Close and a Config on the closed
    // meter write nothing.
    m.Close();
    EXPECT_EQ("SYST:LOC\n", peer.received);
    EXPECT_FALSE(m.IsOpen());
    peer.received.clear();
    m.Close();
    m.Config(0);
    EXPECT_EQ("", peer.received);
}

TEST_F(MeterTest, SetNumSamplesAboveTheLimitUses64) {
    // 64 readings at 100 cycles of 50 Hz would take longer than the read time-out.
    sim::MeterSettings settings;
    // At 1000 Hz a 100-cycle reading lasts 0.1 s, so 64 of them take 6.4 s; at 50 Hz they would
    // take 64 × 2 s = 128 s.
    settings.lineFrequencyHz = 1000.0;
    model.SetSettings(settings);
    // 65 is one over the limit: it is cut to 64 with a console message, and 64 is also the trigger
    // count the meter receives.
    OpenWithSamples(65);
    EXPECT_EQ("From SetNumSamples: Meter class only built to handle 64 samples at a time.\r\n",
              env.console);
    EXPECT_EQ(64, meter.samplesPerRead);
    EXPECT_EQ("Trig:Count 64", model.State().commands.back());
    EXPECT_EQ(64, model.State().triggerCount);
    // And 64 readings arrive whole.
    model.SetLevel(-2.5);
    std::vector<double> readings(64, 0.0);
    EXPECT_EQ(0, ReadMeter(&meter, readings.data()));
    for (double r : readings) EXPECT_DOUBLE_EQ(-2.5, r);
}

TEST_F(MeterTest, SetNumSamplesOnAClosedPortDoesNothing) {
    meter.SetNumSamples(4);  // not configured either: no exit
    EXPECT_EQ(1, meter.samplesPerRead);
    EXPECT_EQ("", env.console);
    EXPECT_TRUE(model.State().commands.empty());
}

TEST_F(MeterTest, SetNumSamplesBeforeConfigEndsTheProgram) {
    ASSERT_EQ(0, meter.Open());
    // EXPECT_EXIT runs the call in a child process and accepts exit code 1 with any output.
    EXPECT_EXIT(meter.SetNumSamples(4), ::testing::ExitedWithCode(1), "");
}

TEST_F(MeterTest, ReadingsArriveAfterTheIntegrationTime) {
    OpenWithSamples(4);
    model.SetLevel(1.25);
    double readings[4] = {};
    meter.StartRead();
    int32_t done = 0;
    // 4 readings at 100 power-line cycles of 50 Hz: 8 s.
    int32_t result = -1;
    // The limit of 30 leaves room beyond the expected 8, so a slower read shows as a wrong count
    // rather than a loop that was cut off.
    const int seconds = PollSeconds(readings, &done, &result, 30);
    EXPECT_EQ(8, seconds);
    EXPECT_EQ(1, done);
    EXPECT_EQ(0, result);
    for (double r : readings) EXPECT_DOUBLE_EQ(1.25, r);
}

TEST_F(MeterTest, ReplyIsTakenByFixedWidthOnceWhole) {
    struct Case {
        const char* what;
        const char* terminator;
        char separator;
    };
    // Four 15-character readings and three separators make 63 bytes: 64 with "\n", 65 with "\r\n".
    // The third case separates the readings with line ends.
    const Case cases[] = {
        {"64 bytes", "\n", ','},
        {"65 bytes", "\r\n", ','},
        {"line ends as separators", "\n", '\n'},
    };
    for (const Case& c : cases) {
        sim::MeterSettings settings;
        settings.terminator = c.terminator;
        settings.separator = c.separator;
        model.SetSettings(settings);
        // The meter opens in the first case only and stays open, so later cases change the model's
        // settings under an open meter.
        if (!meter.IsOpen()) OpenWithSamples(4);
        int k = 0;
        // The source is called once per reading and gives 0.5, 1.0, 1.5 and 2.0 in turn, which
        // also checks that the fields land in order.
        model.SetLevelSource([&k] { return 0.5 * ++k; });
        double readings[5] = {0, 0, 0, 0, 77.0};
        EXPECT_EQ(0, ReadMeter(&meter, readings)) << c.what;
        EXPECT_DOUBLE_EQ(0.5, readings[0]) << c.what;
        EXPECT_DOUBLE_EQ(1.0, readings[1]) << c.what;
        EXPECT_DOUBLE_EQ(1.5, readings[2]) << c.what;
        EXPECT_DOUBLE_EQ(2.0, readings[3]) << c.what;
        EXPECT_EQ(77.0, readings[4]) << c.what;  // nothing past samplesPerRead
    }
}

TEST_F(MeterTest, SixtyThreeBytesAreNotAReply) {
    OpenWithSamples(4);
    sim::MeterFaults faults;
    faults.holdBackReadBytes = 1;  // 63 of 64 bytes arrive
    model.SetFaults(faults);
    model.SetLevel(3.0);
    double readings[4] = {9, 9, 9, 9};
    meter.StartRead();
    int32_t done = 0;
    int32_t result = -1;
    // 15 s is well past the 8 s a 4-sample read takes, yet the incomplete reply keeps done at 0
    // and result at 0 and leaves the readings untouched.
    PollSeconds(readings, &done, &result, 15);
    EXPECT_EQ(0, done);
    EXPECT_EQ(0, result);
    EXPECT_EQ(9.0, readings[0]);
    // Releasing the held byte completes the 64-byte reply, and the next poll finishes with no more
    // time passing.
    model.ReleaseHeld();
    EXPECT_EQ(0, meter.PollRead(readings, &done));
    EXPECT_EQ(1, done);
    for (double r : readings) EXPECT_DOUBLE_EQ(3.0, r);
}

TEST_F(MeterTest, ReadTimeOutMarksTheReadingsAsNone) {
    struct Case {
        const char* what;
        sim::MeterFaults faults;
    };
    sim::MeterFaults silent;
    // The two faults give either no reply to the first read or a reply one byte short.
    silent.silentReadAt = 1;
    sim::MeterFaults partial;
    partial.holdBackReadBytes = 1;
    const Case cases[] = {{"no answer", silent}, {"63 bytes", partial}};
    for (const Case& c : cases) {
        if (!meter.IsOpen()) OpenWithSamples(4);
        model.SetFaults(c.faults);
        double readings[4] = {1.0, 1.0, 1.0, 1.0};  // a previous read's values
        meter.StartRead();
        int32_t done = 0;
        int32_t result = -1;
        // Done once more than 20 s have passed, not at 20 s.
        EXPECT_EQ(20, PollSeconds(readings, &done, &result, 20)) << c.what;
        EXPECT_EQ(0, done) << c.what;
        // One more millisecond passes the 20 s limit; the poll then reports kMeterReadTimeout and
        // overwrites all four old values with NaN.
        env.Advance(1);
        EXPECT_EQ(kMeterReadTimeout, meter.PollRead(readings, &done)) << c.what;
        EXPECT_EQ(1, done) << c.what;
        for (double r : readings) EXPECT_TRUE(std::isnan(r)) << c.what;
        // With the faults cleared and the held byte released, the partial case's late byte is
        // waiting in the input when the next read starts.
        model.SetFaults(sim::MeterFaults{});
        model.ReleaseHeld();
    }
    // The next read is clean: the late bytes are flushed by StartRead.
    model.SetLevel(0.25);
    double readings[4] = {};
    EXPECT_EQ(0, ReadMeter(&meter, readings));
    for (double r : readings) EXPECT_DOUBLE_EQ(0.25, r);
}

TEST_F(MeterTest, ReadMeterEndsOnASilentMeter) {
    OpenWithSamples(2);
    sim::MeterFaults faults;
    faults.silentReads = true;
    model.SetFaults(faults);
    double readings[2] = {4.0, 4.0};
    const int64_t start = env.NowNanos();
    EXPECT_EQ(kMeterReadTimeout, ReadMeter(&meter, readings));
    // ReadMeter waits in fake time until it gives up: more than 20 s and less than 20.1 s must
    // pass.
    EXPECT_GT(env.NowNanos() - start, 20000000000LL);
    EXPECT_LT(env.NowNanos() - start, 20100000000LL);
    EXPECT_TRUE(std::isnan(readings[0]));
    EXPECT_TRUE(std::isnan(readings[1]));
}

TEST(MeterReplyTest, OnlyWholeReadingsInTheMetersFormatAreNumbers) {
    constexpr int32_t kBad = kMeterBadReply;
    struct Case {
        const char* what;
        std::string reply;
        int32_t count;
        int32_t result;
        bool overload;
        std::vector<double> values;  // for a good reply
    };
    // In these cases a good field is 15 characters: a sign, a mantissa, "E" and a signed exponent,
    // padded with blanks at either end if short. ±9.9E+37 marks overload, but a junk field in the
    // same reply leaves overload false.
    const Case cases[] = {
        {"one reading", "+1.25000000E+00\n", 1, 0, false, {1.25}},
        {"CR LF ending", "-2.50000000E-01\r\n", 1, 0, false, {-0.25}},
        {"three readings",
         "+1.00000000E+00,-2.00000000E-03,+0.00000000E+00\n",
         3,
         0,
         false,
         {1.0, -0.002, 0.0}},
        {"line ends between readings",
         "+1.00000000E+00\n+2.00000000E+00\n",
         2,
         0,
         false,
         {1.0, 2.0}},
        {"padded in front", "    +1.5000E+00\n", 1, 0, false, {1.5}},
        {"padded behind", "+1.5000E+00    \n", 1, 0, false, {1.5}},
        {"NAN text", "+NAN           \n", 1, kBad, false, {}},
        {"nan unsigned", "nan            \n", 1, kBad, false, {}},
        {"INF text", "-INF           \n", 1, kBad, false, {}},
        {"INFINITY text", "+INFINITY      \n", 1, kBad, false, {}},
        {"exponent beyond a double", "+1.0000000E+999\n", 1, kBad, false, {}},
        {"overload", "+9.90000000E+37\n", 1, kBad, true, {}},
        {"negative overload among good", "+1.00000000E+00,-9.90000000E+37\n", 2, kBad, true, {}},
        {"overload and junk", "+9.90000000E+37,+1.00000JUNK+00\n", 2, kBad, false, {}},
        {"junk in the mantissa", "+8.00JUNKJUNKJU\n", 1, kBad, false, {}},
        {"junk in the exponent", "+1.00000000E+0X\n", 1, kBad, false, {}},
        {"exponent without digits", "+1.000000000E+ \n", 1, kBad, false, {}},
        {"no exponent", "+1.00000000    \n", 1, kBad, false, {}},
        {"no sign", "1.000000000E+00\n", 1, kBad, false, {}},
        {"hexadecimal", "+0x1.00000p+000\n", 1, kBad, false, {}},
        {"blank inside", "+1.0000 000E+00\n", 1, kBad, false, {}},
        {"NUL inside",
         std::string("+1.00\0"
                     "00000E+00\n",
                     16),
         1,
         kBad,
         false,
         {}},
        {"empty field", "               \n", 1, kBad, false, {}},
        {"empty second field", "+1.00000000E+00,               \n", 2, kBad, false, {}},
        {"short field", "+1.0E+00,+2.00000000E+00\n", 2, kBad, false, {}},
        {"reply cut short", "+1.00000000E+00", 1, kBad, false, {}},
        {"junk separator", "+1.00000000E+00;+2.00000000E+00\n", 2, kBad, false, {}},
        {"an extra reading after a comma", "+1.00000000E+00,+2.00000000E+00\n", 1, kBad, false, {}},
        {"an extra reading after a line end", "+1.00000000E+00\n+", 1, kBad, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double readings[4] = {7.0, 7.0, 7.0, 7.0};
        // overload starts as the opposite of the expected value, so the check below proves the
        // parser wrote it.
        bool overload = !c.overload;
        // The length comes from the string's size, so the NUL case passes all 16 bytes, including
        // the NUL inside.
        const int32_t length = static_cast<int32_t>(c.reply.size());
        EXPECT_EQ(c.result, ParseMeterReply(c.reply.data(), length, c.count, readings, &overload));
        EXPECT_EQ(c.overload, overload);
        for (int32_t k = 0; k < c.count; ++k) {
            if (c.result == 0) {
                EXPECT_DOUBLE_EQ(c.values[static_cast<size_t>(k)], readings[k]) << k;
            } else {
                EXPECT_TRUE(std::isnan(readings[k])) << k;  // never a number
            }
        }
        // readings has four slots and no count goes above 3, so readings[c.count] is always an
        // untouched slot.
        EXPECT_EQ(7.0, readings[c.count]);  // nothing beyond the count
    }
}

TEST_F(MeterTest, RefusedRepliesReadAsNoReadings) {
    OpenWithSamples(2);
    struct Case {
        const char* what;
        sim::MeterFaults faults;
        const char* injected;  // answered instead of the meter (nullptr: the meter answers)
        bool overload;
    };
    // The cases are filled one field at a time; their fault sets start at their defaults, so each
    // case sets only its own fault.
    Case cases[3];
    cases[0].what = "overload";
    cases[0].faults.overloadReadAt = 1;
    cases[0].injected = nullptr;
    cases[0].overload = true;
    cases[1].what = "NaN";
    cases[1].faults.nanReadAt = 1;
    cases[1].injected = nullptr;
    cases[1].overload = false;
    cases[2].what = "junk inside a field";
    // With the meter silent, the test supplies the whole reply: one good field and then a
    // malformed one.
    cases[2].faults.silentReads = true;
    cases[2].injected = "+1.00000000E+00,+8.00JUNKJUNKJU\n";
    cases[2].overload = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.SetFaults(c.faults);
        double readings[2] = {1.0, 1.0};
        meter.StartRead();
        // The bytes are injected after StartRead, which flushes earlier input (see
        // StartReadFlushesStaleInput).
        if (c.injected != nullptr) model.InjectBytes(c.injected);
        int32_t done = 0;
        int32_t result = -1;
        PollSeconds(readings, &done, &result, 30);
        EXPECT_EQ(kMeterBadReply, result);
        EXPECT_EQ(1, done);
        EXPECT_TRUE(std::isnan(readings[0]));
        EXPECT_TRUE(std::isnan(readings[1]));
        // The overload flag, and the failure text chosen from it, tell overload apart from any
        // other refused reply; the readings are NaN either way.
        EXPECT_EQ(c.overload, meter.overload);
        EXPECT_STREQ(c.overload ? "HP Overload" : "HP Communication Failure",
                     MeterFailureText(meter));
    }
    // The next good reply clears the overload mark.
    model.SetFaults(sim::MeterFaults{});
    model.SetLevel(0.5);
    double readings[2] = {};
    EXPECT_EQ(0, ReadMeter(&meter, readings));
    EXPECT_DOUBLE_EQ(0.5, readings[1]);
    EXPECT_FALSE(meter.overload);
}

TEST_F(MeterTest, ALongIdentificationIsReadToItsLineEnd) {
    sim::MeterSettings settings;
    // The identification is 2515 characters long; idReply keeps its first kMeterReplySize - 1, and
    // the rest must be read and dropped.
    settings.identification = "QDSIM,HP34401A," + std::string(2500, 'X');
    model.SetSettings(settings);
    OpenWithSamples(1);
    EXPECT_EQ(settings.identification.substr(0, kMeterReplySize - 1), meter.idReply);
    EXPECT_STREQ("\"QDSIM CAL 0001\"\n", meter.calString);
    EXPECT_EQ(2600, env.totalSleptMs);  // read at once, no waiting for more
    // Nothing of it is left to be taken for the first measurement.
    model.SetLevel(4.5);
    double reading = 0.0;
    EXPECT_EQ(0, ReadMeter(&meter, &reading));
    EXPECT_DOUBLE_EQ(4.5, reading);
}

TEST_F(MeterTest, AnIdentificationWithoutALineEndEndsWhenNoMoreComes) {
    sim::MeterSettings settings;
    settings.terminator = "";
    model.SetSettings(settings);
    // With no terminator, neither reply ends in a line end, so each one is ended by silence.
    EXPECT_EQ(0, meter.Open());
    EXPECT_STREQ(sim::kMeterDefaultIdentification, meter.idReply);
    EXPECT_STREQ(sim::kMeterDefaultCalString, meter.calString);
    // Each reply is read on until kMeterLineQuietMs have passed without a byte.
    EXPECT_EQ(2600 + 2 * kMeterLineQuietMs, env.totalSleptMs);
}

TEST_F(MeterTest, StartReadFlushesStaleInput) {
    OpenWithSamples(1);
    model.InjectBytes("+7.00000000E+00\n");  // a late answer of an earlier read
    model.SetLevel(-0.125);
    double reading = 0.0;
    // The result must be -0.125, not the injected 7.0, so the stale line is gone before the reply
    // is taken.
    EXPECT_EQ(0, ReadMeter(&meter, &reading));
    EXPECT_DOUBLE_EQ(-0.125, reading);
}

// A read that timed out may still be answered. The answer comes while the
// station waits for its next read; it must not be taken for that read's.
TEST_F(MeterTest, ALateAnswerIsNotTakenForTheNextRead) {
    struct Case {
        const char* what;
        int64_t lateMs;  // when the first read's answer comes (0: never)
    };
    // Both late times exceed the 20 s read limit, so in every case the first read times out.
    const Case cases[] = {
        {"late answer within the next read", 22000},
        {"late answer long after", 35000},
        {"answer never comes", 0},
    };
    for (const Case& c : cases) {
        sim::MeterFaults faults;
        if (c.lateMs > 0) {
            faults.lateReadAt = 1;
            faults.lateReadMs = c.lateMs;
        } else {
            faults.silentReadAt = 1;
        }
        if (!meter.IsOpen()) OpenWithSamples(1);
        model.SetFaults(faults);
        // Only the late answer carries 5.0; the reads that follow use other levels, so a stray 5.0
        // would show as a wrong reading.
        model.SetLevel(5.0);  // the level the late answer carries
        double reading = 0.0;
        EXPECT_EQ(kMeterReadTimeout, ReadMeter(&meter, &reading)) << c.what;
        EXPECT_TRUE(std::isnan(reading)) << c.what;
        // The next point, at another level: its own reading, and only it.
        model.SetLevel(-0.5);
        EXPECT_EQ(0, ReadMeter(&meter, &reading)) << c.what;
        EXPECT_DOUBLE_EQ(-0.5, reading) << c.what;
        // A third read checks that the late answer does not turn up one read later either.
        model.SetLevel(0.75);
        EXPECT_EQ(0, ReadMeter(&meter, &reading)) << c.what;
        EXPECT_DOUBLE_EQ(0.75, reading) << c.what;
    }
    // A read is only sent once the meter has answered everything before it.
    const std::vector<std::string>& commands = model.State().commands;
    // Each of the three cases has one timed-out read among its three reads, and the count of three
    // *OPC? queries matches those time-outs.
    EXPECT_EQ(3, std::count(commands.begin(), commands.end(), "*OPC?"));
}

TEST_F(MeterTest, PollReadOnAClosedMeterFailsAtOnce) {
    double reading = 2.0;
    int32_t done = 0;
    // StartRead on a meter that was never opened; the poll then fails at once, with done set and
    // the reading NaN instead of the 2.0 it held.
    meter.StartRead();
    EXPECT_EQ(kMeterPortFailed, meter.PollRead(&reading, &done));
    EXPECT_EQ(1, done);
    EXPECT_TRUE(std::isnan(reading));
}

}  // namespace
}  // namespace qdt
