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

#include "sim/adu.h"
#include "sim/flash_memory.h"
#include "sim/register_file.h"

namespace sim {

constexpr int kK6Inputs = 8;
constexpr int kK6Ranges = 11;
// Full scale of each range index, volts: the input reads -F..+F.
extern const double kK6RangeFullScale[kK6Ranges];

// Registers the K6 has besides the named ones.
constexpr uint16_t kK6Register43712 = 43712;  // f32
constexpr uint16_t kK6FlashKeyRegister = 61800;
constexpr uint16_t kK6FlashReadPointerRegister = 61810;
constexpr uint16_t kK6FlashReadWindowRegister = 61812;
constexpr uint16_t kK6FlashEraseRegister = 61820;
constexpr uint16_t kK6FlashWriteRegister = 61830;
constexpr uint32_t kK6FlashWindowBytes = 32;
constexpr uint32_t kK6FlashWriteAddressBytes = 4;
constexpr uint32_t kK6FlashWriteChunkBytes = 32;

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

// A raw conversion result is the reading on a 16-bit scale times 256: 24 bits.
constexpr double kK6RawPerReading = 256.0;
constexpr uint32_t kK6RawMax = 0xFFFFFF;
// Nominal input transfer of range F: volts = (2F / 65536) * reading - F.
constexpr double kK6ReadingSpan = 65536.0;

// DAC0: a 16-bit code; the output is (code - offsetCodes) / codesPerVolt.
constexpr uint32_t kK6DacMaxCode = 0xFFFF;
constexpr double kK6DacNominalCodesPerVolt = 3276.8;  // +-10 V over the codes
constexpr double kK6DacNominalOffsetCodes = 32768.0;

// Faults a test switches on. A countdown N > 0 makes the Nth such event from
// now fail once (1 = the next one).
struct K6Faults {
    int32_t failWriteAt = 0;  // flash program answers kDeviceErrorFlashWrite
    bool failEveryWrite = false;
    int32_t failEraseAt = 0;  // page erase answers kDeviceErrorFlashErase
    bool failEveryErase = false;
    int32_t rawReadErrorAt = 0;  // read of a raw AIN result answers "illegal value"
    int32_t dropConnectionAt = 0;
    int32_t noReplyAt = 0;
    FlashPowerCut powerCut;  // as for the K5
};

struct K6Counters {
    uint32_t transactions = 0;
    uint32_t rawReads = 0;  // raw AIN result registers read
    uint32_t dacWrites = 0;
    uint32_t flashErases = 0;
    uint32_t flashWriteChunks = 0;
    uint32_t windowReads = 0;
};

class K6Model : public AduHandler {
  public:
    // unit picks the unit's own input and DAC transfers (deterministic, a little
    // off nominal); units with other numbers differ.
    explicit K6Model(uint32_t unit = 1);
    K6Model(const K6Model&) = delete;
    K6Model& operator=(const K6Model&) = delete;

    AduAction HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                        size_t* replyLength, const RequestContext& context) override;
    AduAction HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                        size_t* replyLength);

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

    // Direct flash and register access, bypassing keys, rights and handlers.
    int32_t ReadFlash(uint32_t address, uint8_t* out, uint32_t length) const;
    // Keeps the flash in a file, every erase and program written through (see
    // FlashMemory::AttachFile). 0, or the system's error number.
    int32_t AttachFlashFile(const std::string& path);
    int32_t WriteFlash(uint32_t address, const uint8_t* data, uint32_t length);
    int32_t GetU16(uint16_t address, uint16_t* value) const;
    int32_t GetU32(uint16_t address, uint32_t* value) const;
    int32_t GetF32(uint16_t address, float* value) const;

  private:
    struct InputTransfer {
        double slope;
        double offset;
    };

    void DefineRegisters();
    int32_t AddNamed(const char* name, uint8_t access, RegisterReadHandler onRead = nullptr,
                     RegisterWriteHandler onWrite = nullptr);
    int32_t ReadRaw(int input, RegisterIo& io);
    int32_t ReadWindow(RegisterIo& io);
    int32_t EraseCommand(const RegisterIo& io);
    int32_t WriteCommand(const RegisterIo& io);
    uint32_t CurrentKey() const;
    int RangeLocked(int input) const;
    double DacVoltsLocked() const;
    uint32_t RawLocked(int input) const;
    void SetDacCodeLocked(double code);

    mutable std::mutex mutex_;
    RegisterFile registers_;
    FlashMemory flash_;
    K6Faults faults_;
    K6Counters counters_;
    InputTransfer inputs_[kK6Inputs][kK6Ranges];
    bool stuck_[kK6Inputs] = {};
    uint32_t stuckRaw_[kK6Inputs] = {};
    uint16_t rangeRegister_[kK6Inputs] = {};
    double dacCodesPerVolt_;
    double dacOffsetCodes_;
    uint32_t dacCode_;
    uint8_t scratch_[kMaxAduBytes];
};

}  // namespace sim
