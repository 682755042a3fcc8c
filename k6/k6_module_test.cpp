// The K6 module against the simulated K6 and meter, in-process: the library's
// USB open lands on the model, the meter answers on a fake "COM1", and a fake
// clock makes every wait and meter integration free.
#include "k6/k6_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/transport.h"
#include "meter/meter.h"
#include "platform/fake_platform.h"
#include "platform/fake_serial.h"
#include "sim/k6_model.h"
#include "sim/meter_model.h"
#include "sim/model_transport.h"

namespace qdt {
namespace {

constexpr size_t kImageBytes = kK6ImageSize;

class K6ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transports.usb = &transport;
        qdm::Initialise(qdm_test::LendingOptions(&transports, &env));
        serial.Attach("COM1", &meter);
        meter.SetLevelSource([this] { return model.MeterInputVolts(); });
        context.options = kCalibrationStationOptions;
    }
    void TearDown() override {
        if (context.handle > 0) QDM_Close(context.handle);
        qdm::Initialise(qdm::LibraryOptions{});
    }

    void Open() {
        ASSERT_EQ(0, TestOpenDravlekK6(&context));
        ASSERT_EQ(kStatusPassed, context.EL);
    }

    int Calibrate() {
        context.EL = kStatusRunning;
        return TestCalibrateK6(&context);
    }

    std::vector<uint8_t> Block() const {
        std::vector<uint8_t> bytes(sim::kFlashPageSize);
        model.ReadFlash(kK6CalibrationAddress, bytes.data(), sim::kFlashPageSize);
        return bytes;
    }

    // Nothing reached the flash: no erase, no program command.
    void ExpectFlashUntouched(const std::vector<uint8_t>& before) const {
        EXPECT_EQ(0u, model.Counters().flashErases);
        EXPECT_EQ(0u, model.Counters().flashWriteChunks);
        EXPECT_EQ(before, Block());
    }

    FakeEnv env;
    sim::K6Model model;
    sim::ModelTransport transport{&model};
    qdm_test::LentTransports transports;
    sim::MeterModel meter{&env};
    FakeSerialSystem serial;
    Platform platform = PlatformWith(&env, nullptr, &serial);
    TestContext context = EmptyContext(&platform);
};

float FloatAt(const std::vector<uint8_t>& image, size_t offset) {
    return GetF32LE(image.data() + offset);
}

TEST(K6ImageTest, LaysOutTheRecords) {
    K6CalRecord ain[kK6RangeCount][kK6InputCount];
    for (int r = 0; r < kK6RangeCount; ++r) {
        for (int n = 0; n < kK6InputCount; ++n) {
            const float tag = static_cast<float>(100 * n + r);
            ain[r][n] = K6CalRecord{{tag, -tag, tag + 0.25f, tag + 0.5f}};
        }
    }
    const K6CalRecord dac[kK6DacRecordCount] = {{{3276.5f, 0.0f, 0.0f, 32770.0f}},
                                                {{3276.5f, 0.0f, 0.0f, 32770.0f}}};
    uint8_t kept[kK6KeptBytesLength];
    for (int i = 0; i < kK6KeptBytesLength; ++i) kept[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t raw[kK6ImageSize];
    std::memset(raw, 0x5A, sizeof raw);
    BuildK6CalImage(ain, dac, kept, raw);
    const std::vector<uint8_t> image(raw, raw + kK6ImageSize);

    // Header, little-endian, then zeros to offset 64.
    EXPECT_EQ(0x1B, image[0]);
    EXPECT_EQ(0x85, image[1]);
    EXPECT_EQ(0xC0, image[2]);
    EXPECT_EQ(0x29, image[3]);
    for (int i = 4; i < kK6AinRecordsOffset; ++i) EXPECT_EQ(0, image[i]) << i;

    // Input-major: input 1 on range 0 follows input 0's eleven ranges.
    EXPECT_EQ(100.0f, FloatAt(image, 240));
    EXPECT_EQ(10.0f, FloatAt(image, 224));  // input 0, range 10
    for (int n = 0; n < kK6InputCount; ++n) {
        for (int r = 0; r < kK6RangeCount; ++r) {
            const size_t at = 64 + (n * 11 + r) * 16;
            const float tag = static_cast<float>(100 * n + r);
            EXPECT_EQ(tag, FloatAt(image, at)) << n << " " << r;
            EXPECT_EQ(-tag, FloatAt(image, at + 4));
            EXPECT_EQ(tag + 0.25f, FloatAt(image, at + 8));
            EXPECT_EQ(tag + 0.5f, FloatAt(image, at + 12));
        }
    }

    // Eight fixed records, by bit pattern.
    for (int k = 0; k < 8; ++k) {
        const uint8_t* record = raw + 1472 + 16 * k;
        EXPECT_EQ(0xC2B701ACu, GetU32LE(record)) << k;
        EXPECT_EQ(0u, GetU32LE(record + 4));
        EXPECT_EQ(0u, GetU32LE(record + 8));
        EXPECT_EQ(0x43402828u, GetU32LE(record + 12));
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(0xA0 + i, image[1600 + i]) << i;

    // The DAC record and its copy, then a zero word.
    for (size_t at : {size_t{1632}, size_t{1648}}) {
        EXPECT_EQ(3276.5f, FloatAt(image, at));
        EXPECT_EQ(0u, GetU32LE(raw + at + 4));
        EXPECT_EQ(0u, GetU32LE(raw + at + 8));
        EXPECT_EQ(32770.0f, FloatAt(image, at + 12));
    }
    EXPECT_EQ(0u, GetU32LE(raw + 1664));
}

// A whole image made by the station's own layout, with a kept-bytes pattern.
std::vector<uint8_t> WholeImage() {
    K6CalRecord ain[kK6RangeCount][kK6InputCount];
    for (int r = 0; r < kK6RangeCount; ++r) {
        for (int n = 0; n < kK6InputCount; ++n) {
            const float s = 1e-3f * static_cast<float>(r + 1);
            ain[r][n] = K6CalRecord{{s, -s, 32768.0f, -32.768f * static_cast<float>(r + 1)}};
        }
    }
    const K6CalRecord dac[kK6DacRecordCount] = {{{3276.5f, 0.0f, 0.0f, 32770.0f}},
                                                {{3276.5f, 0.0f, 0.0f, 32770.0f}}};
    uint8_t kept[kK6KeptBytesLength];
    for (int i = 0; i < kK6KeptBytesLength; ++i) kept[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t raw[kK6ImageSize];
    BuildK6CalImage(ain, dac, kept, raw);
    return std::vector<uint8_t>(raw, raw + kK6ImageSize);
}

const char* Fault(const std::vector<uint8_t>& image) {
    uint8_t raw[kK6ImageSize];
    std::memcpy(raw, image.data(), kK6ImageSize);
    return K6EarlierImageFault(raw);
}

std::string Text(const char* fault) {
    return fault == nullptr ? "whole" : fault;
}

TEST(K6ImageTest, KeptBytesComeOnlyFromAWholeImage) {
    const std::vector<uint8_t> whole = WholeImage();
    auto with = [&whole](size_t at, uint32_t word) {
        std::vector<uint8_t> image = whole;
        PutU32LE(image.data() + at, word);
        return image;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        const char* fault;
    };
    const Case cases[] = {
        {"whole", whole, "whole"},
        // A record the calibration computed as not a number is stored as it
        // comes by older stations: it is a value, not an erased word.
        {"an older image's NaN record", with(240, 0xFFC00000), "whole"},
        {"blank", std::vector<uint8_t>(kK6ImageSize, 0xFF), "blank"},
        {"header word", with(0, 0x29C0851A), "incomplete"},
        {"a byte after the header", with(60, 0x01000000), "incomplete"},
        {"erased record word", with(64 + 16 * 40 + 8, 0xFFFFFFFF), "incomplete"},
        {"erased DAC slope", with(kK6DacRecordOffset, 0xFFFFFFFF), "incomplete"},
        {"fixed record", with(kK6FixedRecordsOffset + 16 * 7 + 12, 0x43402829), "incomplete"},
        {"DAC copy differs", with(kK6DacCopyOffset + 12, 0), "incomplete"},
        {"end word", with(kK6ImageTrailerOffset, 1), "incomplete"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fault, Text(Fault(c.image))) << c.what;

    // The image is programmed from its first byte to its last: a cut write
    // leaves the rest erased. A cut erase leaves its first bytes erased.
    for (size_t cut = 1; cut < kImageBytes; ++cut) {
        std::vector<uint8_t> written = whole;
        std::fill(written.begin() + cut, written.end(), 0xFF);
        EXPECT_EQ("incomplete", Text(Fault(written))) << "write cut after " << cut;
        std::vector<uint8_t> erased = whole;
        std::fill(erased.begin(), erased.begin() + cut, 0xFF);
        EXPECT_EQ("incomplete", Text(Fault(erased))) << "erase cut after " << cut;
    }
}

TEST_F(K6ModuleTest, OpenDravlekFindsTheUnit) {
    context.isMax = true;
    uint32_t before = 1;
    ASSERT_EQ(0, model.GetU32(4990, &before));
    ASSERT_EQ(0u, before);
    EXPECT_EQ(0, TestOpenDravlekK6(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Dravlek K6 Found", context.Msg);
    EXPECT_GT(context.handle, 0);
    EXPECT_EQ(context.handle, context.usbHandle);
    EXPECT_FALSE(context.isMax);
    // The stream switch written and the product id read: two requests.
    EXPECT_EQ(2u, model.Counters().transactions);
}

TEST_F(K6ModuleTest, OpenDravlekWithoutAUnitIsFatal) {
    transports.usb = nullptr;
    const char* saved = std::getenv("QDM_USB_ENDPOINT");
    const std::string endpoint = saved != nullptr ? saved : "";
    unsetenv("QDM_USB_ENDPOINT");
    context.handle = 7;
    EXPECT_EQ(1, TestOpenDravlekK6(&context));
    if (saved != nullptr) setenv("QDM_USB_ENDPOINT", endpoint.c_str(), 1);
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("No Dravleks found (1227)", context.Msg);
    EXPECT_EQ(0, context.handle);
}

TEST_F(K6ModuleTest, CalibratesAGoodUnit) {
    // Bytes 1600..1631 hold something from an earlier image; they must stay.
    uint8_t earlier[kK6KeptBytesLength];
    for (int i = 0; i < kK6KeptBytesLength; ++i) earlier[i] = static_cast<uint8_t>(3 * i);
    ASSERT_EQ(0, model.WriteFlash(kK6CalibrationAddress + 1600, earlier, sizeof earlier));
    // A distinctive transfer for input 1 on range 0 shows where its record lands.
    model.SetInputTransfer(1, 0, 1.25e-3, -40.5);
    Open();

    EXPECT_EQ(0, Calibrate());
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Cal Complete", context.Msg);

    const std::vector<uint8_t> block = Block();
    const std::vector<uint8_t> image(block.begin(), block.begin() + kImageBytes);
    EXPECT_EQ(kK6ImageHeader, GetU32LE(image.data()));
    EXPECT_NEAR(1.25e-3, FloatAt(image, 240), 1.25e-3 * 1e-5);
    EXPECT_NEAR(-40.5, FloatAt(image, 240 + 12), 1e-4);

    std::string expectedLines;
    for (int r = 0; r < kK6RangeCount; ++r) {
        const double fullScale = kK6Ranges[r].fullScale;
        for (int n = 0; n < kK6InputCount; ++n) {
            const size_t at = 64 + (n * 11 + r) * 16;
            const float s = FloatAt(image, at);
            const float o = FloatAt(image, at + 12);
            EXPECT_NEAR(model.InputSlope(n, r), s, std::fabs(model.InputSlope(n, r)) * 1e-5)
                << "input " << n << " range " << r;
            EXPECT_NEAR(model.InputOffset(n, r), o, fullScale * 1e-5)
                << "input " << n << " range " << r;
            EXPECT_EQ(-s, FloatAt(image, at + 4));
            EXPECT_EQ(-o / s, FloatAt(image, at + 8));
            char line[200];
            Format200(line, "AIN%i, range = %i : slope = %.6e, offset = %2.6f\r\n", n, r, s, o);
            expectedLines += line;
        }
    }
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(0xC2B701ACu, GetU32LE(image.data() + 1472 + 16 * k));
        EXPECT_EQ(0x43402828u, GetU32LE(image.data() + 1472 + 16 * k + 12));
    }
    EXPECT_EQ(0, std::memcmp(earlier, image.data() + 1600, sizeof earlier));

    const float dacSlope = FloatAt(image, 1632);
    const float dacOffset = FloatAt(image, 1632 + 12);
    EXPECT_NEAR(model.DacCodesPerVolt(), dacSlope, model.DacCodesPerVolt() * 1e-5);
    EXPECT_NEAR(model.DacOffsetCodes(), dacOffset, 0.05);
    EXPECT_EQ(0, std::memcmp(image.data() + 1632, image.data() + 1648, 16));
    EXPECT_EQ(0u, GetU32LE(image.data() + 1664));
    // The rest of the page is left as it was (erased).
    for (size_t i = kImageBytes; i < block.size(); ++i) ASSERT_EQ(0xFF, block[i]) << i;

    // The console: 88 input lines in pass order, then the DAC line.
    char dacLine[200];
    Format200(dacLine, "DAC%i : slope = %.6e, offset = %2.6f\r\n", 0, dacSlope, dacOffset);
    EXPECT_EQ(expectedLines + dacLine, env.console);

    // The meter went back to the front panel.
    ASSERT_FALSE(meter.State().commands.empty());
    EXPECT_EQ("SYST:LOC", meter.State().commands.back());
    EXPECT_FALSE(meter.State().remote);
}

// An image that is not whole has no kept bytes to keep: they are written as
// zeros, so the run leaves a whole image behind. A blank page is a unit never
// calibrated (or one whose erase was cut: the two cannot be told apart) and
// passes; a torn image lost what it held there, and the run says so and fails.
TEST_F(K6ModuleTest, AnImageThatIsNotWholeGetsZerosForItsKeptBytes) {
    const std::vector<uint8_t> whole = WholeImage();
    std::vector<uint8_t> torn = whole;
    std::fill(torn.begin() + 1610, torn.end(), 0xFF);  // cut within the kept bytes
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        int result;
        int32_t status;
        const char* msg;
        const char* console;
    };
    const Case cases[] = {
        {"blank page", std::vector<uint8_t>(kImageBytes, 0xFF), 0, kStatusPassed, "Cal Complete",
         "Calibration image blank: bytes 1600 to 1631 written as 0\r\n"},
        {"cut in its write", torn, 1, kStatusFatal,
         "Cal Failed: kept bytes unknown, image incomplete; written as 0",
         "Calibration image incomplete: bytes 1600 to 1631 written as 0\r\n"},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, model.WriteFlash(kK6CalibrationAddress, c.image.data(), kK6ImageSize));
        env.console.clear();
        EXPECT_EQ(c.result, Calibrate());
        EXPECT_EQ(c.status, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(0u, env.console.find(c.console)) << env.console;
        const std::vector<uint8_t> image = Block();
        for (int i = 1600; i < 1632; ++i) ASSERT_EQ(0, image[static_cast<size_t>(i)]) << i;
        // What was written is whole: the next calibration keeps its zeros.
        std::array<uint8_t, kK6ImageSize> written;
        std::copy(image.begin(), image.begin() + kK6ImageSize, written.begin());
        EXPECT_EQ(nullptr, K6EarlierImageFault(
                               *reinterpret_cast<const uint8_t(*)[kK6ImageSize]>(written.data())));
        EXPECT_FALSE(meter.State().remote);
    }
}

TEST_F(K6ModuleTest, APassRefusesARangeOutsideTheTable) {
    Open();
    Meter unopened(&platform);
    K6CalRecord records[kK6InputCount];
    for (int32_t range : {-1, kK6RangeCount}) {
        EXPECT_EQ(QDM_INVALID_PARAMETER, K6AinRangePass(&context, &unopened, range, records));
    }
    EXPECT_EQ(0u, model.Counters().dacWrites);
    EXPECT_EQ(0, model.InputRange(0));
}

TEST_F(K6ModuleTest, WithoutTheMeterNothingIsWritten) {
    struct Case {
        const char* what;
        bool attach;
        bool silent;
    };
    const Case cases[] = {
        {"no meter on the port", false, false},
        {"meter does not identify itself", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::MeterModel caseMeter{&env};
        sim::MeterFaults faults;
        faults.silentIdentification = c.silent;
        caseMeter.SetFaults(faults);
        FakeSerialSystem caseSerial;
        if (c.attach) caseSerial.Attach("COM1", &caseMeter);
        const Platform casePlatform = PlatformWith(&env, nullptr, &caseSerial);
        context.platform = &casePlatform;
        if (context.handle == 0) Open();
        const std::vector<uint8_t> before = Block();

        EXPECT_EQ(1, Calibrate());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("HP34401A not found", context.Msg);
        EXPECT_EQ(0u, model.Counters().dacWrites);
        EXPECT_EQ(0u, model.Counters().rawReads);
        ExpectFlashUntouched(before);
        context.platform = &platform;
    }
}

TEST_F(K6ModuleTest, AStuckInputFailsWithoutWriting) {
    model.SetInputStuck(3, true, 0x800000);
    Open();
    const std::vector<uint8_t> before = Block();
    EXPECT_EQ(1, Calibrate());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_EQ(0, std::strncmp("Cal Failed: AIN3, range = 0 : slope = ", context.Msg, 38))
        << context.Msg;
    ExpectFlashUntouched(before);
    // The calibration stopped at the first range, after its console lines.
    EXPECT_NE(std::string::npos, env.console.find("AIN7, range = 0 : "));
    EXPECT_EQ(std::string::npos, env.console.find("range = 1 :"));
    EXPECT_EQ("SYST:LOC", meter.State().commands.back());
}

TEST_F(K6ModuleTest, ANonFiniteConstantFailsWithoutWriting) {
    struct Case {
        const char* what;
        std::function<double()> level;
        const char* msgStart;
    };
    // A meter reading the same at both levels gives slope 0 and an infinite center;
    // the same at both DAC codes gives an infinite DAC slope.
    const Case cases[] = {
        {"meter stuck at one level", [] { return 1.0; },
         "Cal Failed: AIN0, range = 0 : slope = 0.000000e+00"},
        {"meter stuck during the DAC pass",
         [this] {
             const uint32_t code = model.DacCode();
             return code == 50000 || code == 1000 ? 2.5 : model.MeterInputVolts();
         },
         "Cal Failed: DAC0 : slope = inf"},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        meter.SetLevelSource(c.level);
        const std::vector<uint8_t> before = Block();
        EXPECT_EQ(1, Calibrate());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_EQ(0, std::strncmp(c.msgStart, context.Msg, std::strlen(c.msgStart))) << context.Msg;
        ExpectFlashUntouched(before);
    }
}

TEST_F(K6ModuleTest, ALibraryErrorInAPassFailsWithoutWriting) {
    // The 1000th raw register read fails: in the middle of a series of 128
    // reads, where the last read of the series would succeed again.
    sim::K6Faults faults;
    faults.rawReadErrorAt = 1000;
    model.SetFaults(faults);
    Open();
    const std::vector<uint8_t> before = Block();
    EXPECT_EQ(1, Calibrate());
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1303)", context.Msg);
    EXPECT_NE(std::string::npos, env.console.find("Encountered Error: 1303"));
    // The pass stopped at the failed read.
    EXPECT_EQ(1000u, model.Counters().rawReads);
    ExpectFlashUntouched(before);
    EXPECT_EQ("SYST:LOC", meter.State().commands.back());
}

TEST_F(K6ModuleTest, AFailedMeterReadFailsWithoutWriting) {
    struct Case {
        const char* what;
        sim::MeterFaults faults;
        const char* msg;
    };
    Case cases[4];
    cases[0].what = "no answer to the third READ?";
    cases[0].faults.silentReadAt = 3;
    cases[0].msg = "HP Communication Failure";
    cases[1].what = "overload on the first READ?";
    cases[1].faults.overloadReadAt = 1;
    cases[1].msg = "HP Overload";
    cases[2].what = "overload in the DAC pass";
    cases[2].faults.overloadReadAt = 11 * 4 + 2;
    cases[2].msg = "HP Overload";
    cases[3].what = "NaN readings from the fifth READ? on";
    cases[3].faults.nanReadsFrom = 5;
    cases[3].msg = "HP Communication Failure";
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        meter.SetFaults(c.faults);
        const std::vector<uint8_t> before = Block();
        EXPECT_EQ(1, Calibrate());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        ExpectFlashUntouched(before);
    }
}

TEST_F(K6ModuleTest, AFlashErrorIsACommError) {
    struct Case {
        const char* what;
        sim::K6Faults faults;
        const char* msg;
    };
    Case cases[2];
    cases[0].what = "program fails";
    cases[0].faults.failEveryWrite = true;
    cases[0].msg = "Comm Error: (2361)";
    cases[1].what = "erase fails";
    cases[1].faults.failEveryErase = true;
    cases[1].msg = "Comm Error: (2360)";
    const std::vector<uint8_t> old = WholeImage();
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A whole image of other values in the block, so that the update must erase.
        ASSERT_EQ(0, model.WriteFlash(kK6CalibrationAddress, old.data(), kK6ImageSize));
        model.SetFaults(c.faults);
        EXPECT_EQ(1, Calibrate());
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

// The image is read back: a cell that misses one program is written again, one
// that never programs fails the test with what the flash holds.
TEST_F(K6ModuleTest, TheWrittenImageIsReadBack) {
    constexpr uint32_t kZeroWord = kK6CalibrationAddress + 1664;  // always 0 in an image
    struct Case {
        const char* what;
        int32_t weakAt;  // 0: every program
        int result;
        const char* msg;
    };
    const Case cases[] = {
        {"weak once", 1, 0, "Cal Complete"},
        {"dead cell", 0, 1, "Cal Write Failed: flash 0x627680 reads 0x01, not 0x00"},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> erased(4096, 0xFF);
        ASSERT_EQ(0, model.WriteFlash(kK6CalibrationAddress, erased.data(), 4096));
        sim::K6Faults faults;
        faults.weakBit = {kZeroWord, 0x01, c.weakAt};
        model.SetFaults(faults);
        EXPECT_EQ(c.result, Calibrate());
        EXPECT_STREQ(c.msg, context.Msg);
        if (c.result == 0) {
            uint8_t held = 0xFF;
            ASSERT_EQ(0, model.ReadFlash(kZeroWord, &held, 1));
            EXPECT_EQ(0, held);
        }
    }
    model.SetFaults(sim::K6Faults{});
}

}  // namespace
}  // namespace qdt
