// The simulated K5's own converter (per-unit transfer and noise), the
// calibration its firmware takes up from flash and applies to the inputs'
// volts readings and the DACs' volts writes.
#include "sim/k5_calibration.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/byte_order.h"
#include "sim/register_words.h"

namespace sim {

// Indexed by converter (HS, HR), then by range code. Each entry is {centerCounts, positiveGain,
// negativeGain} and is copied into every new K5CalibrationState.
const K5ConverterTransfer kDefaultConverterTransfer[kConverterCount][kConverterRangeCount] = {
    {
        {33526.5, 1.00042, 1.00035},
        {33520.25, 0.99962, 0.99968},
        {33531.0, 1.00047, 1.00039},
        {33545.75, 0.99955, 0.99961},
    },
    {
        {33524.75, 1.00021, 1.00018},
        {33522.0, 0.99984, 0.99987},
        {33527.5, 1.00028, 1.00024},
        {33536.25, 0.99972, 0.99977},
    },
};

// The state constructor multiplies each range's value by the first setting's factor: range 2 at
// first setting 2 gives 11.8 × 0.75 = 8.85 counts peak-to-peak.
const double kDefaultNoiseCounts[kConverterRangeCount] = {3.2, 4.1, 11.8, 45.1};

// Thirteen factors, one per first setting 0..12, matching kResolutionCount.
const double kResolutionNoiseFactor[kResolutionCount] = {
    1.0, 1.0, 0.75, 0.56, 0.42, 0.32, 0.25, 0.2, 0.1625, 0.13, 0.105, 0.085, 0.066,
};

namespace {

constexpr double kRangeStep = 10.0;  // each range code is ten times finer
// 65535 × 256 = 16776960, the 0xFFFF00 ceiling of the raw result.
constexpr double kMaxRaw = kAdcFullScaleCounts * kAdcRawPerCount;

// The noise pattern in sixteenths of the peak-to-peak: every value from 1 to 8
// once with each sign, and each set of every fourth step sums to zero.
constexpr int kNoisePatternScale = 16;
// Steps 0, 4, 8 and 12 give 8 - 3 - 8 + 3 = 0, and the extremes ±8/16 span exactly one
// peak-to-peak.
constexpr int kNoisePattern[kNoisePatternLength] = {8,  -7, 5,  -1, -3, 2,  -6, 4,
                                                    -8, 7,  -5, 1,  3,  -2, 6,  -4};

// Half the count scale: where the bow's shape reaches the range ends.
constexpr double kHalfScaleCounts = 32768.0;
constexpr double kPi = 3.14159265358979323846;
// Four uniform draws summed: near-normal, never beyond +-2 (sqrt 3) deviations.
constexpr int kWhiteDraws = 4;

// Adds a fixed increment to the 64-bit state and scrambles it with xor-shifts and multiplies. The
// output depends only on the state, so the same seed replays the same sequence.
uint64_t NextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1).
double UniformDraw(uint64_t* state) {
    // Keeps the top 53 bits and divides by 2^53, so the result is a multiple of 2^-53 below 1.
    return static_cast<double>(NextRandom(state) >> 11) / 9007199254740992.0;
}

// Zero mean, unit standard deviation, bounded.
double WhiteDraw(uint64_t* state) {
    double sum = 0.0;
    for (int i = 0; i < kWhiteDraws; ++i) sum += UniformDraw(state);
    // Four draws sum to 0..4, with mean 2 and variance 4/12. Subtracting 2 and multiplying by sqrt
    // 3 gives zero mean and unit variance.
    return (sum - kWhiteDraws / 2.0) * std::sqrt(12.0 / kWhiteDraws);
}

// The converter's bow at a level counts away from its center: zero at the
// center and at the range ends, largest half-way.
double BowCounts(double amplitude, double fromCenter) {
    // Clamping x holds levels past half scale at the range ends, where sin(±π) makes the bow zero.
    // At 16384 counts from center, x is 0.5 and the bow equals amplitude.
    double x = fromCenter / kHalfScaleCounts;
    if (x > 1.0) x = 1.0;
    if (x < -1.0) x = -1.0;
    return amplitude * std::sin(kPi * x);
}

double NominalVoltsPerCount(int rangeCode) {
    // Range 2: 0.00031580578 / 100 ≈ 3.158e-6 V per count.
    return kAdcVoltsPerCount / std::pow(kRangeStep, rangeCode);
}

K5AppliedConstants NominalConstants(int rangeCode) {
    const double vpc = NominalVoltsPerCount(rangeCode);
    // Offset is -center × vpc, so the lower branch offset - counts × nSlope equals (counts -
    // center) × vpc, the same line as the upper branch; 33523 counts reads 0 V on both.
    return K5AppliedConstants{vpc, -vpc, kAdcCenterCounts, -kAdcCenterCounts * vpc};
}

double Clamp(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

bool ValidConverter(int converter, int rangeCode) {
    return converter >= 0 && converter < kConverterCount && rangeCode >= 0 &&
           rangeCode < kConverterRangeCount;
}

}  // namespace

// Applied constants start nominal here, and LoadRecord replaces them in K5Calibration's
// constructor.
K5CalibrationState::K5CalibrationState() {
    for (int c = 0; c < kConverterCount; ++c) {
        for (int r = 0; r < kConverterRangeCount; ++r) {
            transfer[c][r] = kDefaultConverterTransfer[c][r];
            applied[c][r] = NominalConstants(r);
        }
    }
    for (int r = 0; r < kConverterRangeCount; ++r) {
        for (int a = 0; a < kResolutionCount; ++a) {
            noiseCounts[r][a] = kDefaultNoiseCounts[r] * kResolutionNoiseFactor[a];
        }
    }
    for (int k = 0; k < kDacCount; ++k) {
        dacCodesPerVolt[k] = kDacNominalCodesPerVolt;
        dacOffsetCodes[k] = kDacNominalOffsetCodes;
    }
    SeedResiduals();
}

void K5CalibrationState::SeedResiduals() {
    // Offsets are drawn first from the seeded generator, so the same residuals repeat both the
    // offsets and the white noise that follows. Each offset lies within ±inputOffsetCounts.
    // Clearing lastWhite means observers add no white noise until the input's next conversion.
    whiteState = residuals.seed;
    for (int n = 0; n < kAnalogPinCount; ++n) {
        inputOffsetCounts[n] = residuals.inputOffsetCounts * (2.0 * UniformDraw(&whiteState) - 1.0);
        lastWhite[n] = 0.0;
    }
}

K5Calibration::K5Calibration(DeviceCore& core, const K5Identity& identity, K5Analog& analog,
                             NanVoltsFault nanVoltsFault)
    : core_(core), identity_(identity), analog_(analog), nanVoltsFault_(std::move(nanVoltsFault)) {
    for (int n = 0; n < kAnalogInputCount; ++n) {
        // Each volts read and each raw read is a full conversion that moves the input's pattern
        // step and white draw on, so the two kinds of read share one noise sequence.
        core_.Add(static_cast<uint16_t>(kAnalogVoltsBase + 2 * n), 2, RegisterType::kF32,
                  kAccessRead, [this, n](RegisterIo& io) {
                      float volts = InputVolts(n);
                      // The conversion runs before the fault test, so a NaN answer still advances
                      // the noise.
                      if (nanVoltsFault_(n)) volts = std::numeric_limits<float>::quiet_NaN();
                      F32ToWords(volts, io.words);
                      return 0;
                  });
        core_.Add(static_cast<uint16_t>(kAnalogRawBase + 2 * n), 2, RegisterType::kU32, kAccessRead,
                  [this, n](RegisterIo& io) {
                      U32ToWords(Convert(n, true, nullptr), io.words);
                      return 0;
                  });
    }
    // A volts write becomes a code through the DAC constants the unit took up.
    for (int k = 0; k < kDacCount; ++k) {
        core_.Add(static_cast<uint16_t>(kDacVoltsBase + 2 * k), 2, RegisterType::kF32,
                  kAccessReadWrite, nullptr, [this, k](const RegisterIo& io) {
                      analog_.SetDacCode(
                          k, DacCodeForVolts(k, static_cast<double>(F32FromWords(io.words))));
                      return 0;
                  });
    }
    LoadRecord();
    // The firmware reads its constants when it starts.
    core_.OnRestart([this] { LoadRecord(); });
}

void K5Calibration::LoadRecord() {
    uint8_t record[kCalibrationWordCount * kCalibrationWordBytes];
    // The record counts as blank when RawRead returns nonzero or the first byte is erased; only
    // that byte is checked.
    const bool blank =
        core_.Flash().RawRead(kCalibrationRecordAddress, record, sizeof record) != 0 ||
        record[0] == kCalibrationErasedByte;
    state_.recordBlank = blank;
    auto word = [this, &record](int index) {
        const double value = qdt::GetF32BE(record + kCalibrationWordBytes * index);
        // scaledWord is -1 unless SetWordScale set it, and no index equals -1, so otherwise every
        // word is taken as stored.
        return index == state_.scaledWord ? value * state_.wordScale : value;
    };
    const int firstWord[kConverterCount] = {kCalibrationHSFirstWord, kCalibrationHRFirstWord};
    for (int c = 0; c < kConverterCount; ++c) {
        for (int r = 0; r < kConverterRangeCount; ++r) {
            if (blank) {
                state_.applied[c][r] = NominalConstants(r);
                continue;
            }
            // Four words per range from the converter's first word: HR range 2 starts at 16 + 4 ×
            // 2 = 24 and uses words 24 to 27.
            const int w = firstWord[c] + kCalibrationWordsPerRange * r;
            state_.applied[c][r] =
                K5AppliedConstants{word(w), word(w + 1), word(w + 2), word(w + 3)};
        }
    }
    for (int k = 0; k < kDacCount; ++k) {
        // DAC 0 uses words 32 and 33; DAC 1 uses words 34 and 35.
        const int w = kCalibrationDacFirstWord + kCalibrationWordsPerDac * k;
        state_.dacCodesPerVolt[k] = blank ? kDacNominalCodesPerVolt : word(w);
        state_.dacOffsetCodes[k] = blank ? kDacNominalOffsetCodes : word(w + 1);
    }
}

int K5Calibration::ConverterOf(int input, uint16_t* resolution) const {
    uint16_t setting = analog_.FirstSetting(input);
    // The clamps run in order. First setting 20 becomes 12. A unit without the Max edition then
    // drops anything above 8 to 8, so first setting 10 converts on HS at resolution 8 there, and
    // on HR with the Max edition.
    if (setting > kMaxResolution) setting = kMaxResolution;
    if (setting > kMaxStandardResolution && !identity_.MaxEdition())
        setting = kMaxStandardResolution;
    *resolution = setting;
    return setting >= kHighResolutionFirst ? kConverterHR : kConverterHS;
}

uint32_t K5Calibration::Convert(int input, bool advance, double* counts) const {
    const int code = analog_.RangeCode(input);
    uint16_t resolution = 0;
    const int converter = ConverterOf(input, &resolution);
    const K5ConverterTransfer& t = state_.transfer[converter][code];
    const double v = analog_.MeasuredVolts(input, code);
    // The gain side is chosen by the sign of the measured level, not by counts against the center.
    const double gain = v >= 0.0 ? t.positiveGain : t.negativeGain;
    // Example on range 0 with the HS defaults at 1.0 V: 1.00042 / 0.00031580578 ≈ 3167.8 counts,
    // so exact ≈ 33526.5 + 3167.8 = 36694.3 before bow and offset.
    const double fromCenter = v * gain / NominalVoltsPerCount(code);
    double exact = t.centerCounts + fromCenter +
                   BowCounts(state_.residuals.inlCounts[converter], fromCenter) +
                   state_.inputOffsetCounts[input];
    // A NaN level converts as 0 counts instead of carrying NaN into the clamps and the cast.
    if (std::isnan(exact)) exact = 0.0;
    uint32_t& phase = state_.noisePhase[input];
    // A real conversion uses the current phase and then moves it on. An observer uses the step
    // before the phase, which is the step the last real conversion used: once phase has become 5,
    // observers use step 4.
    const uint32_t step = advance ? phase : (phase + kNoisePatternLength - 1) % kNoisePatternLength;
    if (advance) phase = (phase + 1) % kNoisePatternLength;
    // In raw units (counts × 256), scaled by the noise fault.
    const double peakToPeak =
        state_.noiseCounts[code][resolution] * state_.noiseScale * kAdcRawPerCount;
    double& white = state_.lastWhite[input];
    if (advance) white = WhiteDraw(&state_.whiteState);
    // The noise is rounded to whole raw units. It is added after the clean result is clamped and
    // rounded, and then the sum is clamped to kMaxRaw.
    const double noise =
        std::round(peakToPeak * (static_cast<double>(kNoisePattern[step]) / kNoisePatternScale +
                                 state_.residuals.whiteNoiseFraction * white));
    const double clean = std::round(Clamp(exact, 0.0, kAdcFullScaleCounts) * kAdcRawPerCount);
    // The counts handed to the firmware keep their fraction: the noise is turned back into counts
    // and the sum is clamped to 0..65535 but not rounded.
    if (counts != nullptr)
        *counts = Clamp(exact + noise / kAdcRawPerCount, 0.0, kAdcFullScaleCounts);
    return static_cast<uint32_t>(Clamp(clean + noise, 0.0, kMaxRaw));
}

// The firmware converts the counts before they are rounded to the raw result.
float K5Calibration::CalibratedVolts(int input, bool advance) const {
    double counts = 0.0;
    Convert(input, advance, &counts);
    uint16_t resolution = 0;
    const K5AppliedConstants& c =
        state_.applied[ConverterOf(input, &resolution)][analog_.RangeCode(input)];
    // Nominal constants on the 1.0 V example give (36694.3 - 33523) × 0.00031580578 ≈ 1.0015 V.
    // The unit's own center and gain show through until a record corrects them.
    const double v =
        counts >= c.center ? (counts - c.center) * c.pSlope : c.offset - counts * c.nSlope;
    return static_cast<float>(v);
}

uint32_t K5Calibration::DacCodeForVolts(int dac, double volts) const {
    // Nominal constants: 1.0 V gives 1.0 × 13200 + 100 = 13300, while -1.0 V gives -13100, which
    // is clamped to 0. NaN volts give 0.
    const double code = volts * state_.dacCodesPerVolt[dac] + state_.dacOffsetCodes[dac];
    if (std::isnan(code)) return 0;
    return static_cast<uint32_t>(std::llround(Clamp(code, 0.0, static_cast<double>(kDacMaxCode))));
}

void K5Calibration::StoreExactCalibration() {
    uint8_t record[kCalibrationWordCount * kCalibrationWordBytes] = {};
    auto put = [&record](int index, double value) {
        qdt::PutF32BE(record + kCalibrationWordBytes * index, static_cast<float>(value));
    };
    const int firstWord[kConverterCount] = {kCalibrationHSFirstWord, kCalibrationHRFirstWord};
    // Without the Max edition the loop runs once, since ConverterOf never picks HR on such a unit.
    const int converters = identity_.MaxEdition() ? kConverterCount : 1;  // HR words stay zero
    for (int c = 0; c < converters; ++c) {
        for (int r = 0; r < kConverterRangeCount; ++r) {
            const K5ConverterTransfer& t = state_.transfer[c][r];
            const double vpc = NominalVoltsPerCount(r);
            // These invert the unit's own transfer, volts = (counts - center) × vpc / gain. pSlope
            // = vpc / positiveGain, and nSlope = -vpc / negativeGain with offset = center ×
            // nSlope, so the lower branch traces the same line with the negative gain.
            const double nSlope = -vpc / t.negativeGain;
            const int w = firstWord[c] + kCalibrationWordsPerRange * r;
            put(w, vpc / t.positiveGain);
            put(w + 1, nSlope);
            put(w + 2, t.centerCounts);
            put(w + 3, t.centerCounts * nSlope);
        }
    }
    const K5AnalogState& analog = analog_.State();
    // DAC words take the analog side's own transfer. After a restart, a volts write therefore
    // stores code = volts × codesPerVolt + offset, which DacOutputVolts turns back into the
    // written volts up to code rounding.
    for (int k = 0; k < kDacCount; ++k) {
        put(kCalibrationDacFirstWord + kCalibrationWordsPerDac * k, analog.dacCodesPerVolt[k]);
        put(kCalibrationDacFirstWord + kCalibrationWordsPerDac * k + 1, analog.dacOffsetCodes[k]);
    }
    // The temperature words hold the nominal sensor constants; the source and bias words hold the
    // unit's own values.
    put(kCalibrationTempSlopeWord, kTemperatureSensorSlope);
    put(kCalibrationTempOffsetWord, kTemperatureSensorOffset);
    put(kCalibrationSource10uAWord, analog.source10uA);
    put(kCalibrationSource200uAWord, analog.source200uA);
    put(kCalibrationBiasWord, analog.inputBiasAmps);
    // The 164-byte record is copied into a zero-filled 512-byte page, which is written whole.
    uint8_t page[kCalibrationRecordBytes] = {};
    std::memcpy(page, record, sizeof record);
    core_.Flash().RawWrite(kCalibrationRecordAddress, page, sizeof page);
}

void K5Calibration::SetConverterTransfer(int converter, int rangeCode,
                                         const K5ConverterTransfer& transfer) {
    if (!ValidConverter(converter, rangeCode)) return;
    state_.transfer[converter][rangeCode] = transfer;
}

K5ConverterTransfer K5Calibration::ConverterTransfer(int converter, int rangeCode) const {
    if (!ValidConverter(converter, rangeCode)) return K5ConverterTransfer{};
    return state_.transfer[converter][rangeCode];
}

void K5Calibration::SetAnalogNoise(int rangeCode, int firstSetting, double peakToPeakCounts) {
    if (rangeCode < 0 || rangeCode >= kConverterRangeCount || firstSetting < 0 ||
        firstSetting >= kResolutionCount) {
        return;
    }
    state_.noiseCounts[rangeCode][firstSetting] = peakToPeakCounts;
}

void K5Calibration::SetAnalogNoiseScale(double factor) {
    state_.noiseScale = factor;
}

void K5Calibration::SetWordScale(int word, double factor) {
    state_.scaledWord = word;
    state_.wordScale = factor;
    // Reloads at once, so the fault applies without a restart, and LoadRecord keeps it at later
    // restarts; word -1 removes it. The reload also takes up whatever flash holds now.
    LoadRecord();
}

// Leaves the applied constants, the noise scale and the noise phases as they are. With zero noise
// counts the pattern still advances but adds nothing.
void K5Calibration::SetIdeal() {
    for (auto& converter : state_.transfer) {
        for (K5ConverterTransfer& t : converter)
            t = K5ConverterTransfer{kAdcCenterCounts, 1.0, 1.0};
    }
    for (auto& range : state_.noiseCounts) {
        for (double& n : range) n = 0.0;
    }
    // Reseeding with kNoResiduals zeroes the input offsets and restarts the generator.
    state_.residuals = kNoResiduals;
    state_.SeedResiduals();
}

void K5Calibration::SetResiduals(const K5Residuals& residuals) {
    state_.residuals = residuals;
    // Every call restarts the offsets and white noise from residuals.seed, so equal residuals give
    // equal runs.
    state_.SeedResiduals();
}

K5Residuals K5Calibration::Residuals() const {
    return state_.residuals;
}

K5AppliedConstants K5Calibration::AppliedConstants(int converter, int rangeCode) const {
    // An invalid converter or range returns value-initialized constants, all zero.
    if (!ValidConverter(converter, rangeCode)) return K5AppliedConstants{};
    return state_.applied[converter][rangeCode];
}

}  // namespace sim
