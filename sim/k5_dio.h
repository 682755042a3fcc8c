// Digital lines of the simulated K5 as nets. Each of the 23 lines has a pull-up,
// an output latch and a direction; lines joined by the jig's wiring or by an
// injected short form one net. A net reads low when something ties it to ground
// or holds it stuck, or when any output on it drives low (a low driver wins a
// conflict); high when its outputs drive high; otherwise its pull-ups hold it high.
#pragma once

#include <cstdint>

#include "sim/device_core.h"
#include "sim/k5_jig.h"

namespace sim {

constexpr int kDioLineCount = 23;
constexpr int kDioPortCount = 4;
// Ports 0..3: lines 0-7, 8-15, 16-19 and 20-22.
constexpr int kDioPortFirstLine[kDioPortCount] = {0, 8, 16, 20};
constexpr int kDioPortWidth[kDioPortCount] = {8, 8, 4, 3};

constexpr uint16_t kDioLineStateBase = 2000;      // + line, u16: that line alone
constexpr uint16_t kDioPortStateBase = 2500;      // + port, u16: levels / output latches
constexpr uint16_t kDioPortDirectionBase = 2600;  // + port, u16: 1 = output
constexpr uint16_t kDioPortMaskBase = 2700;       // + port, u16: 1 = left unchanged by writes
constexpr uint16_t kDioPortBits = 0xFF;

// A line held at a level by a fault, whatever drives it.
enum class DioStuck : uint8_t { kNone, kLow, kHigh };

struct K5DioState {
    bool output[kDioLineCount] = {};
    bool latch[kDioLineCount] = {};
    uint16_t mask[kDioPortCount] = {};
    // Faults: stuck lines, shorts (pairs of lines) and reads that see a line low.
    DioStuck stuck[kDioLineCount] = {};
    static constexpr int kMaxShorts = 32;
    int shortA[kMaxShorts] = {};
    int shortB[kMaxShorts] = {};
    int shortCount = 0;
    int lowGlitchReads[kDioLineCount] = {};
};

// Every method is called with the unit's lock held. Lines out of range are
// ignored (levels read 0, directions input).
class K5Dio {
  public:
    // Defines the line and port registers; the jig's wiring joins lines into nets.
    K5Dio(DeviceCore& core, const K5Jig& jig);

    // Joins two lines into one net.
    void ShortLines(int lineA, int lineB);
    void SetLineStuck(int line, DioStuck stuck);
    // The next reads of the line's port see it low, reads counting down.
    void InjectLowGlitch(int line, int reads);
    void ClearFaults();
    // The level a line reads now (0 or 1), and whether the unit drives it.
    int LineLevel(int line) const;
    bool LineIsOutput(int line) const;

  private:
    // Power-up: every line an input with its latch low and no write mask.
    void Reset();
    int Level(int line) const;
    uint16_t PortLevels(int port);

    const K5Jig& jig_;
    K5DioState state_;
};

}  // namespace sim
