// Analog side of the simulated K5: 16 inputs with four ranges, read as volts and
// as raw conversions, the two DACs, the internal temperature sensor and the
// diagnostic code. What each input sees comes from what is connected to it: on a
// jig station the jig's wiring (see k5_jig.h), otherwise nothing (0 V), except
// the internal temperature sensor (input 14) and ground (input 15).
//
// Conversion: an input measures its pin against its negative channel (second
// setting 0..15, anything else is ground), times a per-range gain factor
// (1 unless a fault sets it). The range value written to 40000+2n selects the
// range: 9.9 (code 0), 0.9, 0.09, 0.009 (code 3); nominal volts per count are
// kAdcVoltsPerCount / 10^code around kAdcCenterCounts on a 16-bit count scale.
// The unit's own converter (per-unit center and gains, noise) and the
// calibration that turns its counts into the volts reading are in
// sim/k5_calibration.h. The raw result is counts x 256, clamped to 0..0xFFFF00.
#pragma once

#include <cstdint>

#include "sim/device_core.h"
#include "sim/k5_dio.h"
#include "sim/k5_jig.h"

namespace sim {

// Configuration of input n: its range, and three settings (the first is the
// resolution index, the second the negative channel).
constexpr uint16_t kAnalogRangeBase = 40000;     // + 2n, f32
constexpr uint16_t kAnalogSetting2Base = 41000;  // + n, u16
constexpr uint16_t kAnalogSetting1Base = 41500;  // + n, u16
constexpr uint16_t kAnalogSetting3Base = 42000;  // + 2n, f32
constexpr int kAnalogInputCount = 16;

constexpr uint16_t kAnalogVoltsBase = 0;    // + 2n, f32, read
constexpr uint16_t kAnalogRawBase = 50000;  // + 2n, u32, read
constexpr uint16_t kDacVoltsBase = 1000;    // + 2k, f32
constexpr uint16_t kDacCodeBase = 51000;    // + 2k, u32
constexpr int kDacCount = 2;
constexpr uint16_t kChainSourceRegister = 30014;          // f32: jig source level, volts
constexpr uint16_t kInternalTemperatureRegister = 60052;  // f32, kelvin
constexpr uint16_t kDiagnosticCodeRegister = 60090;       // u16, 0 = no fault
// The jig's chain-source select is digital line 5 (register 2005): high (also
// when released, by its pull-up) puts the source straight on input 8, low puts
// it through the jig's divider.
constexpr int kJigChainSelectLine = 5;
constexpr int kChainSelectDirect = 1;

constexpr int kAnalogPinCount = 16;
constexpr int kAnalogRangeCount = 4;
constexpr float kDefaultAnalogRange = 9.9f;
constexpr uint16_t kNegativeChannelGround = 199;

// Converter transfer on the widest range.
constexpr double kAdcCenterCounts = 33523.0;
constexpr double kAdcVoltsPerCount = 0.00031580578;
constexpr double kAdcFullScaleCounts = 65535.0;
constexpr double kAdcRawPerCount = 256.0;

// DAC transfer: output volts = (code - offset) / slope; the firmware turns a
// volts write into a code with its calibration constants (nominal when blank).
constexpr double kDacNominalCodesPerVolt = 13200.0;
constexpr double kDacNominalOffsetCodes = 100.0;
constexpr uint32_t kDacMaxCode = 65535;

// The chain source delivers this times the level written to 30014.
constexpr double kDefaultChainSourceGain = 1.0004;
// Nominal current sources and input bias current (SetIdealAnalog).
constexpr double kNominalSource10uA = 10e-6;
constexpr double kNominalSource200uA = 200e-6;
constexpr double kNominalInputBiasAmps = 1.5e-8;

// Internal temperature sensor: kelvin = offset + slope x volts.
constexpr double kTemperatureSensorSlope = -92.6;
constexpr double kTemperatureSensorOffset = 467.6;
// External sensor on the jig: volts x 100 is its reading in degrees Fahrenheit.
constexpr double kExternalSensorFahrenheitPerVolt = 100.0;

// What each input is wired to.
constexpr int kInputDac0 = 0;
constexpr int kInputDac1 = 1;
constexpr int kInputGroundA = 2;
constexpr int kInputGroundB = 3;
constexpr int kInputBiasShunt = 4;
constexpr int kInputExternalTemperature = 5;
constexpr int kInputSupply = 6;
constexpr int kInputSupplyShunt = 7;  // the unit's side of the supply shunt
constexpr int kInputChainPlus = 8;
constexpr int kInputChainMinus = 9;
constexpr int kInput10uA = 10;
constexpr int kInput200uA = 11;
constexpr int kInputRailMinus = 12;
constexpr int kInputRailPlus = 13;
constexpr int kInputInternalTemperature = 14;
constexpr int kInputGround = 15;

struct K5AnalogState {
    double supplyVolts = 5.0;
    double supplyAmps = 0.15;
    double railPlusVolts = 12.5;
    double railMinusVolts = -12.5;
    double internalKelvin = 300.0;
    double externalKelvin = 298.15;
    // A unit's own DACs and current sources, a little off nominal.
    double dacCodesPerVolt[kDacCount] = {13194.5, 13207.0};
    double dacOffsetCodes[kDacCount] = {101.5, 98.75};
    uint32_t dacCode[kDacCount] = {static_cast<uint32_t>(kDacNominalOffsetCodes),
                                   static_cast<uint32_t>(kDacNominalOffsetCodes)};
    double source10uA = 10.06e-6;
    double source200uA = 199.2e-6;
    double inputBiasAmps = 1.58e-8;
    double chainSourceGain = kDefaultChainSourceGain;
    // Faults: a range of an input measuring gain times its level; a test-chain
    // source that delivers nothing.
    double gain[kAnalogPinCount][kAnalogRangeCount];
    bool chainSourceDead = false;
    uint16_t diagnosticCode = 0;
    K5AnalogState() {
        for (auto& input : gain) {
            for (double& g : input) g = 1.0;
        }
    }
};

// Every method is called with the unit's lock held. Inputs, ranges and DACs out
// of range are ignored by the setters.
class K5Analog {
  public:
    // Defines the input configuration, DAC code, chain source, temperature and
    // diagnostic registers, at their power-up values.
    K5Analog(DeviceCore& core, const K5Jig& jig, const K5Dio& dio);

    // Supply through the jig, rails, the temperatures.
    void SetSupply(double volts, double amps);
    void SetRails(double plusVolts, double minusVolts);
    void SetTemperatures(double internalKelvin, double externalKelvin);
    // Output volts = (code - offsetCodes) / codesPerVolt for DAC dac (0 or 1).
    void SetDacTransfer(int dac, double codesPerVolt, double offsetCodes);
    void SetCurrentSources(double amps10uA, double amps200uA, double inputBiasAmps);
    // Range rangeCode of input measures factor times its level.
    void SetAnalogGain(int input, int rangeCode, double factor);
    // The test-chain source delivers nothing: the chain never settles.
    void SetChainSourceDead(bool dead);
    void SetChainSourceGain(double gain);
    void SetDiagnosticCode(uint16_t code);
    // DACs, current sources and the chain source exactly nominal.
    void SetNominal();
    // The unit's own DACs and sources, as a calibration would measure them.
    const K5AnalogState& State() const { return state_; }

    // What the converter needs: the range code (0..3) and first setting of an
    // input's configuration, and the level it measures on that range (its pin
    // against its negative channel, times the range's gain).
    int RangeCode(int input) const;
    uint16_t FirstSetting(int input) const;
    double MeasuredVolts(int input, int rangeCode) const;
    // A DAC's output code; the firmware's volts write sets it.
    uint32_t DacCode(int dac) const;
    void SetDacCode(int dac, uint32_t code) { state_.dacCode[dac] = code; }
    // The level the jig's test-chain source puts on input 8, and the level
    // across the bench meter (input 8 against input 9).
    double ChainVolts() const;
    double MeterInputVolts() const;

  private:
    // The level on an input's pin against ground.
    double PinVolts(int input) const;
    double DacOutputVolts(int dac) const;

    DeviceCore& core_;
    const K5Jig& jig_;
    const K5Dio& dio_;
    K5AnalogState state_;
};

}  // namespace sim
