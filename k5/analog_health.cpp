// Analog health tests: the device's own diagnostic and its analog test chain,
// supply voltage and current, the Vm+ and Vm- rails, and the temperatures.
#include <cstdlib>

#include "base/numbers.h"
#include "base/text.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "k5/test_functions.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "run/context.h"

namespace qdt {

namespace {

constexpr int32_t kDiagnosticCodeRegister = 60090;
constexpr int32_t kMainOscillatorFailure = 2950;

// Analog test chain: input 8 against input 9, source level at 30014.
constexpr int32_t kChainInput = 8;
constexpr int32_t kChainResolution = 8;
constexpr int32_t kChainNegative = 9;
constexpr int32_t kChainSettling = 100;
constexpr int32_t kChainRawRegister = 50016;
constexpr int32_t kChainRound1Range = 1;
constexpr int32_t kChainRound2Range = 2;
constexpr int32_t kChainRound1Select = 1;
constexpr int32_t kChainRound2Select = 0;
constexpr float kChainRound1Level = 0.5f;
constexpr float kChainRound2Level = 1.12f;
constexpr int64_t kChainGainTolerance = 524288;  // 0x80000
// Search for the source level that brings the raw reading into the window.
constexpr uint32_t kChainWindowLow = 12578816;   // 0xBFF000
constexpr uint32_t kChainWindowHigh = 12587008;  // 0xC01000
constexpr float kChainLevelStep = 0.0003f;
constexpr int64_t kChainSearchWaitMs = 20;
constexpr int32_t kChainSearchMaxReadings = 65000;

struct GainCheck {
    int32_t rangeCode;
    int64_t expected;
    const char* message;
};
constexpr GainCheck kRound1Checks[] = {
    {0, 8985664, "Gain error, Round 1, 10V, "},
    {1, 12595968, "Gain error, Round 1, 1V, "},
    {2, 16776960, "Gain error, Round 1, 0.1V, "},
};
constexpr GainCheck kRound2Checks[] = {
    {1, 8984320, "Gain error, Round 2, 1V, "},
    {2, 12585856, "Gain error, Round 2, 0.1V, "},
    {3, 16776960, "Gain error, Round 2, 0.01V, "},
};
constexpr int kGainChecksPerRound = 3;

// Every other configuration here: resolution 8, single-ended.
constexpr int32_t kResolution = 8;

// Supply: input 6 at range 0, then against input 7 (the shunt) at range 2.
constexpr int32_t kSupplyInput = 6;
constexpr int32_t kSupplyVoltsRegister = 12;
constexpr int32_t kSupplyShuntNegative = 7;
constexpr int32_t kSupplySettling = 200;
constexpr int32_t kShuntRange = 2;
constexpr int kJigSupplyShuntIndex = 4;
constexpr float kVsMinimum = 4.2f;
constexpr float kVsMinimumToCalibrate = 4.7f;
constexpr float kVsMaximum = 5.5f;

// Rails: Vm- on input 12, Vm+ on input 13, scaled by the jig's multipliers.
constexpr int32_t kRailMinusInput = 12;
constexpr int32_t kRailPlusInput = 13;
constexpr int32_t kRailMinusRegister = 24;
constexpr int32_t kRailPlusRegister = 26;
constexpr int32_t kRailSettling = 200;
constexpr int kJigRailPlusIndex = 0;
constexpr int kJigRailMinusIndex = 1;
constexpr float kRailPlusLow = 11.0f;
constexpr float kRailPlusHigh = 14.0f;
constexpr float kRailMinusLow = -14.0f;
constexpr float kRailMinusHigh = -11.0f;

// Temperatures: internal sensor (input 14, kelvin at 60052), external sensor on
// the jig (input 5, volts x 100 = degrees Fahrenheit).
constexpr int32_t kInternalSensorInput = 14;
constexpr int32_t kInternalTemperatureRegister = 60052;
constexpr int32_t kExternalSensorInput = 5;
constexpr int32_t kExternalSensorRegister = 10;
constexpr int32_t kTemperatureSettling = 1000;
constexpr float kFahrenheitPerVolt = 100.0f;
constexpr float kFahrenheitAtZeroCelsius = 32.0f;
constexpr float kCelsiusPerFahrenheitNumerator = 5.0f;
constexpr float kCelsiusPerFahrenheitDenominator = 9.0f;
constexpr double kKelvinAtZeroCelsius = 273.15;
constexpr float kWideTemperatureLow = 280.0f;
constexpr float kWideTemperatureHigh = 315.0f;
constexpr float kCalTemperatureLow = 290.0f;
constexpr float kCalTemperatureHigh = 308.0f;

// One raw reading of the chain. 0 or the library code of the failed read.
int32_t ReadChainRaw(int32_t handle, uint32_t* raw) {
    double value = 0.0;
    const int32_t result = QDM_eReadAddress(handle, kChainRawRegister, QDM_UINT32, &value);
    *raw = TruncateToU32(value);
    return result;
}

// Checks the chain's reading at each range of the round against its expected
// value. Returns false with EL and Msg set at the first one too far off, or at
// a refused setup or a failed read (the communication-failure report).
bool CheckGains(TestContext* context, const GainCheck* checks) {
    for (int i = 0; i < kGainChecksPerRound; ++i) {
        uint32_t raw = 0;
        int32_t result = ConfigureAnalogInput(
            context->handle, kChainInput,
            {checks[i].rangeCode, kChainResolution, kChainNegative, kChainSettling});
        if (result == 0) result = ReadChainRaw(context->handle, &raw);
        if (result != 0) {
            ReportCommFailure(context, result);
            return false;
        }
        if (std::llabs(static_cast<int64_t>(raw) - checks[i].expected) > kChainGainTolerance) {
            context->EL = kStatusFatal;
            CopyText(context->Msg, checks[i].message);
            AppendFormat(context->Msg, sizeof context->Msg, " %X", raw);
            return false;
        }
    }
    return true;
}

int ReportChainNotResponding(TestContext* context) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, "Analog test chain not responding..");
    AppendFormat(context->Msg, sizeof context->Msg, " %X", 0u);
    return 1;
}

// Steps the source level from startLevel until the chain's reading lies in the
// window. kChainSearchExhausted when the count of readings passes its bound
// (the reading that passes it is taken but not judged); the library code of a
// refused level write or a failed read, which would leave the search stepping
// on a level never set or a reading never taken.
constexpr int32_t kChainSearchExhausted = -1;
int32_t SearchChainLevel(Env* env, int32_t handle, float startLevel) {
    float level = startLevel;
    for (int32_t readings = 1;; ++readings) {
        int32_t result = WriteF32(handle, kJigSourceRegister, level);
        if (result != 0) return result;
        Wait(env, kChainSearchWaitMs, "chain source settling");
        uint32_t raw = 0;
        result = ReadChainRaw(handle, &raw);
        if (result != 0) return result;
        if (readings > kChainSearchMaxReadings) return kChainSearchExhausted;
        if (raw > kChainWindowHigh) {
            level -= kChainLevelStep;
        } else if (raw < kChainWindowLow) {
            level += kChainLevelStep;
        } else {
            return 0;
        }
    }
}

// One round of the chain check: the input on its range, the source's path,
// the level search, the gains. Returns false with EL and Msg set.
bool ChainRound(TestContext* context, int32_t rangeCode, int32_t select, float startLevel,
                const GainCheck* checks) {
    const int32_t handle = context->handle;
    int32_t result = ConfigureAnalogInput(
        handle, kChainInput, {rangeCode, kChainResolution, kChainNegative, kChainSettling});
    if (result == 0) result = WriteRegister2005(handle, select);
    if (result == 0) result = SearchChainLevel(context->platform->env, handle, startLevel);
    if (result == kChainSearchExhausted) {
        ReportChainNotResponding(context);
        return false;
    }
    if (result != 0) {
        ReportCommFailure(context, result);
        return false;
    }
    return CheckGains(context, checks);
}

}  // namespace

int TestSelfDiagnostic(TestContext* context) {
    context->EL = kStatusPassed;
    uint16_t code = 0;
    const int32_t result = ReadU16Register(context->handle, kDiagnosticCodeRegister, &code);
    if (result != 0) return ReportCommFailure(context, result);
    if (code != 0) {
        context->EL = kStatusFatal;
        if (code == kMainOscillatorFailure) {
            CopyText(context->Msg, "Main OSC Failure.");
            AppendFormat(context->Msg, sizeof context->Msg, " (%i)", code);
        } else {
            CopyText(context->Msg, "Diagnostic code:");
            AppendFormat(context->Msg, sizeof context->Msg, " %i", code);
        }
        return 1;
    }
    CopyText(context->Msg, "No problems detected.");
    if ((context->options & kOptionTestJig) == 0) return 0;

    if (!ChainRound(context, kChainRound1Range, kChainRound1Select, kChainRound1Level,
                    kRound1Checks)) {
        return 1;
    }
    if (!ChainRound(context, kChainRound2Range, kChainRound2Select, kChainRound2Level,
                    kRound2Checks)) {
        return 1;
    }
    const int32_t restored = WriteRegister2005(context->handle, kChainRound1Select);
    if (restored != 0) return ReportCommFailure(context, restored);
    return 0;
}

int TestVsAndCurrent(TestContext* context) {
    context->EL = kStatusPassed;
    if ((context->options & kOptionTestJig) == 0) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Test Jig Required.");
        return 1;
    }
    const int32_t handle = context->handle;
    float vs = 0.0f;
    float shunt = 0.0f;
    int32_t result =
        ConfigureAnalogInput(handle, kSupplyInput, {0, kResolution, kSingleEnded, kSupplySettling});
    if (result == 0) result = ReadF32Register(handle, kSupplyVoltsRegister, &vs);
    if (result == 0) {
        result =
            ConfigureAnalogInput(handle, kSupplyInput,
                                 {kShuntRange, kResolution, kSupplyShuntNegative, kSupplySettling});
    }
    if (result == 0) result = ReadF32Register(handle, kSupplyVoltsRegister, &shunt);
    if (result != 0) return ReportCommFailure(context, result);

    const float is = shunt / static_cast<float>(context->jigValues[kJigSupplyShuntIndex]);
    const char* failure = nullptr;
    // A reading that is not a number counts as too low rather than passing.
    if (!(vs >= kVsMinimum)) {
        failure = "Vs too low: ";
    } else if (vs < kVsMinimumToCalibrate && (context->options & kOptionCalibrationRun) != 0) {
        failure = "Vs too low to Cal: ";
    } else if (vs > kVsMaximum) {
        failure = "Vs too high: ";
    }
    if (failure != nullptr) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, failure);
        AppendFormat(context->Msg, sizeof context->Msg, "%.03f", vs);
        return 1;
    }
    Format500(context->Msg, "Vs: %.03fV, ", vs);
    AppendFormat(context->Msg, sizeof context->Msg, "Is: %.03fA", is);
    return 0;
}

int TestVmux(TestContext* context) {
    context->EL = kStatusPassed;
    const int32_t handle = context->handle;
    float minusInput = 0.0f;
    float plusInput = 0.0f;
    int32_t result = ConfigureAnalogInput(handle, kRailMinusInput,
                                          {0, kResolution, kSingleEnded, kRailSettling});
    if (result == 0) {
        result = ConfigureAnalogInput(handle, kRailPlusInput,
                                      {0, kResolution, kSingleEnded, kRailSettling});
    }
    if (result == 0) result = ReadF32Register(handle, kRailMinusRegister, &minusInput);
    if (result == 0) result = ReadF32Register(handle, kRailPlusRegister, &plusInput);
    if (result != 0) return ReportCommFailure(context, result);

    const float vmPlus = plusInput * static_cast<float>(context->jigValues[kJigRailPlusIndex]);
    const float vmMinus = minusInput * static_cast<float>(context->jigValues[kJigRailMinusIndex]);
    // Written so that a reading that is not a number fails too.
    const bool plusGood = vmPlus >= kRailPlusLow && vmPlus <= kRailPlusHigh;
    const bool minusGood = vmMinus >= kRailMinusLow && vmMinus <= kRailMinusHigh;
    if (!plusGood || !minusGood) context->EL = kStatusFatal;
    Format500(context->Msg, "Vm+: %.03fV, ", vmPlus);
    AppendFormat(context->Msg, sizeof context->Msg, "Vm-: %.03fV", vmMinus);
    return context->EL != kStatusPassed ? 1 : 0;
}

int TestTemperatureSensor(TestContext* context) {
    context->EL = kStatusPassed;
    const int32_t handle = context->handle;
    float internal = 0.0f;
    int32_t result = WriteU16(handle, kAnalogEnableRegister, 1);
    if (result == 0) {
        result = ConfigureAnalogInput(handle, kInternalSensorInput,
                                      {0, kResolution, kSingleEnded, kTemperatureSettling});
    }
    if (result == 0) result = ReadF32Register(handle, kInternalTemperatureRegister, &internal);
    if (result != 0) return ReportCommFailure(context, result);
    Format500(context->Msg, "Tin: %.02fK", internal);

    bool measuredExternal = false;
    float external = 0.0f;
    if ((context->options & kOptionTestJig) != 0) {
        float volts = 0.0f;
        result = ConfigureAnalogInput(handle, kExternalSensorInput,
                                      {0, kResolution, kSingleEnded, kTemperatureSettling});
        if (result == 0) result = ReadF32Register(handle, kExternalSensorRegister, &volts);
        if (result != 0) return ReportCommFailure(context, result);
        const float celsius = (volts * kFahrenheitPerVolt - kFahrenheitAtZeroCelsius) *
                              kCelsiusPerFahrenheitNumerator / kCelsiusPerFahrenheitDenominator;
        external = static_cast<float>(static_cast<double>(celsius) + kKelvinAtZeroCelsius);
        measuredExternal = true;
        AppendFormat(context->Msg, sizeof context->Msg, ", Tex: %.02fK", external);
    }

    if ((context->options & kOptionCalibrationRun) == 0) {
        if (!(internal >= kWideTemperatureLow && internal <= kWideTemperatureHigh)) {
            context->EL = kStatusWarning;
        }
        return 0;
    }
    const char* failure = nullptr;
    float shown = 0.0f;
    if (!(internal >= kCalTemperatureLow && internal <= kCalTemperatureHigh)) {
        failure = "Int Temp: ";
        shown = internal;
    } else if (measuredExternal &&
               !(external >= kCalTemperatureLow && external <= kCalTemperatureHigh)) {
        failure = "Ext Temp: ";
        shown = external;
    }
    if (failure == nullptr) return 0;
    context->EL = kStatusFatal;
    CopyText(context->Msg, failure);
    AppendFormat(context->Msg, sizeof context->Msg, "%.02fK", shown);
    AppendFormat(context->Msg, sizeof context->Msg, ", %.02f to %.02f required", kCalTemperatureLow,
                 kCalTemperatureHigh);
    return 1;
}

}  // namespace qdt
