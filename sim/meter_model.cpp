/*
 * Simulates the meter's serial side: Receive collects station bytes into lines, ExecuteLine splits
 * them at ';', and Execute matches each command's header against SCPI short and long forms to
 * change state_ or queue an answer. Answers are Chunks in out_ with a readyAt time on clock_, and
 * Answer keeps those times non-decreasing. Pending and Send hand out bytes only from the front,
 * and only while chunks are due and not held. The fault countdowns in faults_ are consumed by each
 * "READ?", and every public method takes mutex_, under which the private helpers run.
 */
#include "sim/meter_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/trim.h"
#include "platform/env.h"
#include "sim/fault_log.h"

namespace sim {

namespace {

constexpr int64_t kNanosPerMs = 1000000LL;
constexpr double kNanosPerSecond = 1e9;
// A line longer than this is not a command of the driver: it is dropped.
constexpr size_t kMaxLineLength = 4096;
// Readings this small print as zero (the format has two exponent digits).
constexpr double kSmallestPrinted = 1e-99;

std::string Upper(const std::string& text) {
    std::string u = text;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// White space at either end goes.
std::string Trim(const std::string& text) {
    return std::string(qdt::TrimChars(text, " \t\n\v\f\r"));
}

// One node of an SCPI header: the short form (the pattern's capitals) or the long form.
bool NodeMatches(const std::string& node, const char* form) {
    // The short form keeps the pattern's capitals plus '*' and '?', and the long form is the whole
    // pattern in capitals. So "SYSTem" accepts only "SYST" or "SYSTEM", and "STRing?" accepts
    // "STR?" or "STRING?". The node must already be upper case.
    std::string shortForm;
    std::string longForm;
    for (const char* p = form; *p != '\0'; ++p) {
        if (std::isupper(static_cast<unsigned char>(*p)) || *p == '*' || *p == '?') shortForm += *p;
        longForm += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    return node == shortForm || node == longForm;
}

// header (upper case) against a pattern like "SYSTem:LOCal" or "READ?".
bool HeaderMatches(const std::string& header, const char* pattern) {
    // Compares node by node at ':'. A header with more or fewer nodes than the pattern fails, so
    // "VOLT:DC" never matches "VOLTage:DC:NPLCycles", while "VOLT:DC:NPLC" does.
    std::string rest = header;
    std::string forms = pattern;
    for (;;) {
        const size_t a = rest.find(':');
        const size_t b = forms.find(':');
        if ((a == std::string::npos) != (b == std::string::npos)) return false;
        if (!NodeMatches(rest.substr(0, a), forms.substr(0, b).c_str())) return false;
        if (a == std::string::npos) return true;
        rest = rest.substr(a + 1);
        forms = forms.substr(b + 1);
    }
}

// The trimmed text must be one whole number; strtod also takes "inf" and "nan", so callers check
// ranges themselves.
bool ParseNumber(const std::string& text, double* value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(t.c_str(), &end);
    return end != t.c_str() && *end == '\0';
}

}  // namespace

// Starts at a fixed 0 V level and reads the clock's NowNanos, with the noise generator seeded 1
// like the default MeterSettings seed.
MeterModel::MeterModel(qdt::Env* clock)
    : level_([] { return 0.0; }), clock_([clock] { return clock->NowNanos(); }), random_(1) {}

std::string MeterModel::FormatReading(double volts) {
    if (std::isnan(volts)) return kMeterNotANumberText;
    // Anything at or beyond the overload value prints as the fixed overload text, negative values
    // with a minus sign.
    if (std::fabs(volts) >= kMeterOverloadVolts) {
        return volts < 0 ? "-9.90000000E+37" : kMeterOverloadText;
    }
    if (std::fabs(volts) < kSmallestPrinted) volts = 0.0;
    char text[32];
    // "%+.8E" gives sign, one digit, point, eight digits, E, exponent sign and two exponent
    // digits: 15 characters, e.g. -0.001 as "-1.00000000E-03".
    std::snprintf(text, sizeof text, "%+.8E", volts);
    return text;
}

int64_t MeterModel::Now() const {
    return clock_();
}

// Zero or negative means off. A positive count drops by one per call and is true only on the call
// that reaches zero. A count of 2 gives false, then true, then false from then on, since it stays
// at 0.
bool MeterModel::Countdown(int32_t* at) {
    if (*at <= 0) return false;
    return --*at == 0;
}

void MeterModel::Receive(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {
            // The line is copied and line_ cleared before it runs. A '\r' is dropped, so "\r\n"
            // ends a line too, and an unfinished line waits in line_ for the next call.
            const std::string line = line_;
            line_.clear();
            ExecuteLine(line);
        } else if (c != '\r') {
            if (line_.size() < kMaxLineLength) {
                line_ += c;
            } else {
                ++state_.errors;
                line_.clear();
            }
        }
    }
}

size_t MeterModel::Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = Now();
    size_t ready = 0;
    // Stops at the first held or not-yet-due chunk, so bytes queued behind it are not counted even
    // if due; this keeps answers in queue order.
    for (const Chunk& chunk : out_) {
        if (chunk.held || chunk.readyAt > now) break;
        ready += chunk.bytes.size();
    }
    return ready;
}

size_t MeterModel::Send(char* out, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = Now();
    size_t sent = 0;
    while (sent < capacity && !out_.empty()) {
        Chunk& chunk = out_.front();
        if (chunk.held || chunk.readyAt > now) break;
        // A late answer leaving after a later "READ?": whatever the station
        // takes next as that query's answer is this stale one unless it
        // discards it.
        if (chunk.overtaken) {
            LogFault("meter.late_answer_after_next_read");
            chunk.overtaken = false;
        }
        // A chunk larger than the space left is sent in part, and its rest stays at the front for
        // the next call.
        const size_t n = std::min(capacity - sent, chunk.bytes.size());
        chunk.bytes.copy(out + sent, n);
        chunk.bytes.erase(0, n);
        sent += n;
        if (chunk.bytes.empty()) out_.erase(out_.begin());
    }
    return sent;
}

void MeterModel::SetLevelSource(std::function<double()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty source falls back to 0 V.
    level_ = source ? std::move(source) : [] { return 0.0; };
}

void MeterModel::SetLevel(double volts) {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = [volts] { return volts; };
}

void MeterModel::SetClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty clock is ignored and the current one kept.
    if (clock) clock_ = std::move(clock);
}

void MeterModel::SetSettings(const MeterSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    // Reseeding on every call makes the same settings repeat the same noise sequence.
    random_.seed(settings.seed);
}

MeterSettings MeterModel::Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void MeterModel::SetFaults(const MeterFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

MeterFaults MeterModel::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

MeterState MeterModel::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void MeterModel::ReleaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Chunk& chunk : out_) chunk.held = false;
}

void MeterModel::InjectBytes(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ready at once, but queued behind every pending chunk, so it leaves after them.
    out_.push_back(Chunk{Now(), bytes, false});
}

void MeterModel::Answer(const std::string& text, int64_t delayNanos) {
    // Runs under mutex_, which Receive takes before Execute reaches here. For example, a "READ?"
    // due at 8 s followed by "*IDN?" at 0 s with a 20 ms delay gives the identification a readyAt
    // of 8 s.
    int64_t readyAt = Now() + delayNanos;
    // Answers leave in the order of their queries.
    if (!out_.empty() && out_.back().readyAt > readyAt) readyAt = out_.back().readyAt;
    out_.push_back(Chunk{readyAt, text, false});
}

// The fault flags return the fixed value without asking level_. Otherwise each reading is one
// level_ call plus the offset and Gaussian noise with a spread of noiseVolts.
double MeterModel::ReadingLocked(bool overload, bool notANumber) {
    if (notANumber) return std::numeric_limits<double>::quiet_NaN();
    if (overload) return kMeterOverloadVolts;
    double volts = level_() + settings_.offsetVolts;
    if (settings_.noiseVolts > 0.0) {
        std::normal_distribution<double> noise(0.0, settings_.noiseVolts);
        volts += noise(random_);
    }
    // A range of 0 (autorange) never overloads. With a 1 V range, 1.191 V reads as is, but -1.21 V
    // goes past 1.2 V and reads as negative overload.
    if (settings_.overloadOutsideRange && state_.rangeVolts > 0.0 &&
        std::fabs(volts) > kMeterOverrangeFactor * state_.rangeVolts) {
        return volts < 0 ? -kMeterOverloadVolts : kMeterOverloadVolts;
    }
    return volts;
}

void MeterModel::ExecuteLine(const std::string& line) {
    size_t start = 0;
    for (;;) {
        // Empty parts, as from a trailing ';', are skipped without an error.
        const size_t end = line.find(';', start);
        const std::string part =
            Trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!part.empty()) Execute(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

void MeterModel::Execute(const std::string& command) {
    // Every command is recorded first, including those later refused or not understood.
    state_.commands.push_back(command);
    std::string text = command;
    // Only one leading ':' is removed. The header ends at the first space or tab and is
    // upper-cased for matching, while the arguments keep their case.
    if (!text.empty() && text[0] == ':') text.erase(0, 1);
    const size_t space = text.find_first_of(" \t");
    const std::string header = Upper(text.substr(0, space));
    const std::string args = space == std::string::npos ? "" : Trim(text.substr(space + 1));
    const int64_t queryDelay = settings_.queryDelayMs * kNanosPerMs;

    // REMote and LOCal are handled before the remote gate, so they work in either mode.
    if (HeaderMatches(header, "SYSTem:REMote")) {
        state_.remote = true;
        return;
    }
    if (HeaderMatches(header, "SYSTem:LOCal")) {
        state_.remote = false;
        return;
    }
    // Over RS-232 the meter takes commands only in remote mode.
    if (!state_.remote) {
        ++state_.errors;
        return;
    }
    // Reset returns the range to autorange and restores NPLC and trigger count; remote mode and
    // the counters are kept.
    if (header == "*RST") {
        ++state_.resets;
        state_.rangeVolts = 0.0;
        state_.resolutionVolts = 0.0;
        state_.nplc = kMeterResetNplc;
        state_.triggerCount = 1;
        return;
    }
    if (header == "*CLS") {
        ++state_.clears;
        return;
    }
    if (header == "*IDN?") {
        ++state_.identifications;
        if (faults_.silentIdentification) return;
        const std::string& id = faults_.shortIdentification.empty() ? settings_.identification
                                                                    : faults_.shortIdentification;
        Answer(id + settings_.terminator, queryDelay);
        return;
    }
    // Operation complete: answered once everything queried before it has been.
    if (header == "*OPC?") {
        Answer("1" + settings_.terminator, queryDelay);
        return;
    }
    if (HeaderMatches(header, "CALibration:STRing?")) {
        Answer(settings_.calString + settings_.terminator, queryDelay);
        return;
    }
    if (HeaderMatches(header, "CONFigure:VOLTage:DC")) {
        // The range is required and must be positive. A resolution after a comma is optional but
        // must parse if given, e.g. "1.00E+0,1.00E-6".
        const size_t comma = args.find(',');
        double range = 0.0;
        double resolution = 0.0;
        if (!ParseNumber(args.substr(0, comma), &range) || range <= 0.0 ||
            (comma != std::string::npos && !ParseNumber(args.substr(comma + 1), &resolution))) {
            ++state_.errors;
            return;
        }
        state_.rangeVolts = range;
        state_.resolutionVolts = resolution;
        // CONFigure presets the trigger count.
        state_.triggerCount = 1;
        return;
    }
    if (HeaderMatches(header, "VOLTage:DC:NPLCycles")) {
        // The negated comparison below also refuses NaN, for which both comparisons are false.
        double nplc = 0.0;
        // Out of the meter's range (or not a number) is a command error, so that
        // a reading's integration time stays a few seconds at most.
        if (!ParseNumber(args, &nplc) || !(nplc >= kMeterMinNplc && nplc <= kMeterMaxNplc)) {
            ++state_.errors;
            return;
        }
        state_.nplc = nplc;
        return;
    }
    if (HeaderMatches(header, "DETector:BANDwidth") || HeaderMatches(header, "ZERO:AUTO") ||
        HeaderMatches(header, "INPut:IMPedance:AUTO")) {
        // Accepted and ignored: no state change, no error.
        return;
    }
    if (HeaderMatches(header, "TRIGger:COUNt")) {
        double count = 0.0;
        // Only whole counts from 1 to kMeterMaxTriggerCount are taken; 0 and 2.5 count as errors.
        if (!ParseNumber(args, &count) || count < 1 || count > kMeterMaxTriggerCount ||
            count != std::floor(count)) {
            ++state_.errors;
            return;
        }
        state_.triggerCount = static_cast<int32_t>(count);
        return;
    }
    if (header == "READ?") {
        ++state_.readQueries;
        // A late answer still queued is now behind this new query, so Send logs it when it goes
        // out.
        for (Chunk& chunk : out_) {
            if (chunk.late) chunk.overtaken = true;
        }
        // Every countdown moves on each "READ?", including a silent one, so a fault set for read N
        // fires at the Nth query whatever happened to earlier ones.
        const bool late = Countdown(&faults_.lateReadAt);
        const bool silentOnce = Countdown(&faults_.silentReadAt);
        const bool overload = Countdown(&faults_.overloadReadAt) || faults_.overloadReads;
        // From its Nth "READ?" on the fault stays (marked by -1).
        if (Countdown(&faults_.nanReadsFrom)) faults_.nanReadsFrom = -1;
        const bool nanOnce = Countdown(&faults_.nanReadAt);
        const bool notANumber = nanOnce || faults_.nanReadsFrom < 0;
        const bool junk = Countdown(&faults_.junkReadAt);
        // Only one-off faults are logged; the persistent overloadReads and nanReadsFrom modes are
        // not.
        if (silentOnce) LogFault("meter.silent_read_at");
        if (overload && !faults_.overloadReads) LogFault("meter.overload_read_at");
        if (nanOnce) LogFault("meter.nan_read_at");
        if (junk) LogFault("meter.junk_read_at");
        if (late) LogFault("meter.late_read_at");
        std::string reply;
        for (int32_t k = 0; k < state_.triggerCount; ++k) {
            if (k > 0) reply += settings_.separator;
            reply += FormatReading(ReadingLocked(overload, notANumber));
        }
        // The junk line replaces all readings but still gets the terminator.
        if (junk) reply = "#E?x\x7f~!";
        reply += settings_.terminator;
        // A silent read returns before the measuring time is added, so it takes none.
        if (silentOnce || faults_.silentReads) return;
        // For example, 4 readings at 100 NPLC and 50 Hz take 4 × 100 / 50 = 8 s. The answer is due
        // then, or for a late read at the later of that and lateReadMs.
        const double seconds = state_.triggerCount * state_.nplc / settings_.lineFrequencyHz;
        const int64_t measuring = static_cast<int64_t>(seconds * kNanosPerSecond);
        state_.measuringNanos += measuring;
        Answer(reply, late ? std::max(measuring, faults_.lateReadMs * kNanosPerMs) : measuring);
        // Answer always appends, so back() is this reply.
        out_.back().late = late;
        // The last hold bytes go into a separate held chunk with the same readyAt. With 4 held,
        // "+9.90000000E+37\n" sends "+9.90000000E" and keeps "+37\n" until ReleaseHeld.
        const size_t hold = std::min(faults_.holdBackReadBytes, out_.back().bytes.size());
        if (hold > 0) {
            Chunk& last = out_.back();
            Chunk held{last.readyAt, last.bytes.substr(last.bytes.size() - hold), true};
            last.bytes.erase(last.bytes.size() - hold);
            out_.push_back(held);
        }
        return;
    }
    // Any header not matched above is an error.
    ++state_.errors;
}

}  // namespace sim
