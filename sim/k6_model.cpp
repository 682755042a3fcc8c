/*
 * Builds a simulated K6 unit and answers its register reads and writes. The constructor derives
 * each input's per-range transfer and the DAC transfer from the unit number, registers the named
 * registers from the library's name table, and writes a factory calibration image into flash. A
 * write to DAC0 or DAC0_BINARY sets the DAC code. The DAC code gives the output level, and a raw
 * input read runs that level backwards through the input's transfer on its current range. Public
 * accessors take mutex_; the methods named Locked and the register handlers expect the lock to be
 * held already.
 */
#include "sim/k6_model.h"

#include <cmath>
#include <utility>

#include "base/byte_order.h"
#include "dravlekm/QDM.h"
#include "dravlekm/name_table.h"
#include "sim/fault_countdown.h"
#include "sim/modbus_functions.h"
#include "sim/register_words.h"

namespace sim {

const double kK6RangeFullScale[kK6Ranges] = {39.0, 19.4, 9.6,  4.8,   2.4,  1.2,
                                             0.6,  0.3,  0.15, 0.075, 0.039};

// The unit's flash regions, each with its base, size in bytes and key. The base device checks
// keyed flash commands against these regions.
const FlashRegion kK6FlashRegions[] = {
    {kK6FirmwareImage, kK6FirmwareImagePages* kFlashPageSize, kK6FirmwareImageKey,
     "firmware image"},
    {kK6RecoveryImage, kK6RecoveryImagePages* kFlashPageSize, kK6RecoveryImageKey,
     "recovery image"},
    // Nested in the recovery image area: these pages take only their own keys.
    {kK6CalibrationBlock, kFlashPageSize, kK6CalibrationKey, "calibration block"},
    {kK6FirmwareInfo, kFlashPageSize, kK6FirmwareInfoKey, "firmware information"},
    {kK6RecoveryInfo, kFlashPageSize, kK6RecoveryInfoKey, "recovery information"},
};
const size_t kK6FlashRegionCount = sizeof kK6FlashRegions / sizeof kK6FlashRegions[0];

namespace {

// How far a unit's own transfers lie from nominal, at most.
constexpr double kInputSlopeSpread = 0.003;     // of the slope
// This is a fraction of each range's full scale, so on range 0 (39 V) the offset lies within 39
// plus or minus 0.078 V.
constexpr double kInputOffsetSpread = 0.002;    // of the full scale
constexpr double kDacSlopeSpread = 0.002;       // of the codes per volt
constexpr double kDacOffsetSpreadCodes = 40.0;  // codes
// The inputs draw with a = 0..7, so a = 8 keeps the DAC's two draws apart from every input draw.
constexpr uint32_t kDacSpreadKey = kK6Inputs;   // the DAC's draw, apart from the inputs'

const char* const kRangeNames[kK6Inputs] = {
    "AIN0_RANGE", "AIN1_RANGE", "AIN2_RANGE", "AIN3_RANGE",
    "AIN4_RANGE", "AIN5_RANGE", "AIN6_RANGE", "AIN7_RANGE",
};
// Index 0 is named AIN0_BINARY, while inputs 1 to 7 use the _BINARY_CAPTURE names.
const char* const kRawNames[kK6Inputs] = {
    "AIN0_BINARY",         "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE", "AIN3_BINARY_CAPTURE",
    "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE", "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE",
};

// A deterministic value in [-1, 1) for one unit and one draw.
double Spread(uint32_t unit, uint32_t a, uint32_t b) {
    // Mixes the unit and the two draw indices into 32 bits, so the same three arguments always
    // give the same value. The +1 keeps a = 0 or b = 0 from cancelling its term.
    uint32_t x = (unit * 0x9E3779B1u) ^ ((a + 1) * 0x85EBCA77u) ^ ((b + 1) * 0xC2B2AE3Du);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    // Maps the full uint32 range onto [-1, 1): x = 0 gives -1 and x = 2^31 gives 0.
    return static_cast<double>(x) / 2147483648.0 - 1.0;
}

bool ValidInput(int input) {
    return input >= 0 && input < kK6Inputs;
}

bool ValidRange(int range) {
    return range >= 0 && range < kK6Ranges;
}

}  // namespace

K6Model::K6Model(uint32_t unit) : RegisterDevice(kK6FlashRegions, kK6FlashRegionCount, &faults_) {
    for (int n = 0; n < kK6Inputs; ++n) {
        for (int r = 0; r < kK6Ranges; ++r) {
            const double fullScale = kK6RangeFullScale[r];
            const double nominalSlope = 2.0 * fullScale / kK6ReadingSpan;
            // Even draws (2r) set the slope and odd draws (2r+1) set the offset, so no two draws
            // repeat. For range 0 the nominal slope is 78 / 65536, about 0.00119 V per reading,
            // moved by at most 0.3%.
            inputs_[n][r].slope = nominalSlope * (1.0 + kInputSlopeSpread * Spread(unit, n, 2 * r));
            inputs_[n][r].offset =
                -fullScale + kInputOffsetSpread * fullScale * Spread(unit, n, 2 * r + 1);
        }
    }
    dacCodesPerVolt_ =
        kK6DacNominalCodesPerVolt * (1.0 + kDacSlopeSpread * Spread(unit, kDacSpreadKey, 0));
    dacOffsetCodes_ =
        kK6DacNominalOffsetCodes + kDacOffsetSpreadCodes * Spread(unit, kDacSpreadKey, 1);
    // The output starts at the nominal offset code of 32768, which is about 0 V on a nominal DAC.
    dacCode_ = static_cast<uint32_t>(kK6DacNominalOffsetCodes);
    DefineRegisters();
    // Must run after the transfers are set, because the image records them.
    StoreFactoryImage(unit);
}

uint8_t K6FactoryKeptByte(uint32_t unit, uint32_t index) {
    // The low byte of 0x5A XOR (unit*7 + index*13); for example, unit 1 and index 0 give 0x5D.
    return static_cast<uint8_t>(0x5A ^ (unit * 7 + index * 13));
}

void K6Model::StoreFactoryImage(uint32_t unit) {
    // Zero-initialised, so any bytes not written below stay 0, including the final word at
    // 1664..1667.
    uint8_t image[kK6ImageBytes] = {};
    auto putRecord = [&image](uint32_t at, float a, float b, float c, float d) {
        const float values[4] = {a, b, c, d};
        for (uint32_t k = 0; k < 4; ++k) qdt::PutF32LE(image + at + 4 * k, values[k]);
    };
    qdt::PutU32LE(image, kK6ImageHeaderWord);
    for (int n = 0; n < kK6Inputs; ++n) {
        for (int r = 0; r < kK6Ranges; ++r) {
            const float slope = static_cast<float>(inputs_[n][r].slope);
            const float offset = static_cast<float>(inputs_[n][r].offset);
            // Record (n, r) starts at 64 + (n*11 + r)*16. The last one (7, 10) starts at 1456 and
            // ends at 1472, where the fixed records begin.
            putRecord(kK6ImageInputRecords + (n * kK6Ranges + r) * kK6ImageRecordBytes, slope,
                      -slope, -offset / slope, offset);
        }
    }
    // Only the first and last words of each fixed record are set; the middle eight bytes stay
    // zero. The eight records end at 1472 + 128 = 1600, where the kept bytes start.
    for (uint32_t k = 0; k < kK6ImageFixedRecordCount; ++k) {
        const uint32_t at = kK6ImageFixedRecords + k * kK6ImageRecordBytes;
        qdt::PutU32LE(image + at, kK6FixedRecordSlopeBits);
        qdt::PutU32LE(image + at + 12, kK6FixedRecordOffsetBits);
    }
    for (uint32_t i = 0; i < kK6ImageKeptLength; ++i) {
        image[kK6ImageKeptBytes + i] = K6FactoryKeptByte(unit, i);
    }
    // The DAC record is written twice, at 1632 and 1648, with the same contents: codes per volt
    // first, offset codes last, zeros between.
    for (uint32_t at : {kK6ImageDacRecord, kK6ImageDacCopy}) {
        putRecord(at, static_cast<float>(dacCodesPerVolt_), 0.0f, 0.0f,
                  static_cast<float>(dacOffsetCodes_));
    }
    // Written raw, without a key and without erasing first, so the unit starts with its block
    // already in flash.
    core_.Flash().RawWrite(kK6CalibrationBlock, image, kK6ImageBytes);
}

int32_t K6Model::AddNamed(const char* name, uint8_t access, RegisterReadHandler onRead,
                          RegisterWriteHandler onWrite) {
    const qdm::RegisterName* entry = qdm::FindRegisterName(name);
    // A name missing from the table registers nothing.
    if (entry == nullptr) return kRegisterBadDefinition;
    RegisterType type = RegisterType::kU32;
    uint16_t count = 2;
    // The type and width come from the name table: UINT16 takes one word, FLOAT32 or anything else
    // takes two words, and anything that is not UINT16 or FLOAT32 is treated as U32.
    if (entry->type == QDM_UINT16) {
        type = RegisterType::kU16;
        count = 1;
    } else if (entry->type == QDM_FLOAT32) {
        type = RegisterType::kF32;
    }
    return core_.Add(static_cast<uint16_t>(entry->address), count, type, access, std::move(onRead),
                     std::move(onWrite));
}

void K6Model::DefineRegisters() {
    AddNamed("STREAM_ENABLE", kAccessReadWrite);
    AddNamed("PRODUCT_ID", kAccessRead);
    // Sets the default product ID after the register exists; SetProductId later writes the same
    // address.
    registers_.SetF32(static_cast<uint32_t>(qdm::FindRegisterName("PRODUCT_ID")->address),
                      kK6DefaultProductId);
    for (int n = 0; n < kK6Inputs; ++n) {
        AddNamed(kRangeNames[n], kAccessReadWrite);
        AddNamed(kRawNames[n], kAccessRead, [this, n](RegisterIo& io) { return ReadRaw(n, io); });
    }
    AddNamed("AIN0_RESOLUTION_INDEX", kAccessReadWrite);
    // Not in the name table, so it is added by address as a two-word f32.
    core_.Add(kK6Register43712, 2, RegisterType::kF32, kAccessReadWrite);
    // The unit converts volts with the nominal transfer, not its own spread. For example, 2.5 V
    // becomes 2.5 * 3276.8 + 32768 = 40960, and the level actually output then depends on
    // dacCodesPerVolt_ and dacOffsetCodes_.
    AddNamed("DAC0", kAccessReadWrite, nullptr, [this](const RegisterIo& io) {
        ++counters_.dacWrites;
        // The unit converts volts with its nominal transfer.
        SetDacCodeLocked(std::round(F32FromWords(io.words) * kK6DacNominalCodesPerVolt +
                                    kK6DacNominalOffsetCodes));
        return 0;
    });
    AddNamed("DAC0_BINARY", kAccessReadWrite, nullptr, [this](const RegisterIo& io) {
        ++counters_.dacWrites;
        SetDacCodeLocked(U32FromWords(io.words));
        return 0;
    });

    DefineFlashRegisters(kFlashWriteChunkBytes);
}

void K6Model::SetDacCodeLocked(double code) {
    // This check also catches NaN, since a comparison with NaN is false.
    if (!(code > 0)) code = 0;  // NaN too
    // Out-of-range codes are clamped: 15.6 V works out to 83886 and is stored as 65535.
    if (code > kK6DacMaxCode) code = kK6DacMaxCode;
    dacCode_ = static_cast<uint32_t>(code);
}

double K6Model::DacVoltsLocked() const {
    // Uses the unit's own transfer, so the output level is slightly off from the volts that were
    // written.
    return (static_cast<double>(dacCode_) - dacOffsetCodes_) / dacCodesPerVolt_;
}

int K6Model::RangeLocked(int input) const {
    const qdm::RegisterName* entry = qdm::FindRegisterName(kRangeNames[input]);
    float value = 0;
    registers_.GetF32(static_cast<uint32_t>(entry->address), &value);
    const int range = static_cast<int>(value);
    // Any value that is not a whole number from 0 to 10 falls back to range 0. For example, 2.5
    // truncates to 2 but 2.0 does not equal 2.5, so the result is 0; 11 is out of range, so it is
    // also 0.
    if (static_cast<float>(range) != value || !ValidRange(range)) return 0;
    return range;
}

uint32_t K6Model::RawLocked(int input) const {
    // A stuck input returns its set value and ignores both the level and the range.
    if (stuck_[input]) return stuckRaw_[input];
    const InputTransfer& transfer = inputs_[input][RangeLocked(input)];
    // This inverts volts = slope * reading + offset. On a nominal range 0 at 0 V, the reading is
    // 39 / (78/65536) = 32768, which gives a raw value of 8388608.
    const double reading = (DacVoltsLocked() - transfer.offset) / transfer.slope;
    double raw = std::round(reading * kK6RawPerReading);
    // The raw value is clamped to the 24-bit 0..0xFFFFFF; a NaN result becomes 0.
    if (!(raw > 0)) raw = 0;
    if (raw > kK6RawMax) raw = kK6RawMax;
    return static_cast<uint32_t>(raw);
}

int32_t K6Model::ReadRaw(int input, RegisterIo& io) {
    // The count goes up before the fault check, so a read that fails still counts.
    ++counters_.rawReads;
    if (FaultFires(&faults_.rawReadErrorAt, false)) return kResultIllegalValue;
    U32ToWords(RawLocked(input), io.words);
    return 0;
}

void K6Model::SetInputTransfer(int input, int range, double slope, double offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ValidInput(input) || !ValidRange(range)) return;
    inputs_[input][range] = InputTransfer{slope, offset};
}

double K6Model::InputSlope(int input, int range) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ValidInput(input) || !ValidRange(range)) return 0;
    return inputs_[input][range].slope;
}

double K6Model::InputOffset(int input, int range) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ValidInput(input) || !ValidRange(range)) return 0;
    return inputs_[input][range].offset;
}

void K6Model::SetInputStuck(int input, bool stuck, uint32_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ValidInput(input)) return;
    stuck_[input] = stuck;
    stuckRaw_[input] = raw;
}

void K6Model::SetDacTransfer(double codesPerVolt, double offsetCodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    dacCodesPerVolt_ = codesPerVolt;
    dacOffsetCodes_ = offsetCodes;
}

double K6Model::DacCodesPerVolt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dacCodesPerVolt_;
}

double K6Model::DacOffsetCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dacOffsetCodes_;
}

double K6Model::MeterInputVolts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DacVoltsLocked();
}

uint32_t K6Model::DacCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dacCode_;
}

int K6Model::InputRange(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ValidInput(input) ? RangeLocked(input) : 0;
}

uint32_t K6Model::InputRaw(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ValidInput(input) ? RawLocked(input) : 0;
}

void K6Model::SetFaults(const K6Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    // The flash takes its power-cut setting separately, so it has to be handed over here as well.
    SetFlashPowerCut(faults.powerCut);
}

K6Counters K6Model::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    K6Counters counters = counters_;
    // The transaction and flash counts are held elsewhere and are merged into the copy that is
    // returned.
    counters.transactions = transactions_;
    counters.flashErases = flashCounters_.erases;
    counters.flashWriteChunks = flashCounters_.writeChunks;
    counters.windowReads = flashCounters_.windowReads;
    return counters;
}

void K6Model::SetProductId(float id) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_.SetF32(static_cast<uint32_t>(qdm::FindRegisterName("PRODUCT_ID")->address), id);
}

}  // namespace sim
