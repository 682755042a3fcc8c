// What one run learns, carried by the test context from test to test: the
// station configuration and serial preset read at the start, and the
// calibration results, meter identity and result texts that the reporting
// tests send and store at the end. A new context starts with an empty record.
#pragma once

#include <cstdint>

namespace qdt {

constexpr int kConfigSlots = 32;
constexpr int kConfigTextSize = 128;

// One "name value" line of the station configuration file.
struct ConfigEntry {
    char name[kConfigTextSize];
    char text[kConfigTextSize];
    double number;
};

// The serial number and MAC given by the serial preset file, when it was loaded.
struct SerialPreset {
    uint64_t presetSerial;
    uint64_t presetMAC;
    int32_t presetLoaded;
};

// The K5's calibration constants, in the order of the calibration record.
constexpr int kCalConstantCount = 41;
constexpr int kMeterIdentitySize = 64;
constexpr int kResultTextSize = 1024;
constexpr int kModuleVersionSize = 256;

struct RunRecord {
    ConfigEntry ConfigTable[kConfigSlots];  // the configuration file's entries
    SerialPreset serialPreset;
    float calResults[kCalConstantCount];     // filled by Calibrate
    char meterName[kMeterIdentitySize];      // the meter's identification reply
    char meterSerial[kMeterIdentitySize];    // the meter's calibration string
    char calResultText[kResultTextSize];     // final Msg of Calibrate
    char accResultText[kResultTextSize];     // final Msg of Test AIn Accuracy
    char moduleVersion[kModuleVersionSize];  // the test module's name and version, for the report
};

}  // namespace qdt
