/*
 * Checks RegisterFile in two ways: Add refuses malformed definitions and address clashes, each
 * with its own code, and Write and Read call a register's onWrite and onRead handlers on the
 * register's words.
 */
#include "sim/register_file.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// A read-write register of kU16 words covering count addresses from address, with no handlers.
RegisterDef Stored(uint16_t address, uint16_t count) {
    return RegisterDef{
        address, count,  RegisterType::kU16, kAccessReadWrite, RegisterKind::kStored, 0,
        nullptr, nullptr};
}

// A read-write byte buffer whose length may run from minCount to count, with no handlers.
RegisterDef Buffer(uint16_t address, uint16_t minCount, uint16_t count) {
    return RegisterDef{
        address, count,  RegisterType::kBytes, kAccessReadWrite, RegisterKind::kBuffer, minCount,
        nullptr, nullptr};
}

TEST(RegisterFileTest, AddRefusesBadAndOverlappingRegisters) {
    RegisterFile file;
    // Takes addresses 100 and 101, so the Stored(101, 1) case below clashes with it.
    ASSERT_EQ(0, file.Add(Stored(100, 2)));
    ASSERT_EQ(0, file.Add(Buffer(102, 1, 16)));  // a buffer takes only its own address
    ASSERT_EQ(0, file.Add(Stored(103, 1)));
    struct Case {
        const char* what;
        RegisterDef def;
        int32_t result;
    } cases[] = {
        {"overlaps a stored register", Stored(101, 1), kRegisterOverlap},
        {"overlaps a buffer", Stored(102, 1), kRegisterOverlap},
        {"count 0", Stored(200, 0), kRegisterBadDefinition},
        {"past the last address", Stored(65535, 2), kRegisterBadDefinition},
        {"buffer minimum 0", Buffer(300, 0, 4), kRegisterBadDefinition},
        {"buffer minimum over count", Buffer(300, 5, 4), kRegisterBadDefinition},
        {"buffer over one frame", Buffer(300, 1, 257), kRegisterBadDefinition},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, file.Add(c.def)) << c.what;
}

// A failing write handler stores nothing; a read handler runs on every read.
TEST(RegisterFileTest, HandlersGateWritesAndRefreshReads) {
    RegisterFile file;
    int reads = 0;
    RegisterDef guarded = Stored(10, 2);
    // Bytes DE AD arrive as the word 0xDEAD, high byte first, so only the bad write is refused,
    // with 2359.
    guarded.onWrite = [](const RegisterIo& io) { return io.words[0] == 0xDEAD ? 2359 : 0; };
    guarded.onRead = [&reads](RegisterIo& io) {
        io.words[1] = static_cast<uint16_t>(++reads);
        return 0;
    };
    ASSERT_EQ(0, file.Add(guarded));
    const RequestContext context;
    const uint8_t good[4] = {0x12, 0x34, 0x56, 0x78};
    const uint8_t bad[4] = {0xDE, 0xAD, 0x00, 0x00};
    ASSERT_EQ(0, file.Write(10, 2, context, good));
    EXPECT_EQ(2359, file.Write(10, 2, context, bad));
    uint8_t out[4] = {};
    // Word 0 still holds 0x1234 from the good write, and onRead sets word 1 to the read count, 1,
    // so out[2..3] is 00 01.
    ASSERT_EQ(0, file.Read(10, 2, context, out));
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0x34, out[1]);
    EXPECT_EQ(1, out[3]);
    // Reading address 11 alone still runs the handler of the register at 10, which sets word 1 to
    // 2, and that word comes back in out[0..1].
    ASSERT_EQ(0, file.Read(11, 1, context, out));
    EXPECT_EQ(2, out[1]);
}

}  // namespace
}  // namespace sim
