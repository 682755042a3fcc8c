// The simulated K6: the registers the station reaches by name (addresses and
// types from the library's name table), eight analog inputs with their own
// transfer on each of eleven ranges, analog output 0 written in volts or as a
// binary code, and a key-protected 8 MiB NOR flash holding the calibration
// block, behind Modbus functions 3, 16 and 76. On the calibration bench the
// output of DAC0 is wired to all eight inputs and to the meter, so the meter
// reads MeterInputVolts(). Every public operation takes the model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/register_device.h"

namespace sim {

constexpr int kK6Inputs = 8;
constexpr int kK6Ranges = 11;
// Full scale of each range index, volts: the input reads -F..+F.
extern const double kK6RangeFullScale[kK6Ranges];

// Registers the K6 has besides the named ones.
constexpr uint16_t kK6Register43712 = 43712;  // f32
// The flash command registers are the K5's (sim/register_device.h).

constexpr float kK6DefaultProductId = 6.0f;

// Flash map: the calibration block inside the large firmware layout, each
// region with its key.
constexpr uint32_t kK6FirmwareImage = 0x400000;
constexpr uint32_t kK6FirmwareImagePages = 512;
constexpr uint32_t kK6FirmwareImageKey = 0xF3C57E21;
constexpr uint32_t kK6RecoveryImage = 0x600000;
constexpr uint32_t kK6RecoveryImagePages = 256;
constexpr uint32_t kK6RecoveryImageKey = 0x4A81E60C;
constexpr uint32_t kK6CalibrationBlock = 0x627000;
constexpr uint32_t kK6CalibrationKey = 0x3B0F92C4;
constexpr uint32_t kK6FirmwareInfo = 0x680000;
constexpr uint32_t kK6FirmwareInfoKey = 0x27E8C41B;
constexpr uint32_t kK6RecoveryInfo = 0x682000;
constexpr uint32_t kK6RecoveryInfoKey = 0x470D2C95;
extern const FlashRegion kK6FlashRegions[];
extern const size_t kK6FlashRegionCount;

// The calibration image in the calibration block (little-endian words and
// floats): a header word, 88 input records (input-major, 11 ranges each),
// eight fixed records, 32 bytes the unit keeps for itself, the DAC record, its
// copy and a zero word. A unit leaves the factory with one, holding its own
// transfers and its kept bytes (K6FactoryKeptByte).
constexpr uint32_t kK6ImageBytes = 1668;
constexpr uint32_t kK6ImageHeaderWord = 0x29C0851B;
constexpr uint32_t kK6ImageInputRecords = 64;
constexpr uint32_t kK6ImageFixedRecords = 1472;
constexpr uint32_t kK6ImageKeptBytes = 1600;
constexpr uint32_t kK6ImageKeptLength = 32;
constexpr uint32_t kK6ImageDacRecord = 1632;
constexpr uint32_t kK6ImageDacCopy = 1648;
constexpr uint32_t kK6ImageRecordBytes = 16;
constexpr uint32_t kK6ImageFixedRecordCount = 8;
constexpr uint32_t kK6FixedRecordSlopeBits = 0xC2B701AC;
constexpr uint32_t kK6FixedRecordOffsetBits = 0x43402828;
uint8_t K6FactoryKeptByte(uint32_t unit, uint32_t index);

// A raw conversion result is the reading on a 16-bit scale times 256: 24 bits.
constexpr double kK6RawPerReading = 256.0;
constexpr uint32_t kK6RawMax = 0xFFFFFF;
// Nominal input transfer of range F: volts = (2F / 65536) * reading - F.
constexpr double kK6ReadingSpan = 65536.0;

// DAC0: a 16-bit code; the output is (code - offsetCodes) / codesPerVolt.
constexpr uint32_t kK6DacMaxCode = 0xFFFF;
constexpr double kK6DacNominalCodesPerVolt = 3276.8;  // +-10 V over the codes
constexpr double kK6DacNominalOffsetCodes = 32768.0;

// Faults a test switches on: the common ones and the K6's own.
struct K6Faults : DeviceFaults {
    int32_t rawReadErrorAt = 0;  // read of a raw AIN result answers "illegal value"
};

struct K6Counters {
    uint32_t transactions = 0;
    uint32_t rawReads = 0;  // raw AIN result registers read
    uint32_t dacWrites = 0;
    uint32_t flashErases = 0;
    uint32_t flashWriteChunks = 0;
    uint32_t windowReads = 0;
};

class K6Model : public RegisterDevice {
  public:
    // unit picks the unit's own input and DAC transfers (deterministic, a little
    // off nominal); units with other numbers differ.
    explicit K6Model(uint32_t unit = 1);
    K6Model(const K6Model&) = delete;
    K6Model& operator=(const K6Model&) = delete;

    // Input n on range index r: volts = slope * reading + offset, where a
    // reading is the raw result / 256.
    void SetInputTransfer(int input, int range, double slope, double offset);
    double InputSlope(int input, int range) const;
    double InputOffset(int input, int range) const;
    // While stuck, input n's raw result is raw whatever its level.
    void SetInputStuck(int input, bool stuck, uint32_t raw);
    // DAC0's transfer: output volts = (code - offsetCodes) / codesPerVolt.
    void SetDacTransfer(double codesPerVolt, double offsetCodes);
    double DacCodesPerVolt() const;
    double DacOffsetCodes() const;

    // What the meter across DAC0 reads, volts (the level on every input too).
    double MeterInputVolts() const;
    uint32_t DacCode() const;
    // The range index input n is set to (0 for a value outside 0..10).
    int InputRange(int input) const;
    // Raw result input n gives now.
    uint32_t InputRaw(int input) const;

    void SetFaults(const K6Faults& faults);
    K6Counters Counters() const;
    void SetProductId(float id);

  private:
    struct InputTransfer {
        double slope;
        double offset;
    };

    void DefineRegisters();
    void StoreFactoryImage(uint32_t unit);
    int32_t AddNamed(const char* name, uint8_t access, RegisterReadHandler onRead = nullptr,
                     RegisterWriteHandler onWrite = nullptr);
    int32_t ReadRaw(int input, RegisterIo& io);
    int RangeLocked(int input) const;
    double DacVoltsLocked() const;
    uint32_t RawLocked(int input) const;
    void SetDacCodeLocked(double code);

    K6Faults faults_;
    K6Counters counters_;
    InputTransfer inputs_[kK6Inputs][kK6Ranges];
    bool stuck_[kK6Inputs] = {};
    uint32_t stuckRaw_[kK6Inputs] = {};
    uint16_t rangeRegister_[kK6Inputs] = {};
    double dacCodesPerVolt_;
    double dacOffsetCodes_;
    uint32_t dacCode_;
};

}  // namespace sim
