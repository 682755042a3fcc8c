// The tests that record what a run established: the calibration and results
// uploads to the test server, and the manufacturing record and calibration log
// that the calibration station keeps in the device's flash. They run at the end
// of the list, also after a Fatal result cut the run short, so every context
// field they read may still hold nothing (no server, no serial, no jig data).
#include <cstring>
#include <ctime>

#include "base/text.h"
#include "calibration/cal_constants.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "run/context.h"
#include "station/server.h"
#include "station/test_functions.h"

namespace qdt {

namespace {

// The manufacturing record: one NUL-padded text, written once in a device's life.
constexpr int32_t kManufacturingRecordSize = 1024;
constexpr const char* kManufacturingTitle = "K5 Manufacturing Info:\r\n";
// A record whose first characters match the title's is never rewritten.
constexpr size_t kManufacturingMarkLength = 14;

// The calibration log: one flash page of eight slots, the newest entry first.
constexpr int32_t kCalibrationLogSize = static_cast<int32_t>(kFlashPageSize);
constexpr int32_t kCalibrationLogSlotSize = 512;
constexpr int32_t kCalibrationLogSlots = kCalibrationLogSize / kCalibrationLogSlotSize;
constexpr uint8_t kErasedFlashByte = 0xFF;
constexpr const char* kCalibrationLogTitle = "K5 Calibration Info:\r\n";

// Item positions of the calibration upload after the constants.
constexpr int kMeterNameItem = kCalConstantCount;
constexpr int kMeterSerialItem = kCalConstantCount + 1;

constexpr size_t kTimeTextSize = 64;
constexpr int kDaysPerWeek = 7;
constexpr int kMonthsPerYear = 12;
constexpr int kTmYearBase = 1900;
const char* const kDayNames[kDaysPerWeek] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[kMonthsPerYear] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* NameOrUnknown(const char* const* names, int count, int index) {
    return index >= 0 && index < count ? names[index] : "???";
}

// The UTC time in the C asctime form, "Wed Dec  9 18:39:25 2026" and one line
// feed; a time the calendar conversion refuses is shown as the epoch.
void AsctimeText(int64_t seconds, char (&out)[kTimeTextSize]) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&when, &parts) == nullptr) {
        when = 0;
        gmtime_r(&when, &parts);
    }
    FormatText(out, sizeof out, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
               NameOrUnknown(kDayNames, kDaysPerWeek, parts.tm_wday),
               NameOrUnknown(kMonthNames, kMonthsPerYear, parts.tm_mon), parts.tm_mday,
               parts.tm_hour, parts.tm_min, parts.tm_sec,
               static_cast<long long>(parts.tm_year) + kTmYearBase);
}

// The device library's version; 0 when it cannot be read.
double LibraryVersion() {
    double version = 0.0;
    QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &version);
    return version;
}

// The lines both flash records share, from the title to the bootstrap version.
void BuildRecordText(char* buf, size_t size, const char* title, const TestContext* context,
                     double libraryVersion, int64_t now) {
    char time[kTimeTextSize];
    AsctimeText(now, time);
    CopyText(buf, size, title);
    AppendText(buf, size, "  Time of test (UTC): ");
    AppendText(buf, size, time);
    AppendFormat(buf, size, "  QDM Version: %0.04f\r\n", libraryVersion);
    AppendFormat(buf, size, "  QDTestK5 Version: %0.04f\r\n", kK5ModuleVersion);
    AppendFormat(buf, size, "  Jig type: %i\r\n", context->jigType);
    AppendFormat(buf, size, "  Jig code: %i\r\n", context->jigCode);
    AppendFormat(buf, size, "  Firmware Version: %0.04f\r\n", context->firmwareVersion);
    AppendFormat(buf, size, "  Bootstrap Version: %0.04f\r\n", context->bootstrapVersion);
}

// The station's records are text padded with NUL bytes: an erased (0xFF) byte
// inside one means its write was cut short (a power cut between erase and the
// last program).
bool HoldsErasedByte(const uint8_t* bytes, size_t size) {
    return std::memchr(bytes, kErasedFlashByte, size) != nullptr;
}

bool AllErased(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != kErasedFlashByte) return false;
    }
    return true;
}

void ReportWriteFailed(TestContext* context, int32_t code = 0,
                       const FlashDifference& difference = FlashDifference{}) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, "Write Failed");
    AppendFlashDifference(context->Msg, sizeof context->Msg, code, difference);
}

}  // namespace

int TestReportCalibration(TestContext* context) {
    context->EL = kStatusPassed;
    CalibrationItem items[kCalibrationItemCount];
    std::memset(items, 0, sizeof items);
    for (int i = 0; i < kCalConstantCount; ++i) {
        CopyText(items[i].label, kCalConstants[i].name);
        items[i].value = static_cast<double>(context->record.calResults[i]);
    }
    // The meter's identity rides in its label (it holds a colon), so no value is sent.
    CopyText(items[kMeterNameItem].label, "Meter Name: ");
    AppendText(items[kMeterNameItem].label, context->record.meterName);
    CopyText(items[kMeterSerialItem].label, "Meter Serial: ");
    AppendText(items[kMeterSerialItem].label, context->record.meterSerial);

    ServerReply reply;
    const int32_t result = SendCalibration(&context->server, items, context->serialNumber, &reply);
    if (result != 0) return ReportServerFailure(context, result, reply);
    Format500(context->Msg, "Sent %i cal points. ", kCalibrationItemCount);
    return 0;
}

int TestReportTestResults(TestContext* context) {
    context->EL = kStatusPassed;
    // The rows the runner has collected for the upload (CollectUploadRows).
    const int32_t count = context->upload.count;

    const char* verb = (context->options & kOptionTestJig) != 0 ? kJigResultsVerb : kResultsVerb;
    ServerReply reply;
    const int32_t result = SendResults(&context->server, verb, context->upload.lines, count,
                                       context->serialNumber, &reply);
    if (result != 0) return ReportServerFailure(context, result, reply);
    Format500(context->Msg, "Sent %i results. ", count);

    // The run is done with the device. A handle never opened is still 0, and a
    // handle held in two fields gets a second close; the library refuses both,
    // and nothing here depends on the answers.
    QDM_Close(context->handle);
    QDM_Close(context->usbHandle);
    QDM_Close(context->ethernetHandle);
    QDM_Close(context->wifiHandle);
    return 0;
}

int TestSaveManufacturingInfo(TestContext* context) {
    Env* env = context->platform->env;
    const double libraryVersion = LibraryVersion();
    const int64_t now = context->platform->env->WallSeconds();
    context->EL = kStatusPassed;

    uint8_t record[kManufacturingRecordSize];
    // Without the old record its presence cannot be told: refuse rather than
    // risk writing over a device's one record.
    if (FlashRead(context->handle, kManufacturingKey, kManufacturingAddress,
                  kManufacturingRecordSize, record) != 0) {
        ReportWriteFailed(context);
        return 0;
    }
    const bool marked = std::memcmp(record, kManufacturingTitle, kManufacturingMarkLength) == 0;
    // A record whose write was cut short is not a record: it is written again.
    const bool incomplete = marked && HoldsErasedByte(record, sizeof record);
    if (marked && !incomplete) {
        CopyText(context->Msg, "Already written");
        return 0;
    }

    char text[kManufacturingRecordSize];
    std::memset(text, 0, sizeof text);
    BuildRecordText(text, sizeof text, kManufacturingTitle, context, libraryVersion, now);
    Print(env, "%s", text);
    std::memcpy(record, text, sizeof record);
    FlashDifference difference;
    const int32_t written =
        FlashUpdateChecked(context->handle, kManufacturingKey, kManufacturingAddress,
                           kManufacturingRecordSize, record, &difference);
    if (written != 0) {
        ReportWriteFailed(context, written, difference);
        return 0;
    }
    CopyText(context->Msg,
             incomplete ? "Data written, incomplete record replaced" : "Data written");
    return 0;
}

int TestUpdateCalibrationLog(TestContext* context) {
    Env* env = context->platform->env;
    const double libraryVersion = LibraryVersion();
    const int64_t now = context->platform->env->WallSeconds();
    context->EL = kStatusPassed;

    char entry[kCalibrationLogSize];
    std::memset(entry, 0, sizeof entry);
    BuildRecordText(entry, sizeof entry, kCalibrationLogTitle, context, libraryVersion, now);
    AppendText(entry, "  Cal Result: ");
    AppendText(entry, context->record.calResultText);
    AppendText(entry, "\r\n  Acc Result: ");
    AppendText(entry, context->record.accResultText);
    AppendText(entry, "\r\n");
    Print(env, "%s", entry);

    uint8_t log[kCalibrationLogSize];
    // Without the old log the older entries would be wiped: refuse instead.
    if (FlashRead(context->handle, kCalibrationLogKey, kCalibrationLogAddress, kCalibrationLogSize,
                  log) != 0) {
        ReportWriteFailed(context);
        return 0;
    }
    // An entry whose write was cut short is dropped: its slot becomes erased,
    // as in a log that never held it.
    int dropped = 0;
    for (int32_t slot = 0; slot < kCalibrationLogSlots - 1; ++slot) {
        uint8_t* bytes = log + slot * kCalibrationLogSlotSize;
        if (HoldsErasedByte(bytes, kCalibrationLogSlotSize) &&
            !AllErased(bytes, kCalibrationLogSlotSize)) {
            std::memset(bytes, kErasedFlashByte, kCalibrationLogSlotSize);
            ++dropped;
        }
    }
    // Slots 0 to 6 move down one slot and the oldest drops out; the new entry is
    // cut to end, terminated, inside slot 0.
    std::memmove(log + kCalibrationLogSlotSize, log, kCalibrationLogSize - kCalibrationLogSlotSize);
    std::memcpy(log, entry, kCalibrationLogSlotSize);
    log[kCalibrationLogSlotSize - 1] = '\0';
    FlashDifference difference;
    const int32_t written =
        FlashUpdateChecked(context->handle, kCalibrationLogKey, kCalibrationLogAddress,
                           kCalibrationLogSize, log, &difference);
    if (written != 0) {
        ReportWriteFailed(context, written, difference);
        return 0;
    }
    if (dropped > 0) {
        Format500(context->Msg, "Data written, incomplete entries dropped: %i", dropped);
    } else {
        CopyText(context->Msg, "Data written");
    }
    return 0;
}

}  // namespace qdt
