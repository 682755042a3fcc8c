/*
 * Tests MeterModel through its serial-peer calls: Command feeds a line as the station would, the
 * FakeEnv is advanced to let answers fall due, and Take drains everything Send hands out. In these
 * tests env.Advance counts milliseconds, as the 20 ms default query delay falling due after
 * Advance(20) shows. The cases cover the reading format, remote gating, SCPI forms, the NPLC
 * limits and measuring time. They also cover the level source with offset, noise and range, and
 * the fault switches with their log.
 */
#include "sim/meter_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/fake_env.h"
#include "sim/fault_log.h"

namespace sim {
namespace {

class MeterModelTest : public ::testing::Test {
  protected:
    // The caller supplies the line ending; nothing runs until a '\n' arrives.
    void Command(const std::string& line) { model.Receive(line.data(), line.size()); }
    std::string Take() {
        std::string taken;
        char buffer[4096];
        // Send returns 0 once nothing is due or only held bytes remain, which ends the loop.
        for (size_t n; (n = model.Send(buffer, sizeof buffer)) > 0;) taken.append(buffer, n);
        return taken;
    }

    qdt::FakeEnv env;
    MeterModel model{&env};
};

TEST_F(MeterModelTest, FormatsReadingsInFifteenCharacters) {
    struct Case {
        double volts;
        const char* text;
    };
    // 1e-120 prints as zero, ±1e40 as overload, and NaN is padded to 15 characters.
    const Case cases[] = {
        {1.25, "+1.25000000E+00"},  {-0.001, "-1.00000000E-03"}, {0.0, "+0.00000000E+00"},
        {-10.5, "-1.05000000E+01"}, {1e-120, "+0.00000000E+00"}, {1e40, "+9.90000000E+37"},
        {-1e40, "-9.90000000E+37"}, {NAN, "+NAN           "},
    };
    for (const Case& c : cases) {
        const std::string text = MeterModel::FormatReading(c.volts);
        EXPECT_EQ(c.text, text) << c.volts;
        EXPECT_EQ(15u, text.size()) << c.volts;
    }
}

TEST_F(MeterModelTest, TakesCommandsOnlyInRemoteMode) {
    // In local mode the query is an error and is never answered.
    Command("*IDN?\n");
    env.Advance(100);
    EXPECT_EQ("", Take());
    EXPECT_EQ(1, model.State().errors);
    Command("SYSTEM:REMOTE\n*idn?\n");
    EXPECT_EQ(0u, model.Pending());  // the answer takes a moment
    env.Advance(20);
    EXPECT_EQ(std::string(kMeterDefaultIdentification) + "\n", Take());
    // Lower case works because headers are upper-cased. After local, READ? is refused before it is
    // counted.
    Command("syst:loc\nREAD?\n");
    EXPECT_EQ(2, model.State().errors);
    EXPECT_EQ(0, model.State().readQueries);
}

TEST_F(MeterModelTest, UnderstandsShortAndLongScpiForms) {
    Command("SYST:REM\n");
    Command(
        ":CONFigure:VOLTage:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;"
        ":ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n");
    Command("Trig:Count 5\n");
    MeterState state = model.State();
    EXPECT_DOUBLE_EQ(1.0, state.rangeVolts);
    EXPECT_DOUBLE_EQ(1e-6, state.resolutionVolts);
    EXPECT_DOUBLE_EQ(100.0, state.nplc);
    EXPECT_EQ(5, state.triggerCount);
    EXPECT_EQ(0, state.errors);
    // A new CONFigure presets the count; unknown and malformed commands count as errors.
    Command("CONF:VOLT:DC 1.00E+1,1.00E-5\nTRIG:COUNT 0\nTRIG:COUNT 2.5\nTRIGGER:COUNTER 3\nFOO\n");
    state = model.State();
    EXPECT_EQ(1, state.triggerCount);
    EXPECT_DOUBLE_EQ(10.0, state.rangeVolts);
    EXPECT_EQ(4, state.errors);
    Command("*RST\n");
    state = model.State();
    EXPECT_DOUBLE_EQ(0.0, state.rangeVolts);
    EXPECT_DOUBLE_EQ(kMeterResetNplc, state.nplc);
    EXPECT_EQ(1, state.resets);
}

TEST_F(MeterModelTest, IntegrationTimeOutsideTheMetersRangeIsRefused) {
    // A huge count of power-line cycles once made the reply delay overflow.
    Command("SYST:REM\n");
    // Values below 0.02 or above 100, infinite, NaN and non-numeric values are all refused and
    // leave NPLC at its reset value.
    const char* const refused[] = {"0", "-1", "0.01", "100.5", "1e60", "inf", "nan", "x"};
    int errors = 0;
    for (const char* nplc : refused) {
        Command(std::string("VOLT:DC:NPLC ") + nplc + "\n");
        EXPECT_EQ(++errors, model.State().errors) << nplc;
        EXPECT_DOUBLE_EQ(kMeterResetNplc, model.State().nplc) << nplc;
    }
    for (double nplc : {0.02, 1.0, 100.0}) {
        Command("VOLT:DC:NPLC " + std::to_string(nplc) + "\n");
        EXPECT_DOUBLE_EQ(nplc, model.State().nplc);
    }
    EXPECT_EQ(errors, model.State().errors);
    // NPLC is 100 from the last accepted value, so 50000 × 100 / 50 Hz = 100000 s, advanced in ms.
    // Each reading is 15 characters plus a separator or the terminator: 16 bytes.
    Command("TRIG:COUNT 50000\nREAD?\n");
    env.Advance(100000LL * 1000);
    EXPECT_EQ(50000u * 16, Take().size());
}

TEST_F(MeterModelTest, MeasuringTimeSumsTheAnsweredReads) {
    // 4 readings at 100 cycles of 50 Hz: 8 s, answered when they are done.
    Command("SYST:REM\nCONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00\nTRIG:COUN 4\nREAD?\n");
    // The time is added when READ? arrives, before the answer is due.
    EXPECT_EQ(8000000000LL, model.State().measuringNanos);
    env.Advance(7999);
    EXPECT_EQ(0u, model.Pending());
    env.Advance(1);
    EXPECT_EQ(4u * 16, Take().size());
    // A read the meter does not answer took no measuring the station waited for.
    MeterFaults faults;
    faults.silentReadAt = 1;
    model.SetFaults(faults);
    // The first READ? is silent; the second adds 1 × 10 / 50 = 0.2 s, giving 8.2 s, and both count
    // as read queries.
    Command("VOLT:DC:NPLC 10\nTRIG:COUN 1\nREAD?\nREAD?\n");
    EXPECT_EQ(8200000000LL, model.State().measuringNanos);
    EXPECT_EQ(3, model.State().readQueries);
}

TEST_F(MeterModelTest, ReadingsFollowTheSourceWithOffsetNoiseAndRange) {
    Command("SYST:REM\nCONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 1\nTRIG:COUN 3\n");
    double level = 0.5;
    int asked = 0;
    model.SetLevelSource([&] {
        ++asked;
        return level;
    });
    MeterSettings settings;
    settings.offsetVolts = 0.001;
    model.SetSettings(settings);
    Command("READ?\n");
    // The source is asked once per reading.
    EXPECT_EQ(3, asked);
    env.Advance(59);  // 3 readings of 1 cycle at 50 Hz: 60 ms
    EXPECT_EQ(0u, model.Pending());
    env.Advance(1);
    // A 0.5 V level plus the 0.001 V offset.
    EXPECT_EQ("+5.01000000E-01,+5.01000000E-01,+5.01000000E-01\n", Take());

    // Beyond 120 % of the 1 V range: overload, with the sign of the level.
    level = -1.21;
    Command("READ?\n");
    env.Advance(60);
    EXPECT_EQ("-9.90000000E+37,-9.90000000E+37,-9.90000000E+37\n", Take());
    level = 1.19;
    Command("READ?\n");
    env.Advance(60);
    EXPECT_EQ("+1.19100000E+00,+1.19100000E+00,+1.19100000E+00\n", Take());

    // Noise: the same seed gives the same readings; its spread is the setting.
    settings.offsetVolts = 0.0;
    settings.noiseVolts = 0.001;
    settings.seed = 7;
    model.SetSettings(settings);
    level = 0.0;
    // 1000 readings of one cycle at 50 Hz take 20 s.
    Command("TRIG:COUN 1000\nREAD?\n");
    env.Advance(20000);
    std::string first = Take();
    double sum = 0.0;
    double sumSquares = 0.0;
    // Readings sit 16 bytes apart, and the first 15 bytes of each are the number.
    for (size_t at = 0; at < first.size(); at += 16) {
        const double v = std::stod(first.substr(at, 15));
        sum += v;
        sumSquares += v * v;
    }
    const double mean = sum / 1000;
    EXPECT_NEAR(0.0, mean, 0.0002);
    EXPECT_NEAR(0.001, std::sqrt(sumSquares / 1000 - mean * mean), 0.0001);
    // Setting the same settings again reseeds the noise, so the next READ? repeats the first one
    // exactly.
    model.SetSettings(settings);
    Command("READ?\n");
    env.Advance(20000);
    EXPECT_EQ(first, Take());
}

TEST_F(MeterModelTest, FaultsAndHeldBytes) {
    Command("SYST:REM\nCONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 1\n");
    model.SetLevel(2.0);
    MeterFaults faults;
    // Both countdowns move on the first READ?, so the first read is silent and the second is
    // overload.
    faults.silentReadAt = 1;
    faults.overloadReadAt = 2;
    faults.holdBackReadBytes = 4;
    model.SetFaults(faults);
    Command("READ?\n");  // silent
    Command("READ?\n");  // overload, last 4 bytes held
    env.Advance(1000);
    // The last 4 bytes of the 16-byte answer stay back until released.
    EXPECT_EQ("+9.90000000E", Take());
    model.ReleaseHeld();
    EXPECT_EQ("+37\n", Take());
    faults = MeterFaults{};
    faults.shortIdentification = "HP";
    model.SetFaults(faults);
    Command("*IDN?\n");
    env.Advance(100);
    EXPECT_EQ("HP\n", Take());
    faults.silentIdentification = true;
    model.SetFaults(faults);
    Command("*IDN?\n");
    env.Advance(100);
    EXPECT_EQ("", Take());
    // Both *IDN? queries count, the silent one included.
    EXPECT_EQ(2, model.State().identifications);
}

TEST_F(MeterModelTest, NotANumberFaultsOnceAndFromAReadOn) {
    Command("SYST:REM\nCONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 1;:TRIG:COUN 2\n");
    model.SetLevel(1.0);
    MeterFaults faults;
    faults.nanReadAt = 1;
    faults.nanReadsFrom = 3;
    model.SetFaults(faults);
    const std::string good = "+1.00000000E+00,+1.00000000E+00\n";
    const std::string nan = "+NAN           ,+NAN           \n";
    // nanReadAt fires on the first read; nanReadsFrom fires on the third and stays on.
    const std::string expected[] = {nan, good, nan, nan};
    for (const std::string& reply : expected) {
        Command("READ?\n");
        env.Advance(1000);
        EXPECT_EQ(reply, Take());
    }
}

// A junk answer to one "READ?", and each one-off fault written to the fault log
// as it fires (the fault set for a later read never fires here).
TEST_F(MeterModelTest, JunkAnswersOneReadAndFiredFaultsAreLogged) {
    const std::string log = ::testing::TempDir() + "meter_fault_log.txt";
    // Removing the file first keeps entries from an earlier run out of the check.
    std::remove(log.c_str());
    SetFaultLog(log);
    Command("SYST:REM\nCONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 1;:TRIG:COUN 1\n");
    model.SetLevel(1.0);
    MeterFaults faults;
    faults.junkReadAt = 2;
    faults.nanReadAt = 3;
    // The overload set for read 9 never fires in three reads, so it is not logged.
    faults.overloadReadAt = 9;
    model.SetFaults(faults);
    const std::string expected[] = {"+1.00000000E+00\n", "#E?x\x7f~!\n", "+NAN           \n"};
    for (const std::string& reply : expected) {
        Command("READ?\n");
        env.Advance(1000);
        EXPECT_EQ(reply, Take());
    }
    SetFaultLog("");
    std::ifstream in(log);
    std::vector<std::string> kinds;
    long long ms = 0;
    std::string kind;
    while (in >> ms >> kind) kinds.push_back(kind);
    EXPECT_EQ((std::vector<std::string>{"meter.junk_read_at", "meter.nan_read_at"}), kinds);
}

}  // namespace
}  // namespace sim
