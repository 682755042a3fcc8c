// A device's register file: a table of typed registers, each a run of 16-bit
// words stored as the device holds them (a 32-bit value high word first), with
// optional handlers that give a register its behaviour. Adding a register is
// one Add() call. Not locked: the owning device serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/adu.h"

namespace sim {

enum class RegisterType : uint8_t { kU16, kU32, kF32, kBytes };

enum RegisterAccess : uint8_t {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessReadWrite = 3,
};

// One access of a handler: the register's first address and its words.
struct RegisterIo {
    const RequestContext* context;
    uint16_t address;
    // Read: the words to send (a stored register's own words; a buffer's
    // count words to fill). Write: the new words.
    uint16_t* words;
    uint16_t count;
};

// Read handler: refreshes io.words before they are sent. Write handler: acts on
// the new words before they are stored. Both return 0, a device error code or a
// negated standard exception code; a failing write stores nothing.
using RegisterReadHandler = std::function<int32_t(RegisterIo& io)>;
using RegisterWriteHandler = std::function<int32_t(const RegisterIo& io)>;

// How a register sits in the address map.
enum class RegisterKind : uint8_t {
    // Occupies count consecutive addresses and stores its words; reads may
    // take any part of it, writes must cover it whole.
    kStored,
    // A buffer (a data window or a command with a payload): occupies its one
    // address, stores nothing, and an access starting there moves
    // minCount..count registers through its handler, whatever addresses follow.
    kBuffer,
};

struct RegisterDef {
    uint16_t address;
    uint16_t count;  // stored: registers occupied; buffer: most registers per access
    RegisterType type;
    uint8_t access;
    RegisterKind kind;
    uint16_t minCount;  // buffer: fewest registers per access
    RegisterReadHandler onRead;
    RegisterWriteHandler onWrite;
};

// Add() results.
constexpr int32_t kRegisterOverlap = 1;
constexpr int32_t kRegisterBadDefinition = 2;
// Direct access to an address outside the table.
constexpr int32_t kRegisterUnknown = 3;

class RegisterFile {
  public:
    RegisterFile();

    // Adds a register; refuses a zero count, a run past 65535, a bad buffer
    // count range or an overlap.
    int32_t Add(const RegisterDef& def);

    // Checks a read or write of count registers from address without doing it:
    // 0, kResultIllegalAddress (a register not in the table, a write to a
    // read-only one, a read of a write-only one, a write not covering whole
    // registers, a range running into a buffer) or kResultIllegalValue (a
    // buffer access outside its register count range).
    int32_t CheckRead(uint32_t address, uint32_t count) const;
    int32_t CheckWrite(uint32_t address, uint32_t count) const;

    // Reads count registers into out (2 bytes each, high byte first), running
    // each entry's read handler once. Call CheckRead first.
    int32_t Read(uint32_t address, uint32_t count, const RequestContext& context, uint8_t* out);
    // Writes count registers from in (high byte first), entry by entry; stops
    // at the first failing handler, earlier entries staying written. Call
    // CheckWrite first.
    int32_t Write(uint32_t address, uint32_t count, const RequestContext& context,
                  const uint8_t* in);

    // Direct access to stored registers' words, without handlers or access
    // rights; buffers hold no words and count as unknown here.
    int32_t SetWords(uint32_t address, const uint16_t* words, uint32_t count);
    int32_t GetWords(uint32_t address, uint16_t* words, uint32_t count) const;
    int32_t SetU16(uint32_t address, uint16_t value);
    int32_t SetU32(uint32_t address, uint32_t value);
    int32_t SetF32(uint32_t address, float value);
    int32_t GetU16(uint32_t address, uint16_t* value) const;
    int32_t GetU32(uint32_t address, uint32_t* value) const;
    int32_t GetF32(uint32_t address, float* value) const;

    // The entry covering address, or nullptr.
    const RegisterDef* Find(uint32_t address) const;

    // Asked before each entry of a write with its first address: 0 lets it
    // through, anything else refuses it (stored as nothing, returned as the
    // write's result). For faults; none by default.
    void SetWriteGate(std::function<int32_t(uint16_t address)> gate) {
        writeGate_ = std::move(gate);
    }

  private:
    bool Covered(uint32_t address, uint32_t count) const;

    std::vector<RegisterDef> defs_;
    std::vector<int32_t> entryAt_;  // per register address: index into defs_, or -1
    std::vector<uint16_t> words_;   // per register address
    std::function<int32_t(uint16_t address)> writeGate_;
};

}  // namespace sim
