// The simulated K5's converter as one unit has it, and the calibration its
// firmware applies. The converter differs from nominal per unit (a center and a
// gain on each side of it, per range, for the standard converter (HS, first
// setting up to 8) and the high-resolution one (HR, first settings 9 to 12, Max
// edition only)) and adds noise that depends on range and first setting. The
// firmware turns counts into volts, and DAC volts into codes, with the
// constants of the calibration record in flash (0x3C4000: 41 big-endian floats,
// in the station's table order), taken up when the unit starts; a blank record
// gives the nominal constants. So a correct calibration makes the volts
// readings match the meter, and a wrong one does not.
//
// Noise: each conversion of an input adds the next value of a 16-step pattern
// (kept per input) scaled to the setup's peak-to-peak noise in counts. Any 16
// conversions in a row span exactly that peak-to-peak, and any 16 in a row (or
// every second or fourth of 64) average to the noise-free result.
//
// Residuals: what no calibration removes, as a real converter has it. Each
// converter bows smoothly away from the straight line between its center and
// the ends of its range (inlCounts at its largest), each input adds a small
// offset of its own, and every conversion adds white noise (a bounded,
// near-normal draw) on top of the pattern. All come from one seed, so a run is
// repeatable. A model starts without them (its tests see the pattern alone);
// the simulated bench gives its unit kTypicalResiduals.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device_core.h"
#include "sim/k5_analog.h"
#include "sim/k5_identity.h"

namespace sim {

// Calibration record in flash.
constexpr uint32_t kCalibrationRecordAddress = 0x3C4000;
constexpr int kCalibrationWordCount = 41;
constexpr uint32_t kCalibrationRecordBytes = 512;
constexpr uint32_t kCalibrationWordBytes = 4;
constexpr int kCalibrationWordsPerRange = 4;  // PSlope, NSlope, Center, Offset
constexpr int kCalibrationHSFirstWord = 0;
constexpr int kCalibrationHRFirstWord = 16;
constexpr int kCalibrationDacFirstWord = 32;  // Slope, Offset per DAC
constexpr int kCalibrationWordsPerDac = 2;
constexpr int kCalibrationTempSlopeWord = 36;
constexpr int kCalibrationTempOffsetWord = 37;
constexpr int kCalibrationSource10uAWord = 38;
constexpr int kCalibrationSource200uAWord = 39;
constexpr int kCalibrationBiasWord = 40;
constexpr uint8_t kCalibrationErasedByte = 0xFF;

// The two converters.
constexpr int kConverterHS = 0;
constexpr int kConverterHR = 1;
constexpr int kConverterCount = 2;
constexpr int kConverterRangeCount = 4;
// First setting (41500+n): the resolution index. From kHighResolutionFirst the
// Max edition converts with its HR converter; settings above kMaxResolution
// count as kMaxResolution, and a unit without the Max edition stops at
// kMaxStandardResolution.
constexpr uint16_t kHighResolutionFirst = 9;
constexpr uint16_t kMaxStandardResolution = 8;
constexpr uint16_t kMaxResolution = 12;
constexpr int kResolutionCount = kMaxResolution + 1;
constexpr int kNoisePatternLength = 16;

// One range of one converter: counts = center + volts x gain / nominal volts
// per count, with positiveGain above the center and negativeGain below it.
struct K5ConverterTransfer {
    double centerCounts;
    double positiveGain;
    double negativeGain;
};

// One range's constants as the firmware applies them: volts = (counts -
// center) x pSlope at or above the center, offset - counts x nSlope below it.
struct K5AppliedConstants {
    double pSlope;
    double nSlope;
    double center;
    double offset;
};

// Per-unit defaults: near nominal, as a real unit is, so that calibration
// finds something.
extern const K5ConverterTransfer kDefaultConverterTransfer[kConverterCount][kConverterRangeCount];
// Peak-to-peak noise in counts at first setting 1, per range, and the factor
// each first setting applies to it.
extern const double kDefaultNoiseCounts[kConverterRangeCount];
extern const double kResolutionNoiseFactor[kResolutionCount];

struct K5Residuals {
    double inlCounts[kConverterCount];  // largest bow of each converter, counts
    double inputOffsetCounts;           // per-input offsets lie within +-this
    double whiteNoiseFraction;          // standard deviation, of the setup's peak-to-peak
    uint32_t seed;
};
constexpr K5Residuals kNoResiduals = {{0.0, 0.0}, 0.0, 0.0, 1};
constexpr K5Residuals kTypicalResiduals = {{0.9, 0.6}, 0.6, 0.08, 1};

struct K5CalibrationState {
    K5ConverterTransfer transfer[kConverterCount][kConverterRangeCount];
    double noiseCounts[kConverterRangeCount][kResolutionCount];
    double noiseScale = 1.0;  // fault: multiplies every noise
    // Taken up from the flash record when the unit starts.
    K5AppliedConstants applied[kConverterCount][kConverterRangeCount];
    double dacCodesPerVolt[kDacCount];
    double dacOffsetCodes[kDacCount];
    bool recordBlank = true;
    // Fault: the word taken up times this factor (-1: no word).
    int scaledWord = -1;
    double wordScale = 1.0;
    // Next pattern step per input; conversions advance it even in const reads.
    mutable uint32_t noisePhase[kAnalogPinCount] = {};
    K5Residuals residuals = kNoResiduals;
    double inputOffsetCounts[kAnalogPinCount] = {};  // drawn from residuals.seed
    // The white noise's generator and each input's last draw (for observers).
    mutable uint64_t whiteState = 0;
    mutable double lastWhite[kAnalogPinCount] = {};
    K5CalibrationState();
    // Draws the input offsets and restarts the white noise from residuals.seed.
    void SeedResiduals();
};

// Every method is called with the unit's lock held. The converter measures what
// the analog side puts on its inputs; the edition decides whether the HR
// converter is there. Converters, ranges and settings out of range are ignored.
class K5Calibration {
  public:
    // Asked on every read of input n's volts: true to answer NaN (a fault).
    using NanVoltsFault = std::function<bool(int input)>;

    // Defines the inputs' volts and raw registers and the DACs' volts
    // registers, and takes up the calibration record in flash (again at every restart).
    K5Calibration(DeviceCore& core, const K5Identity& identity, K5Analog& analog,
                  NanVoltsFault nanVoltsFault);

    // The unit's own converter per converter (kConverterHS, kConverterHR) and
    // range code, its input noise per range code and first setting
    // (peak-to-peak counts), and a fault scaling all noise.
    void SetConverterTransfer(int converter, int rangeCode, const K5ConverterTransfer& transfer);
    K5ConverterTransfer ConverterTransfer(int converter, int rangeCode) const;
    void SetAnalogNoise(int rangeCode, int firstSetting, double peakToPeakCounts);
    void SetAnalogNoiseScale(double factor);
    // Fault: the firmware takes up word `word` of the record times factor (a
    // constant off in the record), now and at every restart.
    void SetWordScale(int word, double factor);
    // What calibration leaves (bow, input offsets, white noise), redrawn from its seed.
    void SetResiduals(const K5Residuals& residuals);
    K5Residuals Residuals() const;
    // The converter exactly nominal, without noise or residuals.
    void SetIdeal();
    // Writes the record that calibrates this unit exactly (its own converters,
    // DACs and sources; HR words zero without the Max edition) straight into
    // flash, as a calibration station would have left it; taken up at the next restart.
    void StoreExactCalibration();
    // The constants the firmware took up from the record when it started.
    K5AppliedConstants AppliedConstants(int converter, int rangeCode) const;

    // A conversion of input n in volts as the firmware reports it; Observed*
    // look at the last conversion again without converting: what the input
    // measures now with its present configuration, clamped to its range, with
    // the noise of its last conversion (0 for an input the unit does not have).
    float InputVolts(int input) const { return CalibratedVolts(input, true); }
    float ObservedVolts(int input) const {
        return input >= 0 && input < kAnalogInputCount ? CalibratedVolts(input, false) : 0.0f;
    }
    uint32_t ObservedRaw(int input) const {
        return input >= 0 && input < kAnalogInputCount ? Convert(input, false, nullptr) : 0;
    }

  private:
    void LoadRecord();
    int ConverterOf(int input, uint16_t* resolution) const;
    // One conversion: the raw result, and in *counts (if not null) the counts
    // before rounding. advance: a real conversion, moving the noise pattern on;
    // otherwise the last conversion's noise again (observers).
    uint32_t Convert(int input, bool advance, double* counts) const;
    float CalibratedVolts(int input, bool advance) const;
    uint32_t DacCodeForVolts(int dac, double volts) const;

    DeviceCore& core_;
    const K5Identity& identity_;
    K5Analog& analog_;
    NanVoltsFault nanVoltsFault_;
    K5CalibrationState state_;
};

}  // namespace sim
