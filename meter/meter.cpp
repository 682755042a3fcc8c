/*
 * Drives a bench multimeter over one serial port. Serial opens and sets up the port; Meter
 * identifies the instrument, sends range and trigger-count commands, then collects readings by
 * polling without blocking. Calls go in the order Open, Config, SetNumSamples, then pairs of
 * StartRead and PollRead (ReadMeter wraps one pair), and finally Close. Reply text passes through
 * ParseMeterReply and ParseMeterField before any number reaches the caller, and a faulty reply
 * turns every reading into NaN. After a timed-out read, catchUp makes the next StartRead send
 * "*OPC?", and CaughtUp discards bytes until its answer arrives, so a late reply is not taken for
 * the new one.
 */
#include "meter/meter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "platform/console.h"
#include "platform/env.h"

namespace qdt {

const char* const kMeterPortNames[kMeterPortCount] = {
    "COM1", "COM2:", "COM3:", "COM4:", "COM5:", "COM6:", "COM7:", "COM8:"};

const SerialLine kMeterLine = {9600, 8, 2, false, true};

const char* const kMeterRangeConfig[kMeterRangeCount] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
    ":INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
    ":INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
    ":INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
    ":INP:IMP:AUTO OFF;\n",
};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kNanosPerMs = 1000000LL;

// A quiet NaN marks every reading that did not come from an accepted reply.
double NotANumber() {
    return std::numeric_limits<double>::quiet_NaN();
}

void FillNotANumber(double* readings, int32_t from, int32_t to) {
    for (int32_t k = from; k < to; ++k) readings[k] = NotANumber();
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsSign(char c) {
    return c == '+' || c == '-';
}

bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// Skips digits from *at (not beyond end); returns how many.
int SkipDigits(const char* text, int* at, int end) {
    int digits = 0;
    while (*at < end && IsDigit(text[*at])) {
        ++*at;
        ++digits;
    }
    return digits;
}

}  // namespace

MeterField ParseMeterField(const char* field, double* value) {
    *value = NotANumber();
    // The field is exactly kMeterReadingDigits characters and need not be NUL-terminated, so every
    // index stays below end. Trace for "-7.50000000E-01": the sign is at 0, the mantissa has 9
    // digits, 'E' is at 11, the exponent sign at 12, its digits at 13 and 14, and last is 15,
    // which equals end.
    const int end = kMeterReadingDigits;
    int at = 0;
    while (at < end && field[at] == ' ') ++at;
    const int first = at;
    if (at == end || !IsSign(field[at])) return MeterField::kBad;
    ++at;
    int mantissaDigits = SkipDigits(field, &at, end);
    if (at < end && field[at] == '.') {
        ++at;
        mantissaDigits += SkipDigits(field, &at, end);
    }
    // Texts such as "+.E+01" or "+E+01" fail here because the mantissa has no digit.
    if (mantissaDigits == 0 || at == end || (field[at] != 'E' && field[at] != 'e')) {
        return MeterField::kBad;
    }
    ++at;
    if (at == end || !IsSign(field[at])) return MeterField::kBad;
    ++at;
    if (SkipDigits(field, &at, end) == 0) return MeterField::kBad;
    // last is the end of the number itself, before any trailing blanks.
    const int last = at;
    while (at < end && field[at] == ' ') ++at;
    if (at != end) return MeterField::kBad;
    // Only checked text reaches the conversion, so it cannot take a NAN or INF
    // text or stop early at junk.
    char text[kMeterReadingTextSize] = {};
    // At most kMeterReadingDigits bytes go into the zeroed kMeterReadingTextSize buffer, so the
    // text stays NUL-terminated.
    std::memcpy(text, field + first, static_cast<size_t>(last - first));
    const double reading = std::strtod(text, nullptr);
    // An exponent too large for a double, such as E+999, makes strtod return infinity, and the
    // field is rejected.
    if (!std::isfinite(reading)) return MeterField::kBad;
    // The overload value leaves *value as NaN, so an overload never looks like a measurement.
    if (std::fabs(reading) >= kMeterOverloadVolts) return MeterField::kOverload;
    *value = reading;
    return MeterField::kReading;
}

int32_t ParseMeterReply(const char* reply, int32_t length, int32_t count, double* readings,
                        bool* overload) {
    *overload = false;
    // A count below 1 writes no reading and returns success.
    if (count < 1) return 0;
    // For 4 readings, whole is 64: fields start at 0, 16, 32 and 48, and separators sit at 15, 31,
    // 47 and 63.
    const int32_t whole = count * kMeterReadingWidth;
    // A short reply skips the loop entirely and ends with all readings NaN.
    bool bad = length < whole;
    bool overloaded = false;
    // The loop stops at the first fault. The readings already parsed are overwritten with NaN
    // below anyway.
    for (int32_t k = 0; k < count && !bad; ++k) {
        const char* field = reply + k * kMeterReadingWidth;
        const char separator = field[kMeterReadingDigits];
        // Between readings a comma or a line end; after the last only a line end
        // (a comma there means more readings than asked for).
        if (!IsLineEnd(separator) && (separator != ',' || k == count - 1)) bad = true;
        const MeterField kind = ParseMeterField(field, &readings[k]);
        if (kind == MeterField::kOverload) overloaded = true;
        if (kind == MeterField::kBad) bad = true;
    }
    // The byte after the last separator, when read, may only end the line.
    if (!bad && length > whole && !IsLineEnd(reply[whole])) bad = true;
    // A fault of either kind discards all count readings, including those that parsed well.
    if (!bad && !overloaded) return 0;
    FillNotANumber(readings, 0, count);
    *overload = overloaded && !bad;
    return kMeterBadReply;
}

Serial::Serial(const Platform& platform, const char* portName) {
    Env* env = platform.env;
    char narrow[kMeterPortNameSize];
    CopyText(narrow, portName);
    AppendText(narrow, " (char *)");
    int32_t error = platform.serial->Open(portName, &port);
    if (error != 0) {
        Print(env, "ERROR: Could not open %s, %i\r\n", narrow, error);
        return;
    }
    if (port->SetImmediateReads() != 0) {
        // Resetting leaves port empty, and Meter::Open takes an empty port as kMeterPortFailed.
        port.reset();
        Print(env, "ERROR: Could not set com port time-outs");
        return;
    }
    if (port->SetLine(kMeterLine) != 0) {
        port.reset();
        Print(env, "ERROR: Could not set com port parameters");
    }
}

Serial::~Serial() {
    port.reset();
}

Meter::Meter(const Platform* platform)
    : platform(platform),
      readStart(0),
      samplesPerRead(1),
      idReply{},
      calString{},
      rxBuffer{},
      rxCount(0),
      configured(false),
      identified(false),
      overload(false),
      catchUp(false),
      catchingUp(false),
      opcOwed(0),
      opcLineState(0) {}

Meter::~Meter() = default;

void Meter::Send(const char* text) {
    size_t written = 0;
    // A failed write shows later as a missing reply.
    serial->port->Write(text, std::strlen(text), &written);
}

void Meter::ReadReply(char* reply) {
    size_t used = 0;
    // Reading at most kMeterReplySize - 1 bytes leaves room for the terminator. A read error
    // counts as nothing read.
    if (serial->port->Read(reply, kMeterReplySize - 1, &used) != 0) used = 0;
    reply[used] = '\0';
    // Nothing yet is no answer; an answer whose line has not ended is read on.
    bool ended = used == 0 || std::memchr(reply, '\n', used) != nullptr;
    Env* env = platform->env;
    const int64_t start = env->NowNanos();
    int64_t quietMs = 0;
    // The quiet time is counted in poll sleeps, not by the clock. The overall limit is measured on
    // the station clock.
    while (!ended && quietMs < kMeterLineQuietMs &&
           env->NowNanos() - start < kMeterLineLimitMs * kNanosPerMs) {
        char chunk[kMeterLineChunk];
        size_t got = 0;
        if (serial->port->Read(chunk, sizeof chunk, &got) != 0) got = 0;
        if (got == 0) {
            env->SleepMs(kMeterPollIntervalMs);
            quietMs += kMeterPollIntervalMs;
            continue;
        }
        quietMs = 0;
        const char* lineEnd = static_cast<const char*>(std::memchr(chunk, '\n', got));
        ended = lineEnd != nullptr;
        size_t keep = ended ? static_cast<size_t>(lineEnd - chunk) + 1 : got;
        const size_t room = static_cast<size_t>(kMeterReplySize - 1) - used;
        // Once reply is full, room is 0, so the rest of the line is read and dropped until its
        // line end.
        if (keep > room) keep = room;
        std::memcpy(reply + used, chunk, keep);
        used += keep;
        reply[used] = '\0';
    }
}

int32_t Meter::Open() {
    Env* env = platform->env;
    // A second Open sends nothing, so an unidentified open meter stays unidentified until Close.
    if (serial != nullptr) return identified ? 0 : kMeterNotIdentified;
    std::unique_ptr<Serial> opened(new Serial(*platform, kMeterPortNames[0]));
    // A port that could not be opened or set up leaves the meter closed, so a
    // later Open tries again instead of finding a dead port "open".
    if (opened->port == nullptr) return kMeterPortFailed;
    // serial must be set before Send, because Send dereferences it.
    serial = std::move(opened);
    idReply[0] = '\0';
    calString[0] = '\0';
    // There are at most kMeterIdentifyAttempts full reset sequences of about 2.6 s each. The loop
    // stops at the first identification long enough.
    for (int attempt = 0; attempt < kMeterIdentifyAttempts; ++attempt) {
        Send("SYST:LOC\n");
        Wait(env, kMeterLocalPauseMs, "meter identification");
        Send("SYST:REM\n");
        Wait(env, kMeterRemotePauseMs, "meter identification");
        Send("*RST\n");
        Wait(env, kMeterResetPauseMs, "meter identification");
        Send("*CLS\n");
        Wait(env, kMeterClearPauseMs, "meter identification");
        Send("*IDN?\n");
        Wait(env, kMeterIdPauseMs, "meter identification");
        ReadReply(idReply);
        Send("CAL:STR?\n");
        Wait(env, kMeterCalStringPauseMs, "meter identification");
        ReadReply(calString);
        if (TextLength(idReply, kMeterReplySize) >= kMeterIdMinLength) break;
    }
    samplesPerRead = 1;
    // A fresh Open needs Config again before SetNumSamples will accept a count.
    configured = false;
    identified = TextLength(idReply, kMeterReplySize) >= kMeterIdMinLength;
    if (!identified) {
        // The tests report only "HP34401A not found": say here what the meter answered.
        const size_t length = std::strcspn(idReply, "\r\n");
        if (length == 0) {
            Print(env, "ERROR: No reply from the meter to *IDN?\r\n");
        } else {
            Print(env, "ERROR: Meter identification too short: %.*s\r\n", static_cast<int>(length),
                  idReply);
        }
    }
    return identified ? 0 : kMeterNotIdentified;
}

void Meter::Config(int32_t rangeIndex) {
    if (serial == nullptr || rangeIndex < 0 || rangeIndex >= kMeterRangeCount) return;
    Send(kMeterRangeConfig[rangeIndex]);
    configured = true;
}

void Meter::SetNumSamples(int32_t n) {
    Env* env = platform->env;
    if (serial == nullptr) return;
    if (!configured) {
        Print(env, "Must config before setting number of samples");
        std::exit(1);
    }
    // For example, 100 becomes 64. The parse buffers are sized for kMeterMaxSamples readings.
    if (n > kMeterMaxSamples) {
        Print(env, "From SetNumSamples: Meter class only built to handle %d samples at a time.\r\n",
              kMeterMaxSamples);
        n = kMeterMaxSamples;
    }
    // A trigger yields at least one reading.
    if (n < 1) n = 1;
    samplesPerRead = n;
    char command[kMeterCountCommandSize];
    Format64(command, "Trig:Count %d\n", n);
    Send(command);
}

void Meter::StartRead() {
    // readStart is set even on a closed meter. The time limit also covers any catch-up, because it
    // is counted from here.
    readStart = platform->env->NowNanos();
    overload = false;
    if (serial == nullptr) return;
    if (catchUp) {
        catchUp = false;
        catchingUp = true;
        // opcOwed grows by one for each catch-up. When earlier catch-ups also timed out, several
        // answers are owed.
        ++opcOwed;
        Send("*OPC?\n");
        return;
    }
    Send("READ?\n");
    // Drop whatever an earlier exchange left queued.
    size_t got = 0;
    serial->port->Read(rxBuffer, kMeterRxSize - 1, &got);
    // Clearing the buffer keeps stale bytes from being parsed as part of this reply.
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    rxCount = 0;
}

int32_t Meter::PollRead(double* readings, int32_t* done) {
    // readings must hold samplesPerRead values.
    const int32_t wanted = samplesPerRead;
    if (serial == nullptr) {
        FillNotANumber(readings, 0, wanted);
        *done = 1;
        return kMeterPortFailed;
    }
    const bool timedOut =
        platform->env->NowNanos() - readStart > kMeterReadTimeoutSeconds * kNanosPerSecond;
    if (catchingUp) {
        // When CaughtUp returns true, "READ?" goes out and 0 is returned with *done unchanged, so
        // the caller keeps polling for the real reply.
        if (CaughtUp()) {
            // Nothing more is owed: the measurement itself, within what is
            // left of the read's time limit.
            catchingUp = false;
            Send("READ?\n");
            std::memset(rxBuffer, 0, sizeof rxBuffer);
            rxCount = 0;
            return 0;
        }
        if (!timedOut) return 0;
    }
    // For 4 readings the reply needs 64 bytes.
    const size_t replyBytes = static_cast<size_t>(kMeterReadingWidth) * wanted;
    size_t queued = 0;
    if (serial->port->QueuedBytes(&queued) != 0) queued = 0;
    // Reaching this point while catchingUp means the time limit has passed.
    if (catchingUp || queued < replyBytes) {
        if (!timedOut) return 0;
        // No whole reply: the caller's readings must not look like fresh ones,
        // and the answer may still come: the next read catches up first.
        FillNotANumber(readings, 0, wanted);
        *done = 1;
        catchingUp = false;
        // Setting catchUp again makes the next StartRead owe one more "*OPC?".
        catchUp = true;
        return kMeterReadTimeout;
    }
    size_t room = static_cast<size_t>(kMeterRxSize - 1 - rxCount);
    // The one byte beyond replyBytes lets the LF of a CR LF ending be read, and the buffer's free
    // room bounds it.
    size_t capacity = replyBytes + 1 < room ? replyBytes + 1 : room;
    size_t got = 0;
    if (serial->port->Read(rxBuffer + rxCount, capacity, &got) != 0) got = 0;
    const int32_t total = rxCount + static_cast<int32_t>(got);
    rxBuffer[total] = '\0';
    rxCount = total;
    *done = 1;
    // A read that gave less than the driver had queued is a reply cut short.
    return ParseMeterReply(rxBuffer, total, wanted, readings, &overload);
}

bool Meter::CaughtUp() {
    for (;;) {
        char chunk[kMeterLineChunk];
        size_t got = 0;
        // The loop reads until nothing is queued. It returns whenever the port has no bytes
        // waiting.
        if (serial->port->Read(chunk, sizeof chunk, &got) != 0 || got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            // CR bytes are ignored, so "1\r\n" counts the same as "1\n".
            if (c == '\r') continue;
            if (c == '\n') {
                // Only a line that is exactly "1" settles one owed answer. A reading line such as
                // "+1.0E+00" reaches state 2 and is dropped. opcLineState is kept across calls, so
                // a line split between reads still counts.
                if (opcLineState == 1 && opcOwed > 0) --opcOwed;
                opcLineState = 0;
            } else {
                opcLineState = opcLineState == 0 && c == '1' ? 1 : 2;
            }
        }
    }
    return opcOwed == 0;
}

void Meter::Close() {
    if (serial == nullptr) return;
    // "SYST:LOC" is sent before the port closes. Clearing identified makes the next Open identify
    // the meter again.
    Send("SYST:LOC\n");
    serial.reset();
    configured = false;
    identified = false;
}

int32_t ReadMeter(Meter* meter, double* readings) {
    Env* env = meter->platform->env;
    meter->StartRead();
    int32_t done = 0;
    // The loop ends only when PollRead sets done. The read's time limit guarantees that it does,
    // even while catching up.
    for (;;) {
        const int32_t result = meter->PollRead(readings, &done);
        if (done != 0) return result;
        PollPause(env, kMeterPollIntervalMs, "meter reading");
    }
}

const char* MeterFailureText(const Meter& meter) {
    // StartRead clears overload, so this reflects only the most recent read.
    return meter.overload ? "HP Overload" : "HP Communication Failure";
}

}  // namespace qdt
