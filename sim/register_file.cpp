/*
 * Maps each of the 65536 addresses to an index into the definition list and keeps a flat array of
 * stored words, so finding the register at an address takes one lookup. CheckRead and CheckWrite
 * enforce access rights, buffer count ranges and whole-register writes ahead of Read and Write.
 * Read and Write then walk entry by entry, running handlers and moving words high byte first.
 * Buffers hold no words: their data passes only through their handlers. The typed setters and
 * getters touch stored words directly and skip the handlers.
 */
#include "sim/register_file.h"

#include "base/byte_order.h"

namespace sim {

namespace {
constexpr uint32_t kAddressSpace = 65536;
constexpr int32_t kNoEntry = -1;
// An access moves at most one frame's registers (the register count is one byte).
constexpr uint32_t kMaxAccessRegisters = 256;

// Addresses a register takes in the map.
uint32_t Footprint(const RegisterDef& def) {
    // Example: a buffer of count 16 at 61812 occupies only 61812, leaving 61813 free for another
    // register.
    return def.kind == RegisterKind::kBuffer ? 1u : def.count;
}
}  // namespace

// Every address starts unmapped (-1) with word 0.
RegisterFile::RegisterFile() : entryAt_(kAddressSpace, kNoEntry), words_(kAddressSpace, 0) {}

int32_t RegisterFile::Add(const RegisterDef& def) {
    // Example: address 65535 with count 2 would reach 65537 and is refused; access must include
    // read or write.
    if (def.count == 0 || def.address + Footprint(def) > kAddressSpace ||
        (def.access & kAccessReadWrite) == 0) {
        return kRegisterBadDefinition;
    }
    if (def.kind == RegisterKind::kBuffer &&
        (def.minCount == 0 || def.minCount > def.count || def.count > kMaxAccessRegisters)) {
        return kRegisterBadDefinition;
    }
    // The overlap scan ends before anything is changed, so a refused Add leaves the table as it
    // was.
    for (uint32_t a = def.address; a < def.address + Footprint(def); ++a) {
        if (entryAt_[a] != kNoEntry) return kRegisterOverlap;
    }
    // Definitions are only ever appended, so stored indices stay valid.
    const int32_t index = static_cast<int32_t>(defs_.size());
    defs_.push_back(def);
    for (uint32_t a = def.address; a < def.address + Footprint(def); ++a) entryAt_[a] = index;
    return 0;
}

const RegisterDef* RegisterFile::Find(uint32_t address) const {
    if (address >= kAddressSpace || entryAt_[address] == kNoEntry) return nullptr;
    return &defs_[static_cast<size_t>(entryAt_[address])];
}

bool RegisterFile::Covered(uint32_t address, uint32_t count) const {
    // Comparing with 65536 - address keeps address + count from overflowing; a buffer anywhere in
    // the range makes it uncovered, so direct word access never reaches a buffer.
    if (count == 0 || address >= kAddressSpace || count > kAddressSpace - address) return false;
    for (uint32_t a = address; a < address + count; ++a) {
        const RegisterDef* def = Find(a);
        if (def == nullptr || def->kind == RegisterKind::kBuffer) return false;
    }
    return true;
}

int32_t RegisterFile::CheckRead(uint32_t address, uint32_t count) const {
    const RegisterDef* first = Find(address);
    // An access that starts at a buffer is judged only on its count range; the addresses after it
    // are never looked at.
    if (first != nullptr && first->kind == RegisterKind::kBuffer) {
        if ((first->access & kAccessRead) == 0) return kResultIllegalAddress;
        return count >= first->minCount && count <= first->count ? 0 : kResultIllegalValue;
    }
    if (!Covered(address, count)) return kResultIllegalAddress;
    // A read may start or end inside a register: each step jumps to the end of the entry found.
    // Example: with a U32 at 100 and 101, reading 101 with count 1 passes.
    for (uint32_t a = address; a < address + count;) {
        const RegisterDef* def = Find(a);
        if ((def->access & kAccessRead) == 0) return kResultIllegalAddress;
        a = def->address + static_cast<uint32_t>(def->count);
    }
    return 0;
}

int32_t RegisterFile::CheckWrite(uint32_t address, uint32_t count) const {
    const RegisterDef* first = Find(address);
    if (first != nullptr && first->kind == RegisterKind::kBuffer) {
        if ((first->access & kAccessWrite) == 0) return kResultIllegalAddress;
        return count >= first->minCount && count <= first->count ? 0 : kResultIllegalValue;
    }
    if (!Covered(address, count)) return kResultIllegalAddress;
    for (uint32_t a = address; a < address + count;) {
        const RegisterDef* def = Find(a);
        const uint32_t end = def->address + static_cast<uint32_t>(def->count);
        // Writes cover whole registers: a 32-bit value is never half written.
        if ((def->access & kAccessWrite) == 0 || a != def->address || end > address + count) {
            return kResultIllegalAddress;
        }
        a = end;
    }
    return 0;
}

int32_t RegisterFile::Read(uint32_t address, uint32_t count, const RequestContext& context,
                           uint8_t* out) {
    const RegisterDef* first = Find(address);
    if (first != nullptr && first->kind == RegisterKind::kBuffer) {
        // The handler always gets the buffer's full count of zeroed words and only the first count
        // are sent; without a handler the words read as zeros.
        uint16_t words[kMaxAccessRegisters] = {};
        if (count > first->count) return kResultIllegalValue;
        if (first->onRead) {
            RegisterIo io{&context, first->address, words, first->count};
            const int32_t result = first->onRead(io);
            if (result != 0) return result;
        }
        for (uint32_t i = 0; i < count; ++i) qdt::PutU16BE(out + 2 * i, words[i]);
        return 0;
    }
    const uint32_t end = address + count;
    for (uint32_t a = address; a < end;) {
        const RegisterDef* def = Find(a);
        if (def == nullptr) return kResultIllegalAddress;
        if (def->onRead) {
            // The handler works on the stored words in place, so what it refreshes is kept; it
            // runs once per entry, even when only part of the entry is read.
            RegisterIo io{&context, def->address, &words_[def->address], def->count};
            const int32_t result = def->onRead(io);
            if (result != 0) return result;
        }
        const uint32_t entryEnd = def->address + static_cast<uint32_t>(def->count);
        for (; a < end && a < entryEnd; ++a) {
            qdt::PutU16BE(out, words_[a]);
            out += 2;
        }
    }
    return 0;
}

int32_t RegisterFile::Write(uint32_t address, uint32_t count, const RequestContext& context,
                            const uint8_t* in) {
    const RegisterDef* first = Find(address);
    const bool buffer = first != nullptr && first->kind == RegisterKind::kBuffer;
    const uint32_t end = address + count;
    for (uint32_t a = address; a < end;) {
        const RegisterDef* def = Find(a);
        if (def == nullptr) return kResultIllegalAddress;
        // A buffer is a single step of all count words; a stored entry takes its full width,
        // checked against end so the input is never read past count words.
        const uint32_t n = buffer ? count : def->count;
        if (n > kMaxAccessRegisters || a + n > end) return kResultIllegalValue;
        uint16_t words[kMaxAccessRegisters];
        for (uint32_t i = 0; i < n; ++i) words[i] = qdt::GetU16BE(in + 2 * i);
        // Each entry goes through the gate, then the handler, then storage; a refusal stops the
        // write with earlier entries already stored and later ones untouched.
        if (writeGate_) {
            const int32_t gated = writeGate_(def->address);
            if (gated != 0) return gated;
        }
        if (def->onWrite) {
            RegisterIo io{&context, def->address, words, static_cast<uint16_t>(n)};
            const int32_t result = def->onWrite(io);
            if (result != 0) return result;
        }
        // A buffer's words exist only for its handler and are not kept.
        if (!buffer) {
            for (uint32_t i = 0; i < n; ++i) words_[a + i] = words[i];
        }
        in += 2 * n;
        a += n;
    }
    return 0;
}

int32_t RegisterFile::SetWords(uint32_t address, const uint16_t* words, uint32_t count) {
    // Unknown addresses and buffers are refused here as kRegisterUnknown rather than as a protocol
    // exception.
    if (!Covered(address, count)) return kRegisterUnknown;
    for (uint32_t i = 0; i < count; ++i) words_[address + i] = words[i];
    return 0;
}

int32_t RegisterFile::GetWords(uint32_t address, uint16_t* words, uint32_t count) const {
    if (!Covered(address, count)) return kRegisterUnknown;
    for (uint32_t i = 0; i < count; ++i) words[i] = words_[address + i];
    return 0;
}

int32_t RegisterFile::SetU16(uint32_t address, uint16_t value) {
    return SetWords(address, &value, 1);
}

int32_t RegisterFile::SetU32(uint32_t address, uint32_t value) {
    uint8_t bytes[4];
    qdt::PutU32BE(bytes, value);
    // High word first: 0x12345678 becomes the words 0x1234 and 0x5678.
    const uint16_t words[2] = {qdt::GetU16BE(bytes), qdt::GetU16BE(bytes + 2)};
    return SetWords(address, words, 2);
}

int32_t RegisterFile::SetF32(uint32_t address, float value) {
    return SetU32(address, qdt::FloatBits(value));
}

int32_t RegisterFile::GetU16(uint32_t address, uint16_t* value) const {
    return GetWords(address, value, 1);
}

int32_t RegisterFile::GetU32(uint32_t address, uint32_t* value) const {
    uint16_t words[2];
    const int32_t result = GetWords(address, words, 2);
    if (result != 0) return result;
    uint8_t bytes[4];
    qdt::PutU16BE(bytes, words[0]);
    qdt::PutU16BE(bytes + 2, words[1]);
    *value = qdt::GetU32BE(bytes);
    return 0;
}

int32_t RegisterFile::GetF32(uint32_t address, float* value) const {
    uint32_t bits = 0;
    const int32_t result = GetU32(address, &bits);
    // On failure *value is left unchanged.
    if (result == 0) *value = qdt::FloatFromBits(bits);
    return result;
}

}  // namespace sim
