// The simulated bench multimeter (HP34401A): the SCPI subset the station's
// driver sends, answered in the meter's fixed reading format (15 characters a
// reading, comma-separated, line-terminated), with readings of a level source
// ("what voltage is across the meter now") plus offset and noise, the meter's
// integration time on a clock, and faults a test switches on.
//
// In-process it is the far end of a qdt::FakeSerialSystem port (it is a
// qdt::SerialPeer); MeterPtyServer (sim/meter_pty.h) serves it on a
// pseudo-terminal. Every public operation takes the model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fake_serial.h"

namespace sim {

constexpr const char* kMeterDefaultIdentification = "QDSIM,HP34401A,0,1-1-1";
constexpr const char* kMeterDefaultCalString = "\"QDSIM CAL 0001\"";
constexpr const char* kMeterOverloadText = "+9.90000000E+37";
// A reading that is not a number, as a relay in the line may turn one into.
constexpr const char* kMeterNotANumberText = "+NAN           ";
constexpr double kMeterOverloadVolts = 9.9e37;
// The meter reads up to 120 % of its range; beyond that it reports overload.
constexpr double kMeterOverrangeFactor = 1.2;
constexpr double kMeterResetNplc = 10.0;
// Integration times the meter takes, in power-line cycles (0.02 to 100).
constexpr double kMeterMinNplc = 0.02;
constexpr double kMeterMaxNplc = 100.0;
constexpr int kMeterMaxTriggerCount = 50000;

struct MeterSettings {
    std::string identification = kMeterDefaultIdentification;
    std::string calString = kMeterDefaultCalString;
    double offsetVolts = 0.0;  // added to every reading
    double noiseVolts = 0.0;   // standard deviation of the noise added to every reading
    uint32_t seed = 1;         // of the noise
    // One reading takes NPLC / lineFrequencyHz seconds of integration.
    double lineFrequencyHz = 50.0;
    // Time from a query's arrival to its answer being ready (not READ?).
    int64_t queryDelayMs = 20;
    std::string terminator = "\n";  // after the last reading and after every reply
    char separator = ',';           // between readings
    // Readings beyond kMeterOverrangeFactor times the configured range read as overload.
    bool overloadOutsideRange = true;
};

// Countdown fields: N > 0 makes the Nth such event from now affected once.
struct MeterFaults {
    bool silentIdentification = false;  // no answer to "*IDN?"
    std::string shortIdentification;    // not empty: answered to "*IDN?" instead
    int32_t silentReadAt = 0;           // that "READ?" gets no answer
    bool silentReads = false;           // no "READ?" gets an answer
    int32_t overloadReadAt = 0;         // that "READ?" answers overload readings
    bool overloadReads = false;
    // That "READ?" (or every one from that on) answers kMeterNotANumberText readings.
    int32_t nanReadAt = 0;
    int32_t nanReadsFrom = 0;
    int32_t junkReadAt = 0;  // that "READ?" answers a line that is no reading
    // That "READ?" is answered lateReadMs after it arrived (past the station's
    // time limit), so that its answer comes while the station waits for the
    // next one. Answers still leave in the order of their queries.
    int32_t lateReadAt = 0;
    int64_t lateReadMs = 22000;
    // The last holdBackReadBytes bytes of each "READ?" answer stay back until ReleaseHeld().
    size_t holdBackReadBytes = 0;
};

struct MeterState {
    bool remote = false;
    double rangeVolts = 0.0;  // 0: autorange (after reset)
    double resolutionVolts = 0.0;
    double nplc = kMeterResetNplc;
    int32_t triggerCount = 1;
    int32_t resets = 0;
    int32_t clears = 0;
    int32_t identifications = 0;  // "*IDN?" received
    int32_t readQueries = 0;      // "READ?" received
    // Integration time of the "READ?" queries answered (trigger count x NPLC /
    // line frequency each), on the model's clock.
    int64_t measuringNanos = 0;
    int32_t errors = 0;                 // commands not understood or refused in local mode
    std::vector<std::string> commands;  // every command received, as sent
};

class MeterModel : public qdt::SerialPeer {
  public:
    // A meter whose delays run on clock (the station's Env), which must outlive it.
    explicit MeterModel(qdt::Env* clock);
    MeterModel(const MeterModel&) = delete;
    MeterModel& operator=(const MeterModel&) = delete;

    // Serial peer: bytes from the station; answers ready now.
    void Receive(const char* data, size_t length) override;
    size_t Pending() override;
    size_t Send(char* out, size_t capacity) override;

    // The level across the meter's input, asked once per reading when "READ?"
    // arrives (the simulated jig sets this). Default: a fixed level of 0 V.
    void SetLevelSource(std::function<double()> source);
    // A fixed level (replaces the source).
    void SetLevel(double volts);
    // The clock integration and reply delays run on, in nanoseconds; default
    // the NowNanos() of the Env the meter was made with.
    void SetClock(std::function<int64_t()> clock);

    void SetSettings(const MeterSettings& settings);
    MeterSettings Settings() const;
    void SetFaults(const MeterFaults& faults);
    MeterFaults Faults() const;
    MeterState State() const;
    // Releases the bytes held back by holdBackReadBytes.
    void ReleaseHeld();
    // Queues raw bytes for the station as they are, ready at once.
    void InjectBytes(const std::string& bytes);

    // One reading as the meter prints it (15 characters); NaN as kMeterNotANumberText.
    static std::string FormatReading(double volts);

  private:
    struct Chunk {
        int64_t readyAt;
        std::string bytes;
        bool held;
        bool late = false;       // the answer of a late "READ?"
        bool overtaken = false;  // a later "READ?" arrived before it left
    };
    void ExecuteLine(const std::string& line);
    void Execute(const std::string& command);
    void Answer(const std::string& text, int64_t delayNanos);
    int64_t Now() const;
    double ReadingLocked(bool overload, bool notANumber);
    static bool Countdown(int32_t* at);

    mutable std::mutex mutex_;
    MeterSettings settings_;
    MeterFaults faults_;
    MeterState state_;
    std::function<double()> level_;
    std::function<int64_t()> clock_;
    std::mt19937 random_;
    std::string line_;
    std::vector<Chunk> out_;
};

}  // namespace sim
