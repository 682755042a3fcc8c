// Analog side of the simulated K5: what each input is connected to, the
// converter, the DACs, the temperature sensor and the diagnostic code.
#include <cmath>
#include <limits>

#include "sim/fault_countdown.h"
#include "sim/k5_model.h"
#include "sim/register_words.h"

namespace sim {

static_assert(kAnalogPinCount == kAnalogInputCount, "one gain row per analog input");

namespace {

constexpr double kKelvinAtZeroCelsius = 273.15;
constexpr double kFahrenheitPerKelvin = 9.0 / 5.0;
constexpr double kFahrenheitAtZeroCelsius = 32.0;
constexpr double kRangeStep = 10.0;  // each range code is ten times finer

}  // namespace

void K5Model::DefineAnalog() {
    for (int n = 0; n < kAnalogInputCount; ++n) {
        // Power-up configuration: widest range, measured against ground.
        registers_.SetF32(static_cast<uint16_t>(kAnalogRangeBase + 2 * n), kDefaultAnalogRange);
        registers_.SetU16(static_cast<uint16_t>(kAnalogSetting2Base + n), kNegativeChannelGround);
        core_.Add(static_cast<uint16_t>(kAnalogVoltsBase + 2 * n), 2, RegisterType::kF32,
                  kAccessRead, [this, n](RegisterIo& io) {
                      float volts = InputVoltsLocked(n);
                      if (n == faults_.nanVoltsInput &&
                          FaultFires(&faults_.nanVoltsAt, faults_.nanVoltsEvery)) {
                          volts = std::numeric_limits<float>::quiet_NaN();
                      }
                      F32ToWords(volts, io.words);
                      return 0;
                  });
        core_.Add(static_cast<uint16_t>(kAnalogRawBase + 2 * n), 2, RegisterType::kU32, kAccessRead,
                  [this, n](RegisterIo& io) {
                      U32ToWords(InputRawLocked(n), io.words);
                      return 0;
                  });
    }
    for (int k = 0; k < kDacCount; ++k) {
        // A volts write becomes a code through the DAC constants the unit took up.
        core_.Add(static_cast<uint16_t>(kDacVoltsBase + 2 * k), 2, RegisterType::kF32,
                  kAccessReadWrite, nullptr, [this, k](const RegisterIo& io) {
                      analog_.dacCode[k] =
                          DacCodeForVoltsLocked(k, static_cast<double>(F32FromWords(io.words)));
                      return 0;
                  });
        core_.Add(
            static_cast<uint16_t>(kDacCodeBase + 2 * k), 2, RegisterType::kU32, kAccessReadWrite,
            [this, k](RegisterIo& io) {
                U32ToWords(analog_.dacCode[k], io.words);
                return 0;
            },
            [this, k](const RegisterIo& io) {
                const uint32_t code = U32FromWords(io.words);
                analog_.dacCode[k] = code > kDacMaxCode ? kDacMaxCode : code;
                return 0;
            });
    }
    core_.Add(kChainSourceRegister, 2, RegisterType::kF32, kAccessReadWrite);
    // The firmware converts the sensor's level with the nominal sensor constants.
    core_.Add(
        kInternalTemperatureRegister, 2, RegisterType::kF32, kAccessRead, [this](RegisterIo& io) {
            const double kelvin = kTemperatureSensorOffset +
                                  kTemperatureSensorSlope * PinVolts(kInputInternalTemperature);
            F32ToWords(static_cast<float>(kelvin), io.words);
            return 0;
        });
    core_.Add(kDiagnosticCodeRegister, 1, RegisterType::kU16, kAccessRead, [this](RegisterIo& io) {
        io.words[0] = analog_.diagnosticCode;
        return 0;
    });
    // After a restart the outputs are at 0 V and the chain source is off.
    core_.OnRestart([this] {
        for (uint32_t& code : analog_.dacCode) code = static_cast<uint32_t>(kDacNominalOffsetCodes);
        registers_.SetF32(kChainSourceRegister, 0.0f);
    });
}

double K5Model::DacOutputVolts(int dac) const {
    return (static_cast<double>(analog_.dacCode[dac]) - analog_.dacOffsetCodes[dac]) /
           analog_.dacCodesPerVolt[dac];
}

double K5Model::JigChainVoltsLocked() const {
    if (!jig_.Attached() || analog_.chainSourceDead) return 0.0;
    float level = 0.0f;
    registers_.GetF32(kChainSourceRegister, &level);
    // The jig reads digital line 5 (register 2005) as its select.
    const int select = dio_.LineLevel(kJigChainSelectLine);
    const double source = level * calibration_.chainSourceGain;
    return select == kChainSelectDirect ? source : source / kJigChainDivider;
}

// The level on an input's pin against ground.
double K5Model::PinVolts(int input) const {
    switch (input) {
        case kInputInternalTemperature:
            return (analog_.internalKelvin - kTemperatureSensorOffset) / kTemperatureSensorSlope;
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
            return analog_.inputBiasAmps * parts.biasShunt;
        case kInputExternalTemperature:
            return ((analog_.externalKelvin - kKelvinAtZeroCelsius) * kFahrenheitPerKelvin +
                    kFahrenheitAtZeroCelsius) /
                   kExternalSensorFahrenheitPerVolt;
        case kInputSupply:
            return analog_.supplyVolts;
        case kInputSupplyShunt:
            return analog_.supplyVolts - analog_.supplyAmps * parts.supplyShunt;
        case kInputChainPlus:
            return JigChainVoltsLocked();
        case kInput10uA:
            return analog_.source10uA * parts.resistor10uA;
        case kInput200uA:
            return analog_.source200uA * parts.resistor200uA;
        case kInputRailMinus:
            return analog_.railMinusVolts / parts.railMinusDivider;
        case kInputRailPlus:
            return analog_.railPlusVolts / parts.railPlusDivider;
        default:
            return 0.0;  // inputs the jig ties to ground
    }
}

int K5Model::RangeCode(int input) const {
    float range = kDefaultAnalogRange;
    registers_.GetF32(static_cast<uint16_t>(kAnalogRangeBase + 2 * input), &range);
    const double r = std::fabs(static_cast<double>(range));
    if (!(r > 0.0)) return 0;
    int code = 0;
    for (double limit = 1.0; code < kAnalogRangeCount - 1 && r < limit; limit /= kRangeStep) {
        ++code;
    }
    return code;
}

// The input's pin against its negative channel, times the range's gain.
double K5Model::MeasuredVolts(int input, int rangeCode) const {
    uint16_t negative = kNegativeChannelGround;
    registers_.GetU16(static_cast<uint16_t>(kAnalogSetting2Base + input), &negative);
    double v = PinVolts(input);
    if (negative < kAnalogInputCount && negative != input) v -= PinVolts(negative);
    return v * analog_.gain[input][rangeCode];
}

void K5Model::SetSupply(double volts, double amps) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.supplyVolts = volts;
    analog_.supplyAmps = amps;
}

void K5Model::SetRails(double plusVolts, double minusVolts) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.railPlusVolts = plusVolts;
    analog_.railMinusVolts = minusVolts;
}

void K5Model::SetTemperatures(double internalKelvin, double externalKelvin) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.internalKelvin = internalKelvin;
    analog_.externalKelvin = externalKelvin;
}

void K5Model::SetDacTransfer(int dac, double codesPerVolt, double offsetCodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dac < 0 || dac >= kDacCount || codesPerVolt == 0.0) return;
    analog_.dacCodesPerVolt[dac] = codesPerVolt;
    analog_.dacOffsetCodes[dac] = offsetCodes;
}

void K5Model::SetCurrentSources(double amps10uA, double amps200uA, double inputBiasAmps) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.source10uA = amps10uA;
    analog_.source200uA = amps200uA;
    analog_.inputBiasAmps = inputBiasAmps;
}

void K5Model::SetAnalogGain(int input, int rangeCode, double factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input < 0 || input >= kAnalogInputCount || rangeCode < 0 ||
        rangeCode >= kAnalogRangeCount) {
        return;
    }
    analog_.gain[input][rangeCode] = factor;
}

void K5Model::SetChainSourceDead(bool dead) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.chainSourceDead = dead;
}

void K5Model::SetDiagnosticCode(uint16_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.diagnosticCode = code;
}

double K5Model::AnalogInputVolts(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input < 0 || input >= kAnalogInputCount) return 0.0;
    return CalibratedVoltsLocked(input, false);
}

uint32_t K5Model::AnalogInputRaw(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input < 0 || input >= kAnalogInputCount) return 0;
    return ConvertLocked(input, false, nullptr);
}

uint32_t K5Model::DacCode(int dac) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dac < 0 || dac >= kDacCount) return 0;
    return analog_.dacCode[dac];
}

double K5Model::JigChainVolts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return JigChainVoltsLocked();
}

}  // namespace sim
