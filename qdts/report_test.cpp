// The texts made from stored records: CSV cells a spreadsheet would run, and
// stored control characters on a terminal.
#include "qdts/report.h"

#include <gtest/gtest.h>

namespace qdts {
namespace {

// A one-row qtest run; both tests vary the row's detail or overwrite other fields.
RunRecord RunWithDetail(const std::string& detail) {
    RunRecord run;
    run.id = 1;
    run.serial = 450010002;
    run.verb = "qtest";
    run.station = StationInfo{"10.0.0.5", "QDTestK5", "0.65", 5890};
    run.rows.push_back(ResultRow{"Name", "Passed", detail});
    return run;
}

// The CSV line's last cell (the detail), as written.
std::string DetailCell(const std::string& detail) {
    // Skips the header line, finds the fixed name and result cells, and returns the rest of the
    // line without its final line end, since the detail is the last cell.
    const std::string csv = RunsCsv({RunWithDetail(detail)});
    const size_t lineStart = csv.find('\n') + 1;
    const size_t cell = csv.find(",Name,Passed,", lineStart) + std::string(",Name,Passed,").size();
    return csv.substr(cell, csv.size() - 1 - cell);
}

TEST(RunsCsvTest, CellsThatASpreadsheetWouldRunAreText) {
    // Each case pairs a detail with its exact cell: formula starters gain an apostrophe, with
    // quoting applied after it (the HYPERLINK and CR cases). Signed numbers and an equals sign
    // later in the text stay as they are, and an empty detail gives an empty cell.
    struct Case {
        const char* detail;
        const char* cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"-", "'-"},
        // Numbers stay numbers.
        {"-0.5", "-0.5"},
        {"+12", "+12"},
        {"-1.5E-3", "-1.5E-3"},
        {"a=b", "a=b"},
        {"USB 1, port 2", "\"USB 1, port 2\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cell, DetailCell(c.detail)) << c.detail;
}

TEST(UnitTextTest, StoredControlCharactersAreShownEscaped) {
    UnitHistory unit;
    unit.serial = 450010002;
    // C0 controls mixed with 0xC2 0x9B, a C1 control that must be escaped, and 0xC2 0xB5, which is
    // not C1 and must pass unchanged.
    RunRecord run = RunWithDetail(
        "\x1b]0;owned\x07\x1b[2J red \xc2\x9b"
        "31m 5 \xc2\xb5V");
    run.station.program = "QDT\x1b[8m";
    run.rows[0].name = "Na\rme";
    unit.runs.push_back(run);
    RunRecord cal = run;
    cal.verb = "cal";
    cal.rows.clear();
    cal.items.push_back(
        CalibrationItem{"La\x1b"
                        "bel",
                        "1\x08"
                        "2",
                        false, 0});
    unit.runs.push_back(cal);
    const std::string text = UnitText(unit);
    // Every output byte must be a line end or printable, and every 0xC2 must lead a byte of at
    // least 0xA0, so no C1 control survives.
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "byte " << i << " of\n" << text;
        if (c == 0xC2) {
            EXPECT_GE(static_cast<unsigned char>(text[i + 1]), 0xA0) << text;
        }
    }
    // The escaped forms must appear in the detail, the program, a CR in a row name, and a
    // calibration label and value, which take UnitText's item path.
    EXPECT_NE(std::string::npos,
              text.find("\\x1b]0;owned\\x07\\x1b[2J red \\xc2\\x9b31m 5 \xc2\xb5V"))
        << text;
    EXPECT_NE(std::string::npos, text.find("QDT\\x1b[8m")) << text;
    EXPECT_NE(std::string::npos, text.find("Na\\x0dme")) << text;
    EXPECT_NE(std::string::npos, text.find("La\\x1bbel: 1\\x082")) << text;
}

}  // namespace
}  // namespace qdts
