// The bench multimeter (HP34401A) on serial port "COM1": Serial owns the open
// port; Meter identifies the instrument, sets its DC-voltage range and the
// readings per trigger, triggers a reading and collects the readings without
// blocking. A Meter lives inside one test function.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace qdt {

// Meter results.
constexpr int32_t kMeterNotIdentified = 10000;  // Open: identification under 10 characters
constexpr int32_t kMeterPortFailed = 10001;     // Open: the port cannot be opened or set up
// PollRead: no complete reply within kMeterReadTimeoutSeconds; the readings are NaN.
constexpr int32_t kMeterReadTimeout = 10002;
// PollRead: a reply that is not whole readings in the meter's format (a field
// that is not a finite number, an overload, junk, a field too many or too few);
// all its readings are NaN.
constexpr int32_t kMeterBadReply = 10003;

constexpr int kMeterPortCount = 8;
// Port names; Open always uses entry 0.
extern const char* const kMeterPortNames[kMeterPortCount];
// 9600 baud, 8 data bits, no parity, 2 stop bits, hardware handshake.
extern const SerialLine kMeterLine;

constexpr int kMeterRangeCount = 4;
// Range configuration strings by range index (10 V, 1 V, 0.1 V; index 3 reuses 0.1 V).
extern const char* const kMeterRangeConfig[kMeterRangeCount];

constexpr int32_t kMeterMaxSamples = 64;  // readings per trigger the driver handles
constexpr int kMeterReadingWidth = 16;    // bytes per reading on the wire, separator included
constexpr int kMeterReadingDigits = 15;   // characters of one reading
constexpr int kMeterReadingTextSize = 20;
// The meter answers this magnitude (+-9.90000000E+37) for a level beyond its range.
constexpr double kMeterOverloadVolts = 9.9e37;
constexpr int64_t kMeterReadTimeoutSeconds = 20;
constexpr int kMeterIdentifyAttempts = 3;
constexpr int kMeterIdMinLength = 10;  // an identification this long counts as the meter
constexpr int kMeterReplySize = 200;
constexpr int kMeterRxSize = 2048;
constexpr int kMeterPortNameSize = 100;
constexpr int kMeterCountCommandSize = 64;
// Pauses of one identification attempt (2.6 s in all).
constexpr int64_t kMeterLocalPauseMs = 500;
constexpr int64_t kMeterRemotePauseMs = 200;
constexpr int64_t kMeterResetPauseMs = 400;
constexpr int64_t kMeterClearPauseMs = 500;
constexpr int64_t kMeterIdPauseMs = 500;
constexpr int64_t kMeterCalStringPauseMs = 500;
// ReadMeter's pause between polls.
constexpr int64_t kMeterPollIntervalMs = 10;
// A reply line that has not ended is read on until its line end, until no byte
// has come for kMeterLineQuietMs, or for kMeterLineLimitMs in all.
constexpr int64_t kMeterLineQuietMs = 100;
constexpr int64_t kMeterLineLimitMs = 5000;
constexpr int kMeterLineChunk = 256;

// What one 15-character field of a reading reply holds.
enum class MeterField {
    kReading,   // a finite number in the meter's format
    kOverload,  // the meter's overload value (magnitude kMeterOverloadVolts or more)
    kBad,       // anything else: empty, junk, NAN or INF texts, an exponent out of range
};

// Classifies one field: optional blank padding around a signed mantissa
// (digits with an optional point) and a signed exponent, and nothing else.
// *value is the reading for kReading, NaN otherwise.
MeterField ParseMeterField(const char* field, double* value);

// Parses a reply of count readings, each a field of kMeterReadingDigits
// characters and one separator (a comma, or a line end), the last followed by
// the line end; length may include one byte more (the LF of a CR LF ending).
// Returns 0 with readings[0..count-1] filled, or kMeterBadReply with all of
// them NaN and *overload set when the only fault was an overload value.
int32_t ParseMeterReply(const char* reply, int32_t length, int32_t count, double* readings,
                        bool* overload);

// Owns one open port; destroying it closes the port.
class Serial {
  public:
    // Opens the named port of platform without sharing and sets it up
    // (immediate reads, kMeterLine), printing the failure; port stays empty
    // when that fails.
    Serial(const Platform& platform, const char* portName);
    virtual ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    std::unique_ptr<SerialPort> port;  // empty when closed
};

class Meter {
  public:
    // A closed meter on platform's serial ports and clock, which must outlive it.
    explicit Meter(const Platform* platform);
    // Releases a port still held (a test that ended without Close) without
    // sending anything, so that the next test can open it.
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // 0: open and identified; kMeterNotIdentified; kMeterPortFailed. On a meter
    // already open returns at once without sending anything: 0 when it was
    // identified, kMeterNotIdentified when it was not.
    int32_t Open();
    // Sends the range configuration of rangeIndex (0..3) and sets configured.
    // Nothing on a closed port or an index outside 0..3.
    void Config(int32_t rangeIndex);
    // Sets the readings per trigger (at most kMeterMaxSamples). Nothing on a
    // closed port; before Config it prints a message and ends the program (1).
    void SetNumSamples(int32_t n);
    // Triggers one measurement and clears the receive state. After a read that
    // timed out, the meter may still answer it: the measurement then starts by
    // asking "*OPC?" and dropping everything up to its answer (the meter answers
    // in the order of the queries), so that the late answer is not taken for
    // this one. PollRead sends "READ?" once the meter has caught up.
    void StartRead();
    // Never blocks. When the whole reply is queued, parses samplesPerRead
    // readings into readings[0..] and sets *done to 1: 0, or kMeterBadReply
    // (see ParseMeterReply; overload tells an overload). After kMeterReadTimeoutSeconds
    // without a whole reply sets *done, fills the readings with NaN and returns
    // kMeterReadTimeout; kMeterPortFailed likewise on a closed port. Otherwise
    // returns 0 and leaves *done as it was.
    int32_t PollRead(double* readings, int32_t* done);
    // Returns the meter to front-panel control and closes the port. Nothing when closed.
    void Close();
    bool IsOpen() const { return serial != nullptr; }

    const Platform* platform;
    std::unique_ptr<Serial> serial;
    int64_t readStart;  // station clock (platform->env->NowNanos) at the last StartRead
    int32_t samplesPerRead;
    char idReply[kMeterReplySize];
    char calString[kMeterReplySize];
    char rxBuffer[kMeterRxSize];
    int32_t rxCount;
    bool configured;
    bool identified;  // the last Open got an identification of kMeterIdMinLength
    bool overload;    // the last reply was refused for an overload reading
    // A read timed out: the next StartRead catches up with the meter first.
    bool catchUp;
    bool catchingUp;       // waiting for the "*OPC?" answers before "READ?"
    int32_t opcOwed;       // "*OPC?" queries sent and not yet answered
    int32_t opcLineState;  // the line being read: 0 empty, 1 "1" so far, 2 other

  private:
    void Send(const char* text);
    // Reads one reply line: its first kMeterReplySize - 1 bytes into reply,
    // terminated, and the rest of the line (however long) read and dropped, so
    // that it is not taken for the next answer.
    void ReadReply(char* reply);
    // Reads what is queued while catching up: counts the "*OPC?" answers and
    // drops every other byte. True once none is owed.
    bool CaughtUp();
};

// One measurement: StartRead, then PollRead until done, pausing
// kMeterPollIntervalMs on the station clock between polls. Returns PollRead's result.
int32_t ReadMeter(Meter* meter, double* readings);

// The failure text of a meter read that failed, where the test chooses it:
// "HP Overload" for a refused overload, else "HP Communication Failure".
const char* MeterFailureText(const Meter& meter);

}  // namespace qdt
