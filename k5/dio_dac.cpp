// Digital I/O and DAC tests: the line walk for shorts, the jig's loop-back
// patterns, the DACs measured back on inputs 0 and 1, the short catalogue's
// analog loop-back points and its port-by-port digital exercise.
#include <cmath>

#include "base/text.h"
#include "device/feedback.h"
#include "device/registers.h"
#include "k5/test_functions.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "run/context.h"

namespace qdt {

namespace {

// Each DIO line also has a state register of its own at kLineStateBase + line. TestDIOShort writes
// 0 there to move one line, while every other line stays an input.
constexpr int32_t kLineStateBase = 2000;  // + line
// These are per-port register bases indexed by port 0..3, used alongside kPortStateBase: direction
// at 2600 + port and mask at 2700 + port.
constexpr int32_t kPortDirectionBase = 2600;
constexpr int32_t kPortMaskBase = 2700;
constexpr int32_t kPortCount = 4;
// 23 = 8 + 8 + 4 + 3, the widths in kPortMasks. These are bits 0..22 of a LineWord, so
// kAllLinesHigh has exactly these bits set.
constexpr int32_t kLineCount = 23;
constexpr uint32_t kAllLinesHigh = 0x7FFFFF;
// The four port registers as 8 raw bytes; the port's lines are the low byte.
constexpr int32_t kPortBytes = 2 * kPortCount;
// Each port register comes back as two bytes, and ReadPorts takes the second one, data[2 * p + 1],
// as that port's lines.
constexpr int kPortLowByte = 1;
// LineWord places ports 0..3 at bits 0, 8, 16 and 20; port 2 is four lines wide, so port 3 starts
// at 20. All high: 0x07 << 20 + 0x0F << 16 + 0xFF << 8 + 0xFF = 0x7FFFFF.
constexpr int kPort1Shift = 8;
constexpr int kPort2Shift = 16;
constexpr int kPort3Shift = 20;

// DIO Jig Test: states and directions of ports 1 to 3, and the word expected.
struct JigStep {
    // Index p is port p + 1. TestDIOJig writes all three states before any direction, all in one
    // transaction.
    uint16_t state[3];
    uint16_t direction[3];
    // The expected word packs ports 1..3 at bits 0, 8 and 16. For example, 0x70F7F is port 3 0x07,
    // port 2 0x0F and port 1 0x7F.
    uint32_t expected;
    const char* failure;
};
// There are eight steps, reported as "8 tests passed". The table begins and ends with the same
// all-input step, and TestDIOJig stops at the first step whose word differs.
constexpr JigStep kJigSteps[] = {
    {{0, 0, 0}, {0, 0, 0}, 0x70F7F, "All input: "},
    {{0, 0, 0}, {0x15, 0x05, 0x07}, 0x40, "E/C/M 0,2,4 output low: "},
    {{0x15, 0x05, 0}, {0x15, 0x05, 0x01}, 0xF7F, "E/C/M 0,2,4 output high: "},
    {{0, 0, 0}, {0x2A, 0x0A, 0x07}, 0x40, "E/C/M 1,3,5 output low: "},
    {{0x2A, 0x0A, 0}, {0x2A, 0x0A, 0x02}, 0xF7F, "E/C/M 1,3,5 output high: "},
    {{0, 0, 0}, {0, 0, 0x07}, 0xF7F, "MIO 2, output low: "},
    {{0, 0, 0}, {0, 0, 0x04}, 0xF7F, "MIO 2, output high: "},
    {{0, 0, 0}, {0, 0, 0}, 0x70F7F, "All input: "},
};
constexpr int32_t kJigPorts = 3;  // ports 1, 2, 3
// These shifts are TestDIOJig's own packing (port 1 at bit 0, port 2 at 8, port 3 at 16), not
// LineWord's.
constexpr int kPattern2Shift = 8;
constexpr int kPattern3Shift = 16;

// DAC Test: codes on outputs 0 and 1 per phase and the mean windows of the two inputs.
constexpr int32_t kDacInputCount = 2;
// Input n's volts are read as a float at register 2n: input 0 at 0, input 1 at 2.
constexpr int32_t kInputVoltsBase = 0;  // + 2n
constexpr int32_t kDacSettling = 200;
// Each phase takes 16 readings per input, interleaved input 0 then input 1, and averages them.
constexpr int kDacReadings = 16;
struct DacCheck {
    uint32_t code;
    double low;
    double high;
    const char* failure;
};
// Entry k of a phase is written to output k and judged on input k. The second phase swaps the
// codes, so each output is checked at both codes and is left at the second phase's code. Both ends
// of each window are inclusive.
constexpr DacCheck kDacPhases[2][kDacInputCount] = {
    {{0x2000, 0.5, 0.75, "DAC0 0x2000 Error: "}, {0xC000, 3.625, 3.875, "DAC1 0xC000 Error: "}},
    {{0xC000, 3.625, 3.875, "DAC0 0xC000 Error: "}, {0x2000, 0.5, 0.75, "DAC1 0x2000 Error: "}},
};

// Analog Test: output value to an output register, read back on an input.
constexpr int32_t kDacVoltsBase = 1000;  // + 2k
constexpr int32_t kAnalogTestSettling = 4;
// output selects the float register kDacVoltsBase + 2 * output, input selects the volts register
// read back, and rangeCode is the first field given to ConfigureAnalogInput. A row fails when
// |reading - expected| exceeds tolerance.
struct AnalogRow {
    int32_t output;
    float value;
    int32_t input;
    int32_t rangeCode;
    float expected;
    float tolerance;
};
// Each output is read on the input of the same number at range codes 0..3, with values a decade
// apart. For example, the 4.0 V row passes from 3.99 to 4.01 V.
constexpr AnalogRow kAnalogRows[] = {
    {0, 4.0f, 0, 0, 4.0f, 0.01f},    {0, 0.4f, 0, 1, 0.4f, 0.001f},
    {0, 0.04f, 0, 2, 0.04f, 0.001f}, {0, 0.004f, 0, 3, 0.004f, 0.001f},
    {1, 4.0f, 1, 0, 4.0f, 0.01f},    {1, 0.4f, 1, 1, 0.4f, 0.001f},
    {1, 0.04f, 1, 2, 0.04f, 0.001f}, {1, 0.004f, 1, 3, 0.004f, 0.001f},
};

constexpr int32_t kResolution = 8;

// Test DIO Operation.
constexpr int kOperationRounds = 23;
// A pass has 20 steps: steps 0..9 use fill 0 and steps 10..19 use fill 255, and StepBit picks the
// line each step moves.
constexpr int kStepsPerPass = 20;
constexpr int kStepsPerHalf = 10;
// Expected values are cut to these lines, so port 3 expects only bits 0..2 and any bit above them
// must read 0.
constexpr uint16_t kPortMasks[kPortCount] = {0xFF, 0xFF, 0x0F, 0x07};
constexpr uint16_t kAllBits = 0xFF;
constexpr uint16_t kFillHigh = 255;
// This wait follows each pass-2 step's direction change, 20 times per port sequence, which is 40
// ms.
constexpr int64_t kDirectionSettleMs = 2;

// Reads the four port registers as 8 raw bytes into their low bytes b0..b3.
int32_t ReadPorts(int32_t handle, uint32_t* b) {
    // One read of the four state registers as bytes. b is filled only when the transaction returns
    // 0; a nonzero library code is returned unchanged.
    FeedbackFrame frame;
    InitReadFrame(&frame, kPortStateBase, kPortCount, kFrameBytes);
    const int32_t result = FeedbackTransaction(handle, 1, &frame);
    if (result != 0) return result;
    for (int p = 0; p < kPortCount; ++p) b[p] = frame.data[2 * p + kPortLowByte];
    return 0;
}

uint32_t LineWord(const uint32_t* b) {
    return (b[3] << kPort3Shift) + (b[2] << kPort2Shift) + (b[1] << kPort1Shift) + b[0];
}

// Writes the four direction registers as 8 zero bytes: every line an input.
void InitAllInputsFrame(FeedbackFrame* frame) {
    InitWriteFrame(frame, kPortDirectionBase, kPortCount, kFrameBytes, 0);
}

// Returns the index of the highest set bit, or -1 when bits is 0; for example, 0x48 gives 6.
int HighestBit(uint32_t bits) {
    int highest = -1;
    for (int i = 0; bits != 0; ++i, bits >>= 1) {
        if ((bits & 1u) != 0) highest = i;
    }
    return highest;
}

// Position n % 10 selects the line: 0 moves no line, and 1..9 give 1 << (position - 1). For
// example, n = 13 gives 0x04 and n = 10 gives 0.
uint16_t StepBit(int n) {
    const int position = n % kStepsPerHalf;
    return position == 0 ? 0 : static_cast<uint16_t>(1u << (position - 1));
}

// Writes u16 values to K, R and S of a port in one transaction.
int32_t WritePortTriple(int32_t handle, int port, uint16_t mask, uint16_t direction,
                        uint16_t state) {
    FeedbackFrame frames[3];
    InitWriteFrame(&frames[0], kPortMaskBase + port, 1, kFrameU16, mask);
    InitWriteFrame(&frames[1], kPortDirectionBase + port, 1, kFrameU16, direction);
    InitWriteFrame(&frames[2], kPortStateBase + port, 1, kFrameU16, state);
    return FeedbackTransaction(handle, 3, frames);
}

int32_t WritePortPair(int32_t handle, int32_t firstAddress, uint16_t firstValue,
                      int32_t secondAddress, uint16_t secondValue) {
    FeedbackFrame frames[2];
    InitWriteFrame(&frames[0], firstAddress, 1, kFrameU16, firstValue);
    InitWriteFrame(&frames[1], secondAddress, 1, kFrameU16, secondValue);
    return FeedbackTransaction(handle, 2, frames);
}

// Both registers are read in one transaction, but only the state is handed back, and only when the
// result is 0.
int32_t ReadDirectionAndState(int32_t handle, int port, uint16_t* state) {
    FeedbackFrame frames[2];
    InitReadFrame(&frames[0], kPortDirectionBase + port, 1, kFrameU16);
    InitReadFrame(&frames[1], kPortStateBase + port, 1, kFrameU16);
    const int32_t result = FeedbackTransaction(handle, 2, frames);
    if (result == 0) *state = frames[1].asU16[0];
    return result;
}

// The first port step that read back other than driven.
struct DioMismatch {
    bool found = false;
    int port = 0;
    int round = 0;
    int pass = 0;
    int step = 0;
    uint16_t read = 0;
    uint16_t expected = 0;
};

// One port's two passes. Returns 0, or the library code that ended it; a
// read-back mismatch ends it too and is noted in mismatch (the first one only).
int32_t RunPortSequence(Env* env, int32_t handle, int port, int round, DioMismatch* mismatch) {
    const int32_t state = kPortStateBase + port;
    const int32_t direction = kPortDirectionBase + port;
    const int32_t mask = kPortMaskBase + port;
    const uint16_t lines = kPortMasks[port];
    for (int pass = 1; pass <= 2; ++pass) {
        for (int n = 0; n < kStepsPerPass; ++n) {
            const bool high = n >= kStepsPerHalf;
            const uint16_t fill = high ? kFillHigh : 0;
            const uint16_t bit = StepBit(n);
            const uint16_t keep = static_cast<uint16_t>(~bit & kAllBits);
            int32_t result = 0;
            // Pass 1 sets all lines to output, resets state to 0 and then to fill, and then writes
            // ~fill under mask keep. A good unit reads only the bit line changed, e.g. step 3
            // reads 0x04 in the low half and every line but 0x04 in the high half.
            if (pass == 1) {
                result = WritePortTriple(handle, port, 0, kAllBits, 0);
                if (result == 0) result = WritePortTriple(handle, port, 0, kAllBits, fill);
                if (result == 0) {
                    result = WritePortPair(handle, mask, keep, state,
                                           static_cast<uint16_t>(~fill & kAllBits));
                }
            } else {
                // Pass 2 sets state 0 with all lines output in the low half or input in the high
                // half. It then writes fill to direction under mask keep, so only the bit line's
                // direction flips, and reads back after the settling wait.
                result = WritePortTriple(handle, port, 0, high ? 0 : kAllBits, 0);
                if (result == 0) result = WritePortPair(handle, mask, keep, direction, fill);
                if (result == 0) Wait(env, kDirectionSettleMs, "DIO direction settling");
            }
            uint16_t read = 0;
            if (result == 0) result = ReadDirectionAndState(handle, port, &read);
            // A library failure ends the sequence at once and passes its code up; no mismatch is
            // recorded for that step.
            if (result != 0) return result;
            // The low half expects only bit high and the high half every line but bit, both
            // limited to the port's lines. Steps 0 and 10 move nothing, so they expect 0x00 and
            // all lines high.
            const uint16_t expected =
                static_cast<uint16_t>((high ? static_cast<uint16_t>(~bit) : bit) & lines);
            // A mismatch ends only this port's sequence and returns 0, so the next port and later
            // rounds still run.
            if (read != expected) {
                if (!mismatch->found) {
                    mismatch->found = true;
                    mismatch->port = port;
                    mismatch->round = round;
                    mismatch->pass = pass;
                    mismatch->step = n;
                    mismatch->read = read;
                    mismatch->expected = expected;
                }
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

int TestDIOShort(TestContext* context) {
    // The level starts at Passed. A failed resting word raises it to Fatal but the walk still
    // runs, and a walk finding then sets Error and its own message.
    context->EL = kStatusPassed;
    const int32_t handle = context->handle;
    FeedbackFrame frames[2];
    InitAllInputsFrame(&frames[0]);
    // With every line an input, the resting word must read 0x7FFFFF, all 23 lines high.
    int32_t result = FeedbackTransaction(handle, 1, frames);
    uint32_t b[kPortCount] = {};
    if (result == 0) result = ReadPorts(handle, b);
    if (result != 0) return ReportCommFailure(context, result);
    const uint32_t rest = LineWord(b);
    if (rest != kAllLinesHigh) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "All high: ");
        AppendFormat(context->Msg, sizeof context->Msg, "0x%06X expected 0x7FFFFF", rest);
    }

    for (int32_t i = 0; i < kLineCount; ++i) {
        InitAllInputsFrame(&frames[0]);
        // Each step resets all directions to input and zeroes line i's state in one transaction
        // before reading.
        InitWriteFrame(&frames[1], kLineStateBase + i, 1, kFrameU16, 0);
        result = FeedbackTransaction(handle, 2, frames);
        if (result == 0) result = ReadPorts(handle, b);
        if (result != 0) return ReportCommFailure(context, result);
        const uint32_t word = LineWord(b);
        // For example, i = 5 expects 0x7FFFDF.
        const uint32_t expected = kAllLinesHigh & ~(1u << i);
        if (word != expected) {
            // Lines that should be high but read low: the highest is the likely partner.
            const int partner = HighestBit(expected & ~word);
            CopyText(context->Msg, "Possible short DIO#: ");
            AppendFormat(context->Msg, sizeof context->Msg, "%u, ", static_cast<unsigned>(i));
            AppendFormat(context->Msg, sizeof context->Msg, "%u", static_cast<unsigned>(partner));
            context->EL = kStatusError;
            return 1;
        }
    }
    // This is also reached with the level still Fatal when only the resting word was wrong.
    CopyText(context->Msg, "All tests passed");
    return 0;
}

int TestDIOJig(TestContext* context) {
    context->EL = kStatusPassed;
    for (const JigStep& step : kJigSteps) {
        FeedbackFrame frames[2 * kJigPorts + 1];
        for (int p = 0; p < kJigPorts; ++p) {
            InitWriteFrame(&frames[p], kPortStateBase + 1 + p, 1, kFrameU16, step.state[p]);
            InitWriteFrame(&frames[kJigPorts + p], kPortDirectionBase + 1 + p, 1, kFrameU16,
                           step.direction[p]);
        }
        // Port 0 is read together with ports 1..3 but is left out of the word.
        InitReadFrame(&frames[2 * kJigPorts], kPortStateBase, kPortCount, kFrameBytes);
        const int32_t result = FeedbackTransaction(context->handle, 2 * kJigPorts + 1, frames);
        if (result != 0) return ReportCommFailure(context, result);
        const uint8_t* data = frames[2 * kJigPorts].data;
        const uint32_t b1 = data[2 + kPortLowByte];
        const uint32_t b2 = data[4 + kPortLowByte];
        const uint32_t b3 = data[6 + kPortLowByte];
        const uint32_t word = (b3 << kPattern3Shift) + (b2 << kPattern2Shift) + b1;
        // The first differing step ends the test at Fatal with its prefix and the word, e.g. "All
        // input: 0x00070FFF".
        if (word != step.expected) {
            context->EL = kStatusFatal;
            CopyText(context->Msg, step.failure);
            AppendFormat(context->Msg, sizeof context->Msg, "0x%08X", word);
            return 1;
        }
    }
    CopyText(context->Msg, "8 tests passed");
    return 0;
}

int TestDAC(TestContext* context) {
    context->EL = kStatusPassed;
    const int32_t handle = context->handle;
    for (int32_t n = 0; n < kDacInputCount; ++n) {
        // Both inputs are set up once: range code 0, kResolution, single-ended and settling 200.
        const int32_t result =
            ConfigureAnalogInput(handle, n, {0, kResolution, kSingleEnded, kDacSettling});
        if (result != 0) return ReportCommFailure(context, result);
    }
    for (const auto& phase : kDacPhases) {
        // A code the unit refused would leave the DAC where it was: judged as if set.
        for (int32_t k = 0; k < kDacInputCount; ++k) {
            const int32_t result = WriteU32(handle, kDacCodeBase + 2 * k, phase[k].code);
            if (result != 0) return ReportCommFailure(context, result);
        }
        double sums[kDacInputCount] = {0.0, 0.0};
        for (int i = 0; i < kDacReadings; ++i) {
            for (int32_t n = 0; n < kDacInputCount; ++n) {
                float volts = 0.0f;
                const int32_t result = ReadF32Register(handle, kInputVoltsBase + 2 * n, &volts);
                if (result != 0) return ReportCommFailure(context, result);
                sums[n] += volts;
            }
        }
        for (int32_t n = 0; n < kDacInputCount; ++n) {
            const double mean = sums[n] / kDacReadings;
            // The comparison is negated so that a NaN mean also fails; it prints as nan.
            if (!(mean >= phase[n].low && mean <= phase[n].high)) {
                context->EL = kStatusFatal;
                CopyText(context->Msg, phase[n].failure);
                AppendFormat(context->Msg, sizeof context->Msg, "%.03f, ", mean);
                return 1;
            }
        }
    }
    CopyText(context->Msg, "All tests passed.");
    return 0;
}

int TestAnalog(TestContext* context) {
    context->EL = kStatusPassed;
    // Without the jig option, nothing reaches the device: the level stays Passed and the function
    // returns 0.
    if ((context->options & kOptionTestJig) == 0) {
        CopyText(context->Msg, "w/o Jig test not implemented");
        return 0;
    }
    const int32_t handle = context->handle;
    // Every row is measured even after one fails; only a library failure ends the loop early,
    // through ReportCommFailure.
    for (const AnalogRow& row : kAnalogRows) {
        float reading = 0.0f;
        int32_t result = WriteF32(handle, kDacVoltsBase + 2 * row.output, row.value);
        if (result == 0) {
            result = ConfigureAnalogInput(
                handle, row.input, {row.rangeCode, kResolution, kSingleEnded, kAnalogTestSettling});
        }
        if (result == 0)
            result = ReadF32Register(handle, kInputVoltsBase + 2 * row.input, &reading);
        if (result != 0) return ReportCommFailure(context, result);
        const float error = reading - row.expected;
        // The comparison is negated so that a NaN reading fails too. No message is written, so Msg
        // keeps whatever an earlier test left.
        if (!(std::fabs(error) <= row.tolerance)) context->EL = kStatusFatal;
    }
    return context->EL == kStatusFatal ? 1 : 0;
}

int TestDIOOperation(TestContext* context) {
    // On a jig station this returns 0 and leaves the level and message untouched. Otherwise only
    // failures change them, so a good unit leaves the caller's values in place.
    if ((context->options & kOptionTestJig) != 0) return 0;
    DioMismatch mismatch;
    bool commFailure = false;
    // The loop runs 23 rounds of 4 port sequences. A communication failure is reported and the
    // loop moves on to the next port.
    for (int round = 1; round <= kOperationRounds; ++round) {
        for (int port = 0; port < kPortCount; ++port) {
            const int32_t result =
                RunPortSequence(context->platform->env, context->handle, port, round, &mismatch);
            if (result != 0) {
                ReportCommFailure(context, result);
                commFailure = true;
            }
        }
    }
    // A unit whose lines do not read back as driven fails; a communication
    // failure, already reported Fatal, outranks it.
    if (mismatch.found && !commFailure) {
        context->EL = kStatusError;
        Format500(context->Msg,
                  "DIO port %i, round %i, pass %i, step %i: 0x%02X read, 0x%02X expected",
                  mismatch.port, mismatch.round, mismatch.pass, mismatch.step, mismatch.read,
                  mismatch.expected);
        return 1;
    }
    // A communication failure alone returns 1, with ReportCommFailure's level and message left in
    // place.
    return commFailure ? 1 : 0;
}

}  // namespace qdt
