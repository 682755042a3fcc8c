// Analog side of the simulated K5: what each input is connected to and how it
// is configured, the DAC outputs, the temperature sensor and the diagnostic code.
#include "sim/k5_analog.h"

#include <cmath>

#include "sim/register_words.h"

namespace sim {

// The gain table in K5AnalogState has kAnalogPinCount rows, while inputs are checked against
// kAnalogInputCount; keeping the two equal means every input index that passes those checks lands
// inside gain.
static_assert(kAnalogPinCount == kAnalogInputCount, "one gain row per analog input");

namespace {

constexpr double kKelvinAtZeroCelsius = 273.15;
constexpr double kFahrenheitPerKelvin = 9.0 / 5.0;
constexpr double kFahrenheitAtZeroCelsius = 32.0;
constexpr double kRangeStep = 10.0;  // each range code is ten times finer

}  // namespace

K5Analog::K5Analog(DeviceCore& core, const K5Jig& jig, const K5Dio& dio)
    : core_(core), jig_(jig), dio_(dio) {
    RegisterFile& registers = core_.Registers();
    for (int n = 0; n < kAnalogInputCount; ++n) {
        // Range and third setting are f32 values that take two words each, so input n's register
        // sits at base + 2n; the first and second settings are single u16 words at base + n.
        core_.Add(static_cast<uint16_t>(kAnalogRangeBase + 2 * n), 2, RegisterType::kF32,
                  kAccessReadWrite);
        core_.Add(static_cast<uint16_t>(kAnalogSetting2Base + n), 1, RegisterType::kU16,
                  kAccessReadWrite);
        core_.Add(static_cast<uint16_t>(kAnalogSetting1Base + n), 1, RegisterType::kU16,
                  kAccessReadWrite);
        core_.Add(static_cast<uint16_t>(kAnalogSetting3Base + 2 * n), 2, RegisterType::kF32,
                  kAccessReadWrite);
        // Power-up configuration: widest range, measured against ground.
        registers.SetF32(static_cast<uint16_t>(kAnalogRangeBase + 2 * n), kDefaultAnalogRange);
        registers.SetU16(static_cast<uint16_t>(kAnalogSetting2Base + n), kNegativeChannelGround);
    }
    for (int k = 0; k < kDacCount; ++k) {
        // Reads report the stored code. Writes clamp it to kDacMaxCode, so writing 70000 stores
        // 65535. The calibration's volts registers reach the same stored code through SetDacCode.
        core_.Add(
            static_cast<uint16_t>(kDacCodeBase + 2 * k), 2, RegisterType::kU32, kAccessReadWrite,
            [this, k](RegisterIo& io) {
                U32ToWords(state_.dacCode[k], io.words);
                return 0;
            },
            [this, k](const RegisterIo& io) {
                const uint32_t code = U32FromWords(io.words);
                state_.dacCode[k] = code > kDacMaxCode ? kDacMaxCode : code;
                return 0;
            });
    }
    core_.Add(kChainSourceRegister, 2, RegisterType::kF32, kAccessReadWrite);
    // The firmware converts the sensor's level with the nominal sensor constants.
    core_.Add(
        kInternalTemperatureRegister, 2, RegisterType::kF32, kAccessRead, [this](RegisterIo& io) {
            // PinVolts(14) is derived from internalKelvin with the same offset and slope, so this
            // round trip returns internalKelvin: 300 K gives (300 - 467.6) / -92.6 ≈ 1.810 V, and
            // 467.6 - 92.6 × 1.810 ≈ 300 K.
            const double kelvin = kTemperatureSensorOffset +
                                  kTemperatureSensorSlope * PinVolts(kInputInternalTemperature);
            F32ToWords(static_cast<float>(kelvin), io.words);
            return 0;
        });
    core_.Add(kDiagnosticCodeRegister, 1, RegisterType::kU16, kAccessRead, [this](RegisterIo& io) {
        io.words[0] = state_.diagnosticCode;
        return 0;
    });
    // After a restart the outputs are at 0 V and the chain source is off.
    core_.OnRestart([this] {
        // Code 100 is 0 V under the nominal transfer; under the unit's own DAC 0 transfer it is
        // (100 - 101.5) / 13194.5 ≈ -0.11 mV.
        for (uint32_t& code : state_.dacCode) code = static_cast<uint32_t>(kDacNominalOffsetCodes);
        core_.Registers().SetF32(kChainSourceRegister, 0.0f);
    });
}

double K5Analog::DacOutputVolts(int dac) const {
    // Inverts code = volts × codesPerVolt + offsetCodes. SetDacTransfer refuses a zero slope,
    // which keeps this division defined.
    return (static_cast<double>(state_.dacCode[dac]) - state_.dacOffsetCodes[dac]) /
           state_.dacCodesPerVolt[dac];
}

double K5Analog::ChainVolts() const {
    // Without a jig, or with the source set dead, input 8 sees 0 V whatever level was written to
    // 30014.
    if (!jig_.Attached() || state_.chainSourceDead) return 0.0;
    float level = 0.0f;
    core_.Registers().GetF32(kChainSourceRegister, &level);
    // The jig reads digital line 5 (register 2005) as its select.
    const int select = dio_.LineLevel(kJigChainSelectLine);
    const double source = level * state_.chainSourceGain;
    // Example: a level of 2.0 with the default gain 1.0004 gives 2.0008 V when the select line
    // reads 1; any other level on the line divides that by the jig's divider.
    return select == kChainSelectDirect ? source : source / kJigChainDivider;
}

// The level on an input's pin against ground.
double K5Analog::PinVolts(int input) const {
    // Inputs 14 and 15 are inside the unit, so they answer before the jig check.
    switch (input) {
        case kInputInternalTemperature:
            return (state_.internalKelvin - kTemperatureSensorOffset) / kTemperatureSensorSlope;
        case kInputGround:
            return 0.0;
        default:
            break;
    }
    if (!jig_.Attached()) return 0.0;  // nothing connected
    const K5JigParts& parts = jig_.Parts();
    switch (input) {
        case kInputDac0:
            return DacOutputVolts(0);
        case kInputDac1:
            return DacOutputVolts(1);
        case kInputBiasShunt:
            return state_.inputBiasAmps * parts.biasShunt;
        case kInputExternalTemperature:
            // Example: 298.15 K is 25 °C, which is 25 × 9/5 + 32 = 77 °F, so the pin reads 0.77 V.
            return ((state_.externalKelvin - kKelvinAtZeroCelsius) * kFahrenheitPerKelvin +
                    kFahrenheitAtZeroCelsius) /
                   kExternalSensorFahrenheitPerVolt;
        case kInputSupply:
            return state_.supplyVolts;
        case kInputSupplyShunt:
            // The supply current drops volts across the shunt, so this side reads supplyVolts less
            // supplyAmps times the shunt's resistance.
            return state_.supplyVolts - state_.supplyAmps * parts.supplyShunt;
        case kInputChainPlus:
            return ChainVolts();
        case kInput10uA:
            return state_.source10uA * parts.resistor10uA;
        case kInput200uA:
            return state_.source200uA * parts.resistor200uA;
        case kInputRailMinus:
            return state_.railMinusVolts / parts.railMinusDivider;
        case kInputRailPlus:
            return state_.railPlusVolts / parts.railPlusDivider;
        // Inputs 2, 3 and 9 have no case of their own and land here at 0 V.
        default:
            return 0.0;  // inputs the jig ties to ground
    }
}

int K5Analog::RangeCode(int input) const {
    float range = kDefaultAnalogRange;
    core_.Registers().GetF32(static_cast<uint16_t>(kAnalogRangeBase + 2 * input), &range);
    const double r = std::fabs(static_cast<double>(range));
    // The negated test sends zero and NaN to code 0, the widest range. A negative value counts by
    // its magnitude.
    if (!(r > 0.0)) return 0;
    // Counted by the range code, so rounding in the limit cannot run it on.
    int code = 0;
    double limit = 1.0;
    // Each pass moves to a ten times finer range while the value is below the current limit. 9.9
    // stays at code 0, and 0.9 stops at 1 because 0.9 is not below 0.1. 0.09 stops at 2, and 0.009
    // or anything smaller stops at 3.
    while (code < kAnalogRangeCount - 1 && r < limit) {
        ++code;
        limit /= kRangeStep;
    }
    return code;
}

// The input's pin against its negative channel, times the range's gain.
double K5Analog::MeasuredVolts(int input, int rangeCode) const {
    // 199, and any value from 16 up, means ground. A negative channel equal to the input itself
    // also subtracts nothing.
    uint16_t negative = kNegativeChannelGround;
    core_.Registers().GetU16(static_cast<uint16_t>(kAnalogSetting2Base + input), &negative);
    double v = PinVolts(input);
    if (negative < kAnalogInputCount && negative != input) v -= PinVolts(negative);
    // The factor is 1 unless SetAnalogGain set one for this input and range. rangeCode must be
    // 0..3, as RangeCode returns it.
    return v * state_.gain[input][rangeCode];
}

void K5Analog::SetSupply(double volts, double amps) {
    state_.supplyVolts = volts;
    state_.supplyAmps = amps;
}

void K5Analog::SetRails(double plusVolts, double minusVolts) {
    state_.railPlusVolts = plusVolts;
    state_.railMinusVolts = minusVolts;
}

void K5Analog::SetTemperatures(double internalKelvin, double externalKelvin) {
    state_.internalKelvin = internalKelvin;
    state_.externalKelvin = externalKelvin;
}

void K5Analog::SetDacTransfer(int dac, double codesPerVolt, double offsetCodes) {
    // A zero slope is refused because DacOutputVolts divides by it. Refused calls leave the
    // previous transfer in place.
    if (dac < 0 || dac >= kDacCount || codesPerVolt == 0.0) return;
    state_.dacCodesPerVolt[dac] = codesPerVolt;
    state_.dacOffsetCodes[dac] = offsetCodes;
}

void K5Analog::SetCurrentSources(double amps10uA, double amps200uA, double inputBiasAmps) {
    state_.source10uA = amps10uA;
    state_.source200uA = amps200uA;
    state_.inputBiasAmps = inputBiasAmps;
}

void K5Analog::SetAnalogGain(int input, int rangeCode, double factor) {
    if (input < 0 || input >= kAnalogInputCount || rangeCode < 0 ||
        rangeCode >= kAnalogRangeCount) {
        return;
    }
    state_.gain[input][rangeCode] = factor;
}

void K5Analog::SetChainSourceDead(bool dead) {
    state_.chainSourceDead = dead;
}

void K5Analog::SetChainSourceGain(double gain) {
    state_.chainSourceGain = gain;
}

void K5Analog::SetDiagnosticCode(uint16_t code) {
    state_.diagnosticCode = code;
}

// Only the DAC transfers, current sources, bias and chain gain change. Supply, rails,
// temperatures, gain factors, the dead flag and the diagnostic code stay as they were. Chain gain
// becomes exactly 1.0 rather than the default 1.0004.
void K5Analog::SetNominal() {
    for (int k = 0; k < kDacCount; ++k) {
        state_.dacCodesPerVolt[k] = kDacNominalCodesPerVolt;
        state_.dacOffsetCodes[k] = kDacNominalOffsetCodes;
    }
    state_.source10uA = kNominalSource10uA;
    state_.source200uA = kNominalSource200uA;
    state_.inputBiasAmps = kNominalInputBiasAmps;
    state_.chainSourceGain = 1.0;
}

uint16_t K5Analog::FirstSetting(int input) const {
    uint16_t setting = 0;
    core_.Registers().GetU16(static_cast<uint16_t>(kAnalogSetting1Base + input), &setting);
    return setting;
}

double K5Analog::MeterInputVolts() const {
    // PinVolts has no case for input 9, so with a jig attached this equals ChainVolts, and without
    // a jig both sides are 0 V.
    return PinVolts(kInputChainPlus) - PinVolts(kInputChainMinus);
}

uint32_t K5Analog::DacCode(int dac) const {
    // A DAC index outside 0 and 1 reads as code 0 rather than indexing past the two entries.
    if (dac < 0 || dac >= kDacCount) return 0;
    return state_.dacCode[dac];
}

}  // namespace sim
