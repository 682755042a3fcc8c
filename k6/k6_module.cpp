#include "k6/k6_module.h"

#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "meter/meter.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/context.h"

namespace qdt {

namespace {

constexpr double kK6ModuleVersion = 0.08;

// Register traffic of the calibration.
const char* const kK6RangeNames[kK6InputCount] = {
    "AIN0_RANGE", "AIN1_RANGE", "AIN2_RANGE", "AIN3_RANGE",
    "AIN4_RANGE", "AIN5_RANGE", "AIN6_RANGE", "AIN7_RANGE",
};
// The raw conversion results of inputs 0 to 7, read together in this order.
const char* kK6RawNames[kK6InputCount] = {
    "AIN0_BINARY",         "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE", "AIN3_BINARY_CAPTURE",
    "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE", "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE",
};
constexpr double kK6ResolutionIndex = 16;
// Written with 100.0 before each range pass.
constexpr int32_t kK6RangePassRegister = 43712;
constexpr double kK6RangePassValue = 100.0;

// AIN pass: two DAC0 levels as fractions of the range's full scale, four meter
// readings before and four after the 128 raw reads of each level.
constexpr double kK6HighLevelFraction = 0.4;
constexpr double kK6LowLevelFraction = 0.02;
constexpr int kK6LevelCount = 2;
constexpr int32_t kK6AinMeterSamples = 4;
constexpr int kK6RawReadCount = 128;
// A raw result is the conversion on a 16-bit scale times 256.
constexpr double kK6RawScale = 256.0;

// DAC pass: two codes, eight meter readings each.
constexpr int32_t kK6DacMeterRange = 0;
constexpr int32_t kK6DacMeterSamples = 8;
constexpr double kK6DacHighCode = 50000;
constexpr double kK6DacLowCode = 1000;

// Waits.
constexpr int64_t kK6SettleMs = 200;
constexpr int64_t kK6DacPassPauseMs = 1000;

// Keeps the first error of a series of library calls.
void Keep(int32_t* first, int32_t result) {
    if (*first == 0) *first = result;
}

// One meter measurement; true when every reading arrived as a finite number
// (the driver refuses overloads and anything else that is not one).
bool MeasureWithMeter(Meter* meter, double* readings) {
    return ReadMeter(meter, readings) == 0;
}

double Sum(const double* values, int32_t count) {
    double sum = 0;
    for (int32_t k = 0; k < count; ++k) sum += values[k];
    return sum;
}

int32_t ReportPassError(Env* env, int32_t result) {
    Print(env, "Encountered Error: %i", result);
    return result;
}

void PutRecord(uint8_t* at, const K6CalRecord& record) {
    for (int k = 0; k < 4; ++k) PutF32LE(at + 4 * k, record.values[k]);
}

// The test's failure ends: the meter goes back to the front panel first.
int FailMeterRead(TestContext* context, Meter* meter) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, MeterFailureText(*meter));
    meter->Close();
    return 1;
}

int FailPass(TestContext* context, Meter* meter, int32_t result) {
    if (result == kK6MeterReadFailed) return FailMeterRead(context, meter);
    meter->Close();
    return ReportCommFailure(context, result);
}

}  // namespace

const TestEntry kK6Catalogue[] = {
    {"Open Dravlek", kK6ModuleId, TestOpenDravlekK6, kIncludeEveryStation | kOptionShortCatalogue,
     0, 0},
    {"Calibrate", kK6ModuleId, TestCalibrateK6, kIncludeAllBits | kOptionCalibrationRun, 0, 0},
    {nullptr, 0, nullptr, 0, 0, 0},
};

const K6RangeRow kK6Ranges[kK6RangeCount] = {
    {39.0, 0}, {19.4, 0}, {9.6, 0},  {4.8, 0},   {2.4, 0},   {1.2, 0},
    {0.6, 1},  {0.3, 1},  {0.15, 1}, {0.075, 2}, {0.039, 2},
};

int GetTestListK6(TestContext* context, TestResult* results, const char** moduleVersion) {
    char(&version)[kModuleVersionSize] = context->record.moduleVersion;
    context->testCount = SelectTests(kK6Catalogue, context->options, results);
    char number[64];
    CopyText(version, "QDtestK6 ");
    Format64(number, "%0.02f", kK6ModuleVersion);
    AppendText(version, number);
    *moduleVersion = context->record.moduleVersion;
    return 0;
}

int TestOpenDravlekK6(TestContext* context) {
    context->isMax = false;
    context->handle = 0;
    int32_t handle = 0;
    const int32_t result = QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle);
    if (result != QDM_NOERROR) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "No Dravleks found (%i)", result);
        return 1;
    }
    context->usbHandle = handle;
    context->handle = handle;
    // Start-up write and identification read: the value read is not used, but
    // a unit that refuses either is not one to calibrate.
    int32_t started = QDM_eWriteName(handle, "STREAM_ENABLE", 0);
    double productId = 0;
    if (started == 0) started = QDM_eReadName(handle, "PRODUCT_ID", &productId);
    if (started != 0) return ReportCommFailure(context, started);
    CopyText(context->Msg, "Dravlek K6");
    AppendText(context->Msg, " Found");
    context->EL = kStatusPassed;
    return 0;
}

int32_t K6AinRangePass(TestContext* context, Meter* meter, int32_t range, K6CalRecord* records) {
    Env* env = context->platform->env;
    if (range < 0 || range >= kK6RangeCount) return QDM_INVALID_PARAMETER;
    const int32_t handle = context->handle;
    int32_t error = 0;
    for (int n = 0; n < kK6InputCount; ++n) {
        Keep(&error, QDM_eWriteName(handle, kK6RangeNames[n], range));
    }
    Keep(&error, QDM_eWriteName(handle, "AIN0_RESOLUTION_INDEX", kK6ResolutionIndex));
    Keep(&error, QDM_eWriteAddress(handle, kK6RangePassRegister, QDM_FLOAT32, kK6RangePassValue));
    // Measuring on a range that may not be set would only give wrong constants.
    if (error != 0) return ReportPassError(env, error);

    const K6RangeRow& row = kK6Ranges[range];
    meter->Config(row.meterRange);
    Wait(env, kK6SettleMs, "K6 settling");
    meter->SetNumSamples(kK6AinMeterSamples);
    Wait(env, kK6SettleMs, "K6 settling");

    const double levels[kK6LevelCount] = {kK6HighLevelFraction * row.fullScale,
                                          kK6LowLevelFraction * row.fullScale};
    double volts[kK6LevelCount];
    double raw[kK6LevelCount][kK6InputCount];
    for (int level = 0; level < kK6LevelCount; ++level) {
        Keep(&error, QDM_eWriteName(handle, "DAC0", levels[level]));
        if (error != 0) return ReportPassError(env, error);
        Wait(env, kK6SettleMs, "K6 settling");

        double readings[2 * kK6AinMeterSamples];
        if (!MeasureWithMeter(meter, readings)) return kK6MeterReadFailed;
        double sums[kK6InputCount] = {};
        for (int k = 0; k < kK6RawReadCount; ++k) {
            double values[kK6InputCount] = {};
            int32_t errorAddress = 0;
            const int32_t result =
                QDM_eReadNames(handle, kK6InputCount, kK6RawNames, values, &errorAddress);
            // A failed read leaves its values unread: every sum after it would be wrong.
            if (result != 0) return ReportPassError(env, result);
            for (int n = 0; n < kK6InputCount; ++n) sums[n] += values[n];
        }
        if (!MeasureWithMeter(meter, readings + kK6AinMeterSamples)) {
            return kK6MeterReadFailed;
        }
        volts[level] = Sum(readings, 2 * kK6AinMeterSamples) / (2 * kK6AinMeterSamples);
        for (int n = 0; n < kK6InputCount; ++n) {
            raw[level][n] = sums[n] / (kK6RawReadCount * kK6RawScale);
        }
    }

    for (int n = 0; n < kK6InputCount; ++n) {
        const float s = static_cast<float>((volts[0] - volts[1]) / (raw[0][n] - raw[1][n]));
        const float o = static_cast<float>(volts[1] - raw[1][n] * s);
        const float negativeSlope = -s;
        const float center = -o / s;
        records[n] = K6CalRecord{{s, negativeSlope, center, o}};
        Print(env, "AIN%i, range = %i : slope = %.6e, offset = %2.6f\r\n", n, range, s, o);
    }
    return 0;
}

int32_t K6DacPass(TestContext* context, Meter* meter, K6CalRecord* records) {
    Env* env = context->platform->env;
    const int32_t handle = context->handle;
    meter->Config(kK6DacMeterRange);
    Wait(env, kK6SettleMs, "K6 settling");
    meter->SetNumSamples(kK6DacMeterSamples);
    Wait(env, kK6SettleMs, "K6 settling");

    const double codes[2] = {kK6DacHighCode, kK6DacLowCode};
    double volts[2];
    for (int i = 0; i < 2; ++i) {
        const int32_t result = QDM_eWriteName(handle, "DAC0_BINARY", codes[i]);
        if (result != 0) return ReportPassError(env, result);
        Wait(env, kK6SettleMs, "K6 settling");
        double readings[kK6DacMeterSamples];
        if (!MeasureWithMeter(meter, readings)) return kK6MeterReadFailed;
        volts[i] = Sum(readings, kK6DacMeterSamples) / kK6DacMeterSamples;
    }
    const float s = static_cast<float>((kK6DacHighCode - kK6DacLowCode) / (volts[0] - volts[1]));
    const float o = static_cast<float>(kK6DacLowCode - s * volts[1]);
    records[0] = K6CalRecord{{s, 0.0f, 0.0f, o}};
    records[1] = records[0];
    Print(env, "DAC%i : slope = %.6e, offset = %2.6f\r\n", 0, s, o);
    return 0;
}

void BuildK6CalImage(const K6CalRecord (&ain)[kK6RangeCount][kK6InputCount],
                     const K6CalRecord (&dac)[kK6DacRecordCount],
                     const uint8_t (&kept)[kK6KeptBytesLength], uint8_t (&image)[kK6ImageSize]) {
    std::memset(image, 0, sizeof image);
    PutU32LE(image, kK6ImageHeader);
    for (int n = 0; n < kK6InputCount; ++n) {
        for (int r = 0; r < kK6RangeCount; ++r) {
            PutRecord(image + kK6AinRecordsOffset + (n * kK6RangeCount + r) * kK6RecordSize,
                      ain[r][n]);
        }
    }
    const K6CalRecord fixed = {{kK6FixedRecordSlope, 0.0f, 0.0f, kK6FixedRecordOffset}};
    for (int k = 0; k < kK6FixedRecordCount; ++k) {
        PutRecord(image + kK6FixedRecordsOffset + k * kK6RecordSize, fixed);
    }
    std::memcpy(image + kK6KeptBytesOffset, kept, kK6KeptBytesLength);
    PutRecord(image + kK6DacRecordOffset, dac[0]);
    PutRecord(image + kK6DacCopyOffset, dac[1]);
    PutU32LE(image + kK6ImageTrailerOffset, 0);
}

bool K6RecordsFinite(const K6CalRecord* records, int count) {
    for (int i = 0; i < count; ++i) {
        for (float value : records[i].values) {
            if (!std::isfinite(value)) return false;
        }
    }
    return true;
}

const char* K6EarlierImageFault(const uint8_t (&image)[kK6ImageSize]) {
    constexpr uint8_t kErased = 0xFF;
    constexpr uint32_t kErasedWord = 0xFFFFFFFF;
    bool blank = true;
    for (uint8_t byte : image) blank = blank && byte == kErased;
    if (blank) return kK6ImageBlank;
    const char* const kIncomplete = "incomplete";
    if (GetU32LE(image) != kK6ImageHeader) return kIncomplete;
    for (int32_t i = 4; i < kK6AinRecordsOffset; ++i) {
        if (image[i] != 0) return kIncomplete;
    }
    // An all-ones word is never a value the calibration writes (it writes
    // only finite numbers).
    const int32_t recordsEnd = kK6AinRecordsOffset + kK6InputCount * kK6RangeCount * kK6RecordSize;
    for (int32_t at = kK6AinRecordsOffset; at < recordsEnd; at += 4) {
        if (GetU32LE(image + at) == kErasedWord) return kIncomplete;
    }
    for (int32_t at = kK6DacRecordOffset; at < kK6DacCopyOffset; at += 4) {
        if (GetU32LE(image + at) == kErasedWord) return kIncomplete;
    }
    const K6CalRecord fixed = {{kK6FixedRecordSlope, 0.0f, 0.0f, kK6FixedRecordOffset}};
    uint8_t fixedBytes[kK6RecordSize];
    PutRecord(fixedBytes, fixed);
    for (int k = 0; k < kK6FixedRecordCount; ++k) {
        if (std::memcmp(image + kK6FixedRecordsOffset + k * kK6RecordSize, fixedBytes,
                        kK6RecordSize) != 0) {
            return kIncomplete;
        }
    }
    if (std::memcmp(image + kK6DacRecordOffset, image + kK6DacCopyOffset, kK6RecordSize) != 0) {
        return kIncomplete;
    }
    if (GetU32LE(image + kK6ImageTrailerOffset) != 0) return kIncomplete;
    return nullptr;
}

int TestCalibrateK6(TestContext* context) {
    Env* env = context->platform->env;
    Meter meter(context->platform);
    // Without the meter every constant would be meaningless.
    if (meter.Open() != 0) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "HP34401A not found");
        return 1;
    }

    // The bytes the calibration does not fill are kept from the unit's image,
    // and only from a whole one: an image cut in its write holds erased bytes
    // there, and the format keeps no copy of them. A blank page (a unit never
    // calibrated, or one whose erase was cut) gets zeros, the content the
    // image has when nothing is kept. A torn image gets zeros too, so that
    // this run leaves a whole image, but the run fails and says so: what the
    // unit held there is lost. Flash is read in whole chunks: the read covers
    // the image and the rest of its last chunk.
    constexpr int32_t kReadSize =
        (kK6ImageSize + kFlashChunkSize - 1) / kFlashChunkSize * kFlashChunkSize;
    uint8_t read[kReadSize];
    int32_t result =
        FlashRead(context->handle, kCalibrationKey, kK6CalibrationAddress, kReadSize, read);
    if (result != 0) {
        meter.Close();
        return ReportCommFailure(context, result);
    }
    uint8_t earlier[kK6ImageSize];
    std::memcpy(earlier, read, kK6ImageSize);
    const char* fault = K6EarlierImageFault(earlier);
    uint8_t kept[kK6KeptBytesLength] = {};
    if (fault == nullptr) {
        std::memcpy(kept, earlier + kK6KeptBytesOffset, kK6KeptBytesLength);
    } else {
        Print(env, "Calibration image %s: bytes %i to %i written as 0\r\n", fault,
              kK6KeptBytesOffset, kK6KeptBytesOffset + kK6KeptBytesLength - 1);
    }
    const bool keptBytesLost = fault != nullptr && std::strcmp(fault, kK6ImageBlank) != 0;

    K6CalRecord ain[kK6RangeCount][kK6InputCount];
    for (int32_t r = 0; r < kK6RangeCount; ++r) {
        result = K6AinRangePass(context, &meter, r, ain[r]);
        if (result != 0) return FailPass(context, &meter, result);
        for (int n = 0; n < kK6InputCount; ++n) {
            if (K6RecordsFinite(&ain[r][n], 1)) continue;
            meter.Close();
            context->EL = kStatusFatal;
            Format500(context->Msg, "Cal Failed: AIN%i, range = %i : slope = %.6e, offset = %2.6f",
                      n, r, ain[r][n].values[0], ain[r][n].values[3]);
            return 1;
        }
    }

    K6CalRecord dac[kK6DacRecordCount];
    Wait(env, kK6DacPassPauseMs, "K6 DAC pass pause");
    result = K6DacPass(context, &meter, dac);
    if (result != 0) return FailPass(context, &meter, result);
    Wait(env, kK6DacPassPauseMs, "K6 DAC pass pause");
    meter.Close();
    if (!K6RecordsFinite(dac, kK6DacRecordCount)) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Cal Failed: DAC%i : slope = %.6e, offset = %2.6f", 0,
                  dac[0].values[0], dac[0].values[3]);
        return 1;
    }

    uint8_t image[kK6ImageSize];
    BuildK6CalImage(ain, dac, kept, image);
    FlashDifference difference;
    result = FlashUpdateChecked(context->handle, kCalibrationKey, kK6CalibrationAddress,
                                kK6ImageSize, image, &difference);
    if (result == kFlashReadBackDiffers) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Cal Write Failed");
        AppendFlashDifference(context->Msg, sizeof context->Msg, result, difference);
        return 1;
    }
    if (result != 0) return ReportCommFailure(context, result);
    if (keptBytesLost) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Cal Failed: kept bytes unknown, image %s; written as 0", fault);
        return 1;
    }
    CopyText(context->Msg, "Cal Complete");
    context->EL = kStatusPassed;
    return 0;
}

}  // namespace qdt
