/*
 * Checks measurement extraction against the station's own texts. Each case feeds one results row
 * or calibration item through the split function and the extractor, then compares a one-line
 * rendering of the figures with the expected text. Describe turns each figure into name=value and
 * unit, plus its limits when set, so a row's figures compare as one string and a missing, extra or
 * reordered figure shows in the failure message. An empty expected string means the input must
 * give no figure at all; this covers malformed numbers, wrong counts and unrecognised forms.
 */
#include "qdts/measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qdts {
namespace {

// Renders figures in order, each ending in "; ", so an empty vector gives "" and matches the cases
// that expect no figure.
std::string Describe(const std::vector<Measurement>& figures) {
    std::string out;
    for (const Measurement& m : figures) {
        char value[64];
        // %.6g keeps six significant digits and drops trailing zeros: 12.500 prints as 12.5,
        // -0.010586957 as -0.010587 and 13200.0 as 13200.
        std::snprintf(value, sizeof value, "%.6g", m.value);
        // The unit follows the value with no space, so 5.012 volts reads 5.012V, and a calibration
        // constant, whose unit is empty, shows only its number.
        out += m.name + "=" + value + m.unit;
        // std::to_string gives six decimals, and the first six characters are kept as a fixed
        // width, without rounding: 4.2 becomes 4.2000, 110 becomes 110.00 and -14 becomes -14.00.
        if (m.low) out += " low " + std::to_string(*m.low).substr(0, 6);
        if (m.high) out += " high " + std::to_string(*m.high).substr(0, 6);
        out += "; ";
    }
    return out;
}

// One input line and the exact Describe text it must give; both the results-row table and the
// calibration-item table use it.
struct RowCase {
    const char* item;  // one results row as the station uploads it
    const char* figures;
};

TEST(Measurements, ResultsRowsGiveTheirFigures) {
    const RowCase cases[] = {
        // Passed rows of a calibration station's run on the simulated bench.
        {"Vs and Current : Passed : Vs: 5.012V, Is: 0.142A",
         "Supply Vs=5.012V low 4.2000 high 5.5000; Supply current Is=0.142A; "},
        {"Vmux : Passed : Vm+: 12.500V, Vm-: -12.497V",
         "Rail Vm+=12.5V low 11.000 high 14.000; Rail Vm-=-12.497V low -14.00 high -11.00; "},
        {"Temperature Sensor : Passed : Tin: 300.00K, Tex: 298.41K",
         "Temperature internal=300K; Temperature external=298.41K; "},
        {"Temperature Sensor : Passed : Tin: 300.00K", "Temperature internal=300K; "},
        {"AIn Noise (16b counts) : Passed : Noise: 3.0,41.0,0.25,6.12",
         "Noise range 0 res 1=3counts high 12.000; Noise range 3 res 1=41counts high 110.00; "
         "Noise range 0 res 8=0.25counts high 1.2000; Noise range 3 res 8=6.12counts high "
         "18.000; "},
        {"AIn Noise (16b counts) : Passed : Noise: 3.0,41.0,0.25,6.12,0.05,1.50",
         "Noise range 0 res 1=3counts high 12.000; Noise range 3 res 1=41counts high 110.00; "
         "Noise range 0 res 8=0.25counts high 1.2000; Noise range 3 res 8=6.12counts high "
         "18.000; Noise range 0 res 12=0.05counts high 0.3700; Noise range 3 res 12=1.5counts "
         "high 8.0000; "},
        {"Test AIn Accuracy : Passed : 0 0.003,0.004,0.011,0.052",
         "Accuracy HS range 0=0.003% high 0.0100; Accuracy HS range 1=0.004% high 0.0100; "
         "Accuracy HS range 2=0.011% high 0.0200; Accuracy HS range 3=0.052% high 0.1000; "},
        {"Test AIn Accuracy : Passed : 1 0.003,0.004,0.011,0.052,0.002,0.030",
         "Accuracy HS range 0=0.003% high 0.0100; Accuracy HS range 1=0.004% high 0.0100; "
         "Accuracy HS range 2=0.011% high 0.0200; Accuracy HS range 3=0.052% high 0.1000; "
         "Accuracy HR range 0=0.002% high 0.0100; Accuracy HR range 3=0.03% high 0.1000; "},
        // Failures state the figure, and some their limits.
        {"Test AIn Accuracy : Fatal : Acc Err: HS 0 0.028, 0.010",
         "Accuracy HS range 0=0.028% high 0.0100; "},
        {"Test AIn Accuracy : Fatal : Acc Err: HR 3 0.250, 0.100",
         "Accuracy HR range 3=0.25% high 0.1000; "},
        {"Temperature Sensor : Fatal : Int Temp: 310.25K, 290.00 to 308.00 required",
         "Temperature internal=310.25K low 290.00 high 308.00; "},
        {"Vs and Current : Fatal : Vs too low: 4.100", "Supply Vs=4.1V low 4.2000 high 5.5000; "},
        {"Vs and Current : Fatal : Vs too low to Cal: 4.600",
         "Supply Vs=4.6V low 4.2000 high 5.5000; "},
        // A figure that is not a number is left out; the others stay.
        {"Vmux : Fatal : Vm+: nanV, Vm-: -12.500V", "Rail Vm-=-12.5V low -14.00 high -11.00; "},
        {"AIn Noise (16b counts) : Fatal : Noise: nan,41.0,0.25,6.12",
         "Noise range 3 res 1=41counts high 110.00; Noise range 0 res 8=0.25counts high 1.2000; "
         "Noise range 3 res 8=6.12counts high 18.000; "},
        {"Test AIn Accuracy : Fatal : Acc Err: HS 0 nan, 0.010", ""},
        // Rows without figures, or with texts that are not the station's forms.
        {"Open Dravlek : Passed : USB", ""},
        {"Test AIn Accuracy : Fatal : Comm Error: (1303)", ""},
        {"Test AIn Accuracy : Fatal : HP Communication Failure", ""},
        {"Test AIn Accuracy : Passed : 0 0.003,0.004", ""},
        {"Test AIn Accuracy : Fatal : Acc Err: HS 9 0.028, 0.010", ""},
        {"Test AIn Accuracy : Fatal : Acc Err: HS 0 0.028 0.010", ""},
        {"AIn Noise (16b counts) : Passed : Noise: 1,2,3,4,5,6,7", ""},
        {"Vs and Current : Passed : Vs: 5.012, Is: 0x10A", ""},
        {"Vs and Current : Passed : Vs: 1e999V", ""},
        {"Vs and Current : Passed", ""},
        {"Temperature Sensor : Fatal : Int Temp: 310.25K, 290.00 to required",
         "Temperature internal=310.25K; "},
        {"Vmux", ""},
        {"", ""},
    };
    // Streaming the input after the check names the failing row, since every case runs inside one
    // test.
    for (const RowCase& c : cases) {
        EXPECT_EQ(c.figures, Describe(MeasurementsOfRow(SplitResultRow(c.item)))) << c.item;
    }
}

// The meter's name and serial, non-finite values, hexadecimal text, an empty name and a line with
// no colon must all give nothing; the other items keep their name as written and have an empty
// unit.
TEST(Measurements, CalibrationItemsAreFiguresButTheMetersIdentity) {
    const RowCase cases[] = {
        {"HS 10.0V PSlope:0.000315806", "HS 10.0V PSlope=0.000315806; "},
        {"HR 0.01V Offset:-0.010586957", "HR 0.01V Offset=-0.010587; "},
        {"DAC1 Offset:100.000000000", "DAC1 Offset=100; "},
        {"Temp Slope:-92.600000000", "Temp Slope=-92.6; "},
        {"Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2", ""},
        {"Meter Serial: 12345", ""},
        {"I Bias:nan", ""},
        {"IS 10uA:inf", ""},
        {"DAC0 Slope:0x3390", ""},
        {":5", ""},
        {"no colon", ""},
    };
    for (const RowCase& c : cases) {
        EXPECT_EQ(c.figures, Describe(MeasurementsOfCalItem(SplitCalibrationItem(c.item))))
            << c.item;
    }
}

// Parses whole request lines so the figures come from a real upload; the results upload's first
// and last rows carry no figure and add nothing.
TEST(Measurements, AnUploadGivesTheFiguresOfEveryRowInOrder) {
    const Request results = ParseRequest(
        "test 0x1ad29b92 {Open Dravlek : Passed : USB;Vs and Current : Passed : Vs: 5.012V, Is: "
        "0.142A;Temperature Sensor : Passed : Tin: 300.00K;Report Test Results : Passed : }");
    // ASSERT rather than EXPECT: if the line did not parse as an upload, the figures read from it
    // below would mean nothing.
    ASSERT_EQ(RequestKind::kUpload, results.kind);
    EXPECT_EQ(
        "Supply Vs=5.012V low 4.2000 high 5.5000; Supply current Is=0.142A; "
        "Temperature internal=300K; ",
        Describe(MeasurementsOfUpload(results.upload)));

    const Request cal = ParseRequest(
        "cal 0x1ad29b92 {HS 10.0V PSlope:0.000315806;Meter Name: HP;DAC0 Slope:13200.0}");
    ASSERT_EQ(RequestKind::kUpload, cal.kind);
    // The meter-name item drops out between the two constants, and the two figures keep the
    // upload's order.
    EXPECT_EQ("HS 10.0V PSlope=0.000315806; DAC0 Slope=13200; ",
              Describe(MeasurementsOfUpload(cal.upload)));
    // A results upload's rows are never read as calibration items.
    const Request odd = ParseRequest("qtest 0x1 {HS 10.0V PSlope:0.5}");
    EXPECT_TRUE(MeasurementsOfUpload(odd.upload).empty());
}

}  // namespace
}  // namespace qdts
