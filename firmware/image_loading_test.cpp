/*
 * Tests the recovery-version parsing, the web-page write length and both load functions against
 * the simulated device of FirmwareK5Test. Its model counts erases, write chunks, restarts and
 * feedback transactions, and can be given faults. Each load test puts files in a ScratchDirectory,
 * runs the test function with the fixture's context, and checks EL, Msg, the console and the flash
 * read back. Refusal cases also check that nothing was erased and the old 0x5A bytes remain.
 */
#include "firmware/image_loading.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "device/flash.h"
#include "firmware/firmware_test_util.h"
#include "firmware/test_functions.h"
#include "firmware/upgrade.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;
using firmware_testing::FirmwareK5Test;
using firmware_testing::ScratchDirectory;

constexpr uint32_t kPage = kFlashPageSize;
constexpr uint32_t kWebArea = kWebPagesPages * kPage;

TEST(RecoveryVersionFromNameTest, DigitsAfterThePrefixOverTenThousand) {
    struct Case {
        const char* name;
        double expected;
    };
    // "-5" reads as a negative number because strtol takes the sign; the 14-digit number is
    // clamped to INT32_MAX before the division.
    const Case cases[] = {
        {"K5recovery_10012.bin", 1.0012},
        {"K5recovery_6606", 0.6606},
        {"K5recovery_old/x.bin", 0.0},
        {"K5recovery_", 0.0},
        {"K5recov", 0.0},
        {"K5recovery_-5.bin", -0.0005},
        {"K5recovery_99999999999999.bin", INT32_MAX / 10000.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(c.expected, RecoveryVersionFromName(c.name)) << c.name;
    }
}

TEST(WebPagesWriteLengthTest, RoundsUpPastTheFile) {
    // 1000 and 1001 both give 1004. 2097151, one byte under the area, gives exactly 2097152, the
    // largest length accepted.
    const int64_t cases[][2] = {
        {0, 4}, {1, 4}, {4, 8}, {1000, 1004}, {1001, 1004}, {2097151, 2097152}, {2097152, 2097156}};
    for (const auto& c : cases) EXPECT_EQ(c[1], WebPagesWriteLength(c[0])) << c[0];
}

class ImageLoadingTest : public FirmwareK5Test {
  protected:
    ScratchDirectory dir;
};

// The name carries 10012 while the header says 0.6606. The message shows 1.0012, so the reported
// version comes from the name.
TEST_F(ImageLoadingTest, RecoveryImageLoadsAndItsHeaderReadsBack) {
    sim::UpgradeImageSpec imageSpec;
    imageSpec.imageType = kImageTypeK5Recovery;
    imageSpec.version = 0.6606f;
    imageSpec.length = 131072;
    const Bytes file = sim::MakeUpgradeFile(imageSpec);
    dir.Write("K5recovery_10012.bin", file);
    context.EL = kStatusFatal;

    EXPECT_EQ(0, TestLoadRecoveryImage(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Recovery Image 1.0012 Loaded", context.Msg);
    // The K5 recovery target does not restart, so no restart occurs and the console stays empty.
    EXPECT_EQ(0u, model.Counters().restarts);
    EXPECT_EQ("", env.console);

    // What the Recovery Version test reads: the header at the information page.
    uint8_t header[kUpgradeHeaderSize];
    // The file's first kUpgradeHeaderSize bytes must land at the recovery information page, as
    // written in the kUpgradeWritingInfo state.
    ASSERT_EQ(0,
              FlashRead(handle(), kRecoveryInfoKey, kRecoveryInfoAddress, sizeof header, header));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + kUpgradeHeaderSize),
              Bytes(header, header + sizeof header));
    EXPECT_EQ(0x3F291D15u, GetU32BE(header + kUpgradeVersionOffset));
}

TEST_F(ImageLoadingTest, RecoveryImageFailuresAreFatalCommErrors) {
    struct Case {
        const char* name;
        bool write;
        bool badMagic;
        const char* msg;
        const char* console;
    };
    // Both failures surface in kUpgradeCheckingFile, after the one device-check transaction and
    // before any erase.
    const Case cases[] = {
        {"no file", false, false, "Comm Error: (1)",
         "    Could not find file.\r\n\r\nError: 1\r\n"},
        {"wrong magic", true, true, "Comm Error: (3)", "\r\nError: 3\r\n"},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, so one case's file is gone in the next.
        ScratchDirectory local;
        if (c.write) {
            sim::UpgradeImageSpec imageSpec;
            imageSpec.imageType = kImageTypeK5Recovery;
            imageSpec.length = kPage;
            Bytes file = sim::MakeUpgradeFile(imageSpec);
            if (c.badMagic) file[0] = 'q';
            local.Write("K5recovery_10012.bin", file);
        }
        env.console.clear();
        model.ResetCounters();
        context.EL = kStatusPassed;
        EXPECT_EQ(1, TestLoadRecoveryImage(&context)) << c.name;
        EXPECT_EQ(kStatusFatal, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        EXPECT_EQ(c.console, env.console) << c.name;
        EXPECT_EQ(1u, model.Counters().feedback) << c.name;  // the device check ran
        EXPECT_EQ(0u, model.Counters().flashErases) << c.name;
    }
}

// Each case first fills the area with 0x5A. Afterwards the file must be followed by zeros up to
// the written length, and every later byte must read 0xFF, which shows that all pages were erased.
// Example: size 5 writes 8 bytes.
TEST_F(ImageLoadingTest, WebPagesAreWrittenWithZeroPaddingToAMultipleOfFour) {
    struct Case {
        uint32_t size;
        uint32_t written;
    };
    // One byte under the area rounds up to exactly the whole area.
    const Case cases[] = {{4, 8}, {5, 8}, {1000, 1004}, {kWebArea - 1, kWebArea}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Leave old bytes everywhere the erase must clear.
        model.WriteFlash(0, Bytes(kWebArea, 0x5A).data(), kWebArea);
        dir.Write("PackedWebPages.bin", sim::MakeWebPagesFile(c.size, 7));
        model.ResetCounters();
        context.EL = kStatusFatal;

        EXPECT_EQ(0, TestLoadWebPages(&context));
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_EQ("Loaded " + std::to_string(c.size) + " bytes", std::string(context.Msg));
        EXPECT_EQ(512u, model.Counters().flashErases);
        // One chunk per 32 bytes written, rounded up: 1004 bytes take 32 chunks.
        EXPECT_EQ((c.written + 31) / 32, model.Counters().flashWriteChunks);
        const Bytes flash = Flash(0, kWebArea);
        Bytes expected = sim::MakeWebPagesFile(c.size, 7);
        expected.resize(c.written, 0);
        expected.resize(kWebArea, 0xFF);
        EXPECT_TRUE(expected == flash);
    }
}

TEST_F(ImageLoadingTest, WebPagesRefusalsAndFailures) {
    struct Case {
        const char* name;
        int64_t size;  // negative: no file
        sim::K5Faults faults;
        int32_t el;
        const char* msg;
        uint32_t erases;
    };
    sim::K5Faults eraseFails;
    eraseFails.failEraseAt = 10;
    sim::K5Faults writeFails;
    writeFails.failWriteAt = 3;
    // Refusals erase nothing, and a missing file keeps EL passed while the others make it fatal.
    // An erase fault set at 10 stops after 10 erases; a write fault comes only after all 512
    // erases.
    const Case cases[] = {
        {"no file", -1, {}, kStatusPassed, "No webpage file found.", 0},
        {"too large",
         kWebArea,
         {},
         kStatusFatal,
         "Webpage file too large: 2097152 bytes, at most 2097151",
         0},
        {"empty file", 0, {}, kStatusFatal, "Webpage file too short: 0 bytes, at least 4", 0},
        {"shorter than one word",
         3,
         {},
         kStatusFatal,
         "Webpage file too short: 3 bytes, at least 4",
         0},
        {"erase fails", 100, eraseFails, kStatusFatal, "Comm Error: (2360)", 10},
        {"write fails", 100, writeFails, kStatusFatal, "Comm Error: (2361)", 512},
    };
    for (const Case& c : cases) {
        ScratchDirectory local;
        model.WriteFlash(0, Bytes(kPage, 0x5A).data(), kPage);
        if (c.size >= 0) {
            local.Write("PackedWebPages.bin",
                        sim::MakeWebPagesFile(static_cast<uint32_t>(c.size), 1));
        }
        model.SetFaults(c.faults);
        model.ResetCounters();
        // EL starts as a warning so each case shows what the function set.
        context.EL = kStatusWarning;
        EXPECT_EQ(1, TestLoadWebPages(&context)) << c.name;
        EXPECT_EQ(c.el, context.EL) << c.name;
        EXPECT_STREQ(c.msg, context.Msg) << c.name;
        EXPECT_EQ(c.erases, model.Counters().flashErases) << c.name;
        if (c.erases == 0) {
            EXPECT_EQ(Bytes(kPage, 0x5A), Flash(0, kPage)) << c.name;
        }
        // Faults are cleared so they do not carry into the next case.
        model.SetFaults(sim::K5Faults{});
    }
}

// Directories named like the images hold no files, so both searches find nothing. The web-page
// load reports no file, and the recovery load fails on the empty name before any erase.
TEST_F(ImageLoadingTest, ADirectoryIsNeverTakenAsAnImageFile) {
    ScratchDirectory local;
    local.MakeDirectory("PackedWebPages.bin");
    local.MakeDirectory("K5recovery_10012.bin");
    model.ResetCounters();
    EXPECT_EQ(1, TestLoadWebPages(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("No webpage file found.", context.Msg);
    TestLoadRecoveryImage(&context);
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1)", context.Msg);
    EXPECT_EQ(0u, model.Counters().flashErases);
    // Opened by name, a directory is no upgrade file either.
    UpgradeFile file;
    LoadUpgradeFile(&env, "K5recovery_10012.bin", &file);
    EXPECT_EQ(kUpgradeFileCannotOpen, file.error);
}

}  // namespace
}  // namespace qdt
