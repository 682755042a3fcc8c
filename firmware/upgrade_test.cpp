/*
 * Tests for the upgrade code, run against a simulated K5 device (the FirmwareK5Test fixture's
 * model) and a fake Env that records console text, sleeps and a station clock. The version and
 * file-loading tests call ParseImageVersion and LoadUpgradeFile directly. The upgrade tests write
 * a generated file to a scratch directory, run Upgrade or UpgradeStep, and then read flash and the
 * model's counters back. Those counters are reset before each run, so every count is for one
 * upgrade only. The CheckStoredHeader tests judge 128-byte headers cut from generated files.
 */
#include "firmware/upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "firmware/firmware_test_util.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;
using firmware_testing::FirmwareK5Test;
using firmware_testing::ScratchDirectory;

// The file sizes below (128 + 4096 for a one-page image) show that this page is 4096 bytes, so 32
// pages fill the 131072-byte recovery area.
constexpr uint32_t kPage = kFlashPageSize;

// The default stored value of -1 gives a file with the whole image after its 128-byte header; the
// load tests expect 128 + 8192 bytes for two pages. A smaller stored value makes the file end
// early, and 0 leaves only the header.
Bytes ImageFile(uint32_t type, uint32_t length, int64_t stored = -1, float version = 0.6606f) {
    sim::UpgradeImageSpec imageSpec;
    imageSpec.imageType = type;
    imageSpec.version = version;
    imageSpec.length = length;
    imageSpec.storedBytes = stored;
    return sim::MakeUpgradeFile(imageSpec);
}

// The image bytes that ImageFile generates, which tests compare with what reaches flash.
Bytes Pattern(uint32_t length) {
    Bytes bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = sim::ImagePatternByte(1, i);
    return bytes;
}

TEST(ParseImageVersionTest, FloatOrBytesTwoAndThree) {
    struct Case {
        uint8_t field[4];
        double expected;
    };
    // The first two rows are out of range as floats, so they expect byte 2 plus byte 3 over 100.
    // Exactly 1000.0 is not above the limit and stays a float.
    const Case cases[] = {
        {{0x44, 0x7A, 0x40, 0x00}, 64.0},           // 1001.0 as a float: above 1000
        {{0x80, 0x00, 0x01, 0x19}, 1.25},           // negative as a float
        {{0x44, 0x7A, 0x00, 0x00}, 1000.0},         // 1000.0 is not above the limit
        {{0x3F, 0x29, 0x1D, 0x15}, 0.66060000658},  // the float itself
        {{0x00, 0x00, 0x00, 0x00}, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.expected, ParseImageVersion(c.field), 1e-9) << std::hex << GetU32BE(c.field);
    }
    // A NaN is neither above 1000 nor below 0, so it comes back as the float itself and is not
    // reread from bytes 2 and 3.
    const uint8_t nan[4] = {0x7F, 0xC0, 0x00, 0x00};
    EXPECT_TRUE(std::isnan(ParseImageVersion(nan)));
}

TEST(LoadUpgradeFileTest, ErrorsAndTheParsedHeader) {
    ScratchDirectory dir;
    Bytes badMagic = ImageFile(kImageTypeK5Recovery, kPage);
    badMagic[0] = 'X';
    // Four bytes with the right magic are still too short. "two.bin" reports kUpgradeFileTooShort
    // rather than a bad magic, so the size is checked before the magic is read.
    Bytes magicOnly = {'Q', 'D', 'F', 'X'};
    Bytes shortHeader = ImageFile(kImageTypeK5Recovery, 0);
    shortHeader.resize(127);
    dir.Write("bad.bin", badMagic);
    dir.Write("magic.bin", magicOnly);
    dir.Write("short.bin", shortHeader);
    dir.Write("two.bin", {'Q', 'D'});
    dir.Write("empty.bin", {});
    dir.Write("good.bin", ImageFile(kImageTypeK5Recovery, 2 * kPage, -1, 1.25f));
    struct Case {
        const char* path;
        int32_t error;
        int32_t size;
    };
    const Case cases[] = {
        {"missing.bin", kUpgradeFileCannotOpen, 0}, {"bad.bin", kUpgradeFileBadMagic, 128 + 4096},
        {"magic.bin", kUpgradeFileTooShort, 4},     {"short.bin", kUpgradeFileTooShort, 127},
        {"two.bin", kUpgradeFileTooShort, 2},  // too short for the magic itself
        {"empty.bin", kUpgradeFileTooShort, 0},     {"good.bin", 0, 128 + 8192},
        {"good.bin\nsecond line", 0, 128 + 8192},  // the path is cut at its line feed
    };
    for (const Case& c : cases) {
        FakeEnv env;
        UpgradeFile file;
        LoadUpgradeFile(&env, c.path, &file);
        EXPECT_EQ(c.error, file.error) << c.path;
        EXPECT_EQ(c.size, file.size) << c.path;
        // The buffer is always one byte longer than the file, even when the file cannot be opened
        // and the size stays 0.
        EXPECT_EQ(static_cast<size_t>(file.size) + 1, file.bytes.size()) << c.path;
        EXPECT_EQ(c.error == kUpgradeFileCannotOpen ? "    Could not find file.\r\n" : "",
                  env.console)
            << c.path;
    }

    FakeEnv env;
    UpgradeFile file;
    LoadUpgradeFile(&env, "good.bin\nsecond line", &file);
    EXPECT_STREQ("good.bin", file.path);
    EXPECT_EQ(kUpgradeMagic, file.header.magic);
    EXPECT_EQ(kImageTypeK5Recovery, file.header.imageType);
    EXPECT_EQ(2 * kPage, file.header.length);
    EXPECT_DOUBLE_EQ(1.25, file.header.version);
}

class UpgradeTest : public FirmwareK5Test {
  protected:
    // Writes the file and runs the whole upgrade on it.
    int32_t Run(const Bytes& bytes) {
        // Counters are reset after the file is written and before Upgrade, so the device check's
        // single feedback read is the first thing counted.
        dir.Write("image.bin", bytes);
        model.ResetCounters();
        return Upgrade(&env, handle(), "image.bin");
    }
    // Leaves non-erased bytes on the first and last page of an area, so that a
    // missed erase shows.
    void Dirty(uint32_t address, int32_t pages) {
        // Sixteen zero bytes at the start of the first page and of the last page. Only an erase
        // that covers both ends brings them back to 0xFF.
        const Bytes zeros(16, 0);
        model.WriteFlash(address, zeros.data(), 16);
        model.WriteFlash(address + (pages - 1) * kPage, zeros.data(), 16);
    }

    ScratchDirectory dir;
};

TEST_F(UpgradeTest, RecoveryImageIsProgrammedWithItsInformationPageAndNoRestart) {
    for (uint16_t transferSize : {0, 512}) {
        SCOPED_TRACE(transferSize);
        model.SetTransferSize(transferSize, 0);
        Dirty(kRecoveryImageAddress, kRecoveryImagePages);
        Dirty(kRecoveryInfoAddress, 1);
        const Bytes file = ImageFile(kImageTypeK5Recovery, 131072);
        ASSERT_EQ(0, Run(file));

        const sim::K5Counters counters = model.Counters();
        // The 4096-byte pages take 4096 / 32 = 128 writes each in 32-byte chunks, or 4096 / 256 =
        // 16 with transfer size 512. The header takes 128 / 32 = 4 chunks in both modes.
        EXPECT_EQ(33u, counters.flashErases);  // 32 image pages and the information page
        // 32 pages of 128 or 16 writes each, then the 128-byte header in 4 chunks.
        EXPECT_EQ(transferSize == 512 ? 32u * 16 + 4 : 32u * 128 + 4, counters.flashWriteChunks);
        EXPECT_EQ(0u, counters.restarts);
        EXPECT_EQ(0, env.totalSleptMs);
        EXPECT_EQ(Pattern(131072), Flash(kRecoveryImageAddress, 131072));
        Bytes info = Flash(kRecoveryInfoAddress, kPage);
        // The information page holds only the file's first 128 bytes. The dirtied start is
        // overwritten, and the rest of the page stays erased.
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Bytes(info.begin(), info.begin() + 128));
        EXPECT_EQ(Bytes(kPage - 128, 0xFF), Bytes(info.begin() + 128, info.end()));
    }
}

TEST_F(UpgradeTest, FirmwareImageRestartsTheDeviceAndWaitsByBootloaderVersion) {
    struct Case {
        float bootloader;
        int64_t waitMs;
    };
    // The limit is inclusive: 0.89 still gets the 14-second wait, while 0.8899 falls back to 40
    // seconds.
    const Case cases[] = {{0.95f, 14000}, {0.89f, 14000}, {0.8899f, 40000}, {0.5f, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootloader);
        model.SetF32(sim::kBootloaderVersionRegister, c.bootloader);
        Dirty(kFirmwareImageAddress, kFirmwareImagePages);
        env.totalSleptMs = 0;
        const int64_t start = env.NowNanos();
        // The firmware image is only 2 pages, but all 120 pages of the area and the information
        // page are erased, giving the 121 erases below. The area's dirtied last page is checked to
        // be 0xFF.
        ASSERT_EQ(0, Run(ImageFile(kImageTypeK5Firmware, 2 * kPage)));

        const sim::K5Counters counters = model.Counters();
        EXPECT_EQ(121u, counters.flashErases);
        EXPECT_EQ(1u, counters.restarts);
        EXPECT_EQ(Bytes(kPage, 0xFF),
                  Flash(kFirmwareImageAddress + (kFirmwareImagePages - 1) * kPage, kPage));
        EXPECT_EQ(Pattern(2 * kPage), Flash(kFirmwareImageAddress, 2 * kPage));
        EXPECT_EQ(kUpgradeMagic, GetU32BE(Flash(kFirmwareInfoAddress, 4).data()));
        // Polled in 100 ms sleeps until the wait has passed on the station clock.
        EXPECT_EQ(c.waitMs, env.totalSleptMs);
        // Each 100 ms sleep advances the fake clock, so 14 s takes 140 polls, and the slept time
        // equals the clock's advance exactly.
        EXPECT_EQ(c.waitMs * 1000000, env.NowNanos() - start);
        EXPECT_FALSE(model.Restarting());
    }
}

TEST_F(UpgradeTest, StatesRunInOrder) {
    dir.Write("image.bin", ImageFile(kImageTypeK5Firmware, 2 * kPage));
    UpgradeFile file;
    LoadUpgradeFile(&env, "image.bin", &file);
    UpgradeContext context;
    std::vector<int32_t> visited;
    bool done = false;
    // Drives UpgradeStep by hand and records each new state. The 1000-step bound stops a state
    // machine that never sets done.
    for (int step = 0; step < 1000 && !done; ++step) {
        if (visited.empty() || visited.back() != context.state) visited.push_back(context.state);
        ASSERT_EQ(0, UpgradeStep(&env, &context, handle(), file, kImageTypeK5Firmware, &done));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}), visited);
    // eraseCount ends at the area's full page count, while writeCount matches the two pages of the
    // image.
    EXPECT_EQ(kFirmwareImagePages, context.eraseCount);
    EXPECT_EQ(2, context.writeCount);
    EXPECT_EQ(kFastRestartWaitSeconds, context.restartWaitSeconds);
}

TEST_F(UpgradeTest, EveryImageTypeReachesItsAreaWithItsKeys) {
    struct Case {
        uint32_t type;
        uint32_t imageAddress;
        uint32_t infoAddress;
        bool restart;
    };
    const Case cases[] = {
        {kImageTypeK3Firmware, 0x200000, 0x380000, true},
        {kImageTypeK5Firmware, 0x200000, 0x380000, true},
        {kImageTypeK5FirmwareAlt, 0x200000, 0x380000, true},
        {kImageTypeK6Firmware, 0x400000, 0x680000, true},
        {kImageTypeK3Recovery, 0x3E0000, 0x382000, false},
        {kImageTypeK5Recovery, 0x3E0000, 0x382000, false},
        {kImageTypeK5Aux, 0x386000, 0x385000, false},
        {kImageTypeK5AuxAlt, 0x386000, 0x385000, false},
    };
    // Set once for all cases, so every type is written in 256-byte transactions. The K3 and K5
    // recovery rows expect their header at 0x382000, which is kRecoveryInfoAddress.
    model.SetTransferSize(512, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const Bytes file = ImageFile(c.type, kPage);
        ASSERT_EQ(0, Run(file));
        EXPECT_EQ(Pattern(kPage), Flash(c.imageAddress, kPage));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Flash(c.infoAddress, 128));
        EXPECT_EQ(c.restart ? 1u : 0u, model.Counters().restarts);
    }
}

// The large recovery area (256 pages from 0x600000) holds pages of other
// regions with their own keys (the K6 calibration block at 0x627000 first):
// the device refuses the image key there and the upgrade stops, leaving them.
TEST_F(UpgradeTest, LargeRecoveryAreaStopsAtThePagesOfOtherRegions) {
    const Bytes calibration(kPage, 0x12);
    model.WriteFlash(kK6CalibrationAddress, calibration.data(), kPage);
    // The erase count includes the calibration page whose erase was refused. That page keeps its
    // 0x12 bytes, and the upgrade returns 2359.
    EXPECT_EQ(2359, Run(ImageFile(kImageTypeK6Recovery, kPage)));
    EXPECT_EQ((kK6CalibrationAddress - kLargeRecoveryImageAddress) / kPage + 1,
              model.Counters().flashErases);
    EXPECT_EQ(calibration, Flash(kK6CalibrationAddress, kPage));
}

TEST_F(UpgradeTest, RefusalsComeAfterTheDeviceCheckAndBeforeAnyErase) {
    Bytes badMagic = ImageFile(kImageTypeK5Recovery, kPage);
    badMagic[3] = 'Y';
    struct Case {
        const char* name;
        Bytes file;
        int32_t code;
    };
    // The near-4 GiB length is stored as one page yet reports kImageBeyondArea, not
    // kImageBeyondFile, so the area check comes first. CheckImageLength takes an int64_t, so the
    // page count of 0xFFFFFFFF cannot wrap. "beyond the area" is 33 pages against 32.
    const Case cases[] = {
        {"wrong magic", badMagic, kUpgradeFileBadMagic},
        {"short file", Bytes{'Q', 'D', 'F', 'X', 0, 0}, kUpgradeFileTooShort},
        {"unknown type", ImageFile(100005031, kPage), kImageTypeUnknown},
        {"under one page", ImageFile(kImageTypeK5Recovery, kPage - 1), kImageUnderOnePage},
        {"zero length", ImageFile(kImageTypeK5Recovery, 0), kImageUnderOnePage},
        {"beyond the area", ImageFile(kImageTypeK5Recovery, 32 * kPage + 1), kImageBeyondArea},
        {"beyond the file", ImageFile(kImageTypeK5Recovery, 2 * kPage, 2 * kPage - 1),
         kImageBeyondFile},
        {"length near 4 GiB", ImageFile(kImageTypeK5Recovery, 0xFFFFFFFF, kPage), kImageBeyondArea},
    };
    for (const Case& c : cases) {
        env.console.clear();
        EXPECT_EQ(c.code, Run(c.file)) << c.name;
        const sim::K5Counters counters = model.Counters();
        // Exactly one feedback read and no erase mean the file was refused after the device check
        // and before flash was touched. The console then holds only the error line.
        EXPECT_EQ(1u, counters.feedback) << c.name;  // the device check only
        EXPECT_EQ(0u, counters.flashErases) << c.name;
        EXPECT_EQ("\r\nError: " + std::to_string(c.code) + "\r\n", env.console) << c.name;
    }
}

TEST_F(UpgradeTest, MissingFileIsReportedAfterTheDeviceCheck) {
    model.ResetCounters();
    // An empty path cannot be opened. The load message comes before the error line, and the one
    // feedback read shows the device check still ran first.
    EXPECT_EQ(kUpgradeFileCannotOpen, Upgrade(&env, handle(), ""));
    EXPECT_EQ("    Could not find file.\r\n\r\nError: 1\r\n", env.console);
    EXPECT_EQ(1u, model.Counters().feedback);
}

TEST_F(UpgradeTest, TrailingPartialPageIsWrittenNotDropped) {
    for (uint16_t transferSize : {0, 512}) {
        SCOPED_TRACE(transferSize);
        model.SetTransferSize(transferSize, 0);
        // kPage + 101 bytes make 2 pages. The last 4096 - 101 bytes of the second page must stay
        // erased.
        ASSERT_EQ(0, Run(ImageFile(kImageTypeK5Recovery, kPage + 101)));
        EXPECT_EQ(Pattern(kPage + 101), Flash(kRecoveryImageAddress, kPage + 101));
        EXPECT_EQ(Bytes(kPage - 101, 0xFF),
                  Flash(kRecoveryImageAddress + kPage + 101, kPage - 101));
    }
    // The last page may end exactly at the end of the area.
    EXPECT_EQ(0, Run(ImageFile(kImageTypeK5Recovery, 31 * kPage + 1)));
}

// Each fault stops the upgrade before the header is written, so the information page's first 128
// bytes stay 0xFF. The codes 2360 and 2361 are the values the upgrade is expected to return.
TEST_F(UpgradeTest, DeviceFailuresStopAtOnceAndLeaveNoHeader) {
    struct Case {
        const char* name;
        sim::K5Faults faults;
        uint16_t transferSize;
        int32_t code;
    };
    sim::K5Faults noReply;
    noReply.noReplyAt = 1;
    sim::K5Faults eraseFails;
    eraseFails.failEraseAt = 5;
    sim::K5Faults writeFails;
    writeFails.failWriteAt = 40;
    const Case cases[] = {
        {"device check", noReply, 0, QDM_REPLY_TIMEOUT},
        {"erase", eraseFails, 0, 2360},
        {"32-byte write", writeFails, 0, 2361},
        {"256-byte write", writeFails, 512, 2361},
    };
    for (const Case& c : cases) {
        model.SetTransferSize(c.transferSize, 0);
        // The information page is set to erased before each case, so any header bytes found
        // afterward came from that run.
        model.WriteFlash(kRecoveryInfoAddress, Bytes(kPage, 0xFF).data(), kPage);
        model.SetFaults(c.faults);
        EXPECT_EQ(c.code, Run(ImageFile(kImageTypeK5Recovery, 4 * kPage))) << c.name;
        EXPECT_EQ(Bytes(128, 0xFF), Flash(kRecoveryInfoAddress, 128)) << c.name;
        model.SetFaults(sim::K5Faults{});
    }
}

// A header read back from an information page, judged as a whole.
TEST(CheckStoredHeaderTest, EveryField) {
    // A stored count of 0 gives the header alone, trimmed to exactly 128 bytes.
    auto header = [](uint32_t type, uint32_t length) {
        Bytes file = ImageFile(type, length, 0);
        file.resize(kUpgradeHeaderSize);
        return file;
    };
    auto with = [](Bytes bytes, size_t at, uint32_t word) {
        PutU32BE(bytes.data() + at, word);
        return bytes;
    };
    const Bytes good = header(kImageTypeK5Recovery, 32 * kPage);
    struct Case {
        const char* what;
        Bytes header;
        uint32_t infoAddress;
        int32_t result;
    };
    // Only a fully erased last word counts as incomplete: 0x00FFFFFF passes. An erased length of
    // 0xFFFFFFFF is caught by the area check instead. A type whose target keeps its header
    // elsewhere, such as K6 recovery on the K5 page, reads as unknown.
    const Case cases[] = {
        {"whole K5 recovery header", good, kRecoveryInfoAddress, 0},
        {"the older recovery type", header(kImageTypeK3Recovery, kPage), kRecoveryInfoAddress, 0},
        {"a partial last page", header(kImageTypeK5Recovery, kPage + 1), kRecoveryInfoAddress, 0},
        {"large recovery header on its own page", header(kImageTypeK6Recovery, 256 * kPage),
         kLargeRecoveryInfoAddress, 0},
        {"magic", with(good, kUpgradeMagicOffset, 0x51444659), kRecoveryInfoAddress,
         kUpgradeFileBadMagic},
        {"unknown image type", with(good, kUpgradeTypeOffset, 100005022), kRecoveryInfoAddress,
         kImageTypeUnknown},
        {"firmware type on the recovery page", header(kImageTypeK5Firmware, kPage),
         kRecoveryInfoAddress, kImageTypeUnknown},
        {"large recovery type on the K5's page", header(kImageTypeK6Recovery, kPage),
         kRecoveryInfoAddress, kImageTypeUnknown},
        {"zero length", header(kImageTypeK5Recovery, 0), kRecoveryInfoAddress, kImageUnderOnePage},
        {"length under a page", header(kImageTypeK5Recovery, kPage - 1), kRecoveryInfoAddress,
         kImageUnderOnePage},
        {"length beyond the area", header(kImageTypeK5Recovery, 32 * kPage + 1),
         kRecoveryInfoAddress, kImageBeyondArea},
        {"length erased", with(good, kUpgradeLengthOffset, 0xFFFFFFFF), kRecoveryInfoAddress,
         kImageBeyondArea},
        {"last word erased", with(good, kUpgradeHeaderSize - 4, 0xFFFFFFFF), kRecoveryInfoAddress,
         kHeaderIncomplete},
        {"last word partly erased", with(good, kUpgradeHeaderSize - 4, 0x00FFFFFF),
         kRecoveryInfoAddress, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, CheckStoredHeader(c.header.data(), c.infoAddress)) << c.what;
    }
}

// The header as the upgrade writes it, cut after every byte (the rest still
// erased): every cut up to the last word is refused; a cut in the last
// word's final three bytes leaves a header that reads whole.
TEST(CheckStoredHeaderTest, EveryCutPosition) {
    Bytes whole = ImageFile(kImageTypeK5Recovery, 32 * kPage, 0);
    whole.resize(kUpgradeHeaderSize);
    ASSERT_EQ(0, CheckStoredHeader(whole.data(), kRecoveryInfoAddress));
    for (int32_t cut = 0; cut < kUpgradeHeaderSize; ++cut) {
        Bytes torn = whole;
        std::fill(torn.begin() + cut, torn.end(), 0xFF);
        // A cut at 124 or earlier leaves all of bytes 124 to 127 at 0xFF, so the header is
        // incomplete. A cut at 125 to 127 keeps byte 124 as written, and those headers still pass.
        const int32_t expected = cut <= kUpgradeHeaderSize - 4 ? kHeaderIncomplete : 0;
        EXPECT_EQ(expected, CheckStoredHeader(torn.data(), kRecoveryInfoAddress)) << cut;
    }
}

}  // namespace
}  // namespace qdt
