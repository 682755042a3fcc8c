// The meter driver on the POSIX serial port: a real pseudo-terminal with the
// simulated meter serving its other side, at a shortened but real time scale.
#include "sim/meter_pty.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <string>

#include "meter/meter.h"
#include "platform/env.h"
#include "platform/fake_platform.h"
#include "sim/meter_model.h"

namespace qdt {
namespace {

constexpr int64_t kScale = 10;

int64_t RealNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Real waits, kScale times shorter; the console is captured.
class ScaledEnv : public Env {
  public:
    int64_t NowNanos() override { return RealNanos() * kScale; }
    int64_t PreciseNanos() override { return RealNanos(); }
    int64_t WallSeconds() override { return static_cast<int64_t>(time(nullptr)); }
    void SleepMs(int64_t ms) override {
        struct timespec t;
        const int64_t ns = ms * 1000000LL / kScale;
        t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        t.tv_nsec = static_cast<long>(ns % 1000000000LL);
        nanosleep(&t, nullptr);
    }
    void WriteConsole(const char* text, size_t length) override { console.append(text, length); }
    int ReadConsoleChar() override { return -1; }
    void PlaceConsole(int, int, int, int) override {}
    int32_t SocketStartup() override { return 0; }
    void SocketCleanup() override {}

    std::string console;
};

class MeterPtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The meter runs on real time at the same scale as the station.
        model.SetClock([] { return RealNanos() * kScale; });
        sim::MeterSettings settings;
        settings.lineFrequencyHz = 5000.0;  // 100 cycles: 20 ms a reading
        model.SetSettings(settings);
        ASSERT_EQ(0, server.Create());
        server.Start();
        const char* previous = getenv("QDTEST_COM1");
        hadPrevious = previous != nullptr;
        if (hadPrevious) previousCom1 = previous;
        setenv("QDTEST_COM1", server.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadPrevious)
            setenv("QDTEST_COM1", previousCom1.c_str(), 1);
        else
            unsetenv("QDTEST_COM1");
        server.Stop();
    }

    ScaledEnv env;
    Platform platform = PlatformWith(&env);
    sim::MeterModel model{&env};
    sim::MeterPtyServer server{&model};
    bool hadPrevious = false;
    std::string previousCom1;
};

TEST_F(MeterPtyTest, MeasuresThroughAPseudoTerminal) {
    Meter meter(&platform);
    ASSERT_EQ(0, meter.Open()) << env.console;
    EXPECT_STREQ("QDSIM,HP34401A,0,1-1-1\n", meter.idReply);
    EXPECT_STREQ("\"QDSIM CAL 0001\"\n", meter.calString);

    // Held without sharing while open.
    Meter second(&platform);
    EXPECT_EQ(kMeterPortFailed, second.Open());

    meter.Config(1);
    meter.SetNumSamples(4);
    model.SetLevel(-0.75);
    double readings[4] = {};
    EXPECT_EQ(0, ReadMeter(&meter, readings));
    for (double r : readings) EXPECT_DOUBLE_EQ(-0.75, r);
    sim::MeterState state = model.State();
    EXPECT_DOUBLE_EQ(1.0, state.rangeVolts);
    EXPECT_EQ(4, state.triggerCount);
    EXPECT_EQ(0, state.errors);

    meter.Close();
    // Close hands the meter back to the front panel and frees the port.
    for (int i = 0; i < 200 && model.State().remote; ++i) env.SleepMs(10 * kScale);
    EXPECT_FALSE(model.State().remote);
    EXPECT_EQ(0, second.Open());
    second.Close();
}

TEST_F(MeterPtyTest, SilentMeterTimesOut) {
    Meter meter(&platform);
    ASSERT_EQ(0, meter.Open());
    meter.Config(0);
    meter.SetNumSamples(1);
    sim::MeterFaults faults;
    faults.silentReads = true;
    model.SetFaults(faults);
    double reading = 1.0;
    EXPECT_EQ(kMeterReadTimeout, ReadMeter(&meter, &reading));  // 2 s of real time
    EXPECT_TRUE(std::isnan(reading));
    meter.Close();
}

}  // namespace
}  // namespace qdt
