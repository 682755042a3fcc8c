// The operator's error table (docs/operator-errors.md) against the code: every
// code of the device library's header and README, and every code the station
// itself can show in a report row, has its row; the Linux socket-layer numbers
// are this system's.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "firmware/upgrade.h"
#include "meter/meter.h"
#include "station/server.h"

namespace {

// Paths are relative to QDTEST_SOURCE_DIR; a file that cannot be opened reads as an empty string,
// which SetUp and the count checks catch.
std::string ReadFile(const std::string& relative) {
    std::ifstream in(std::string(QDTEST_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One table row: its cells, trimmed.
using Row = std::vector<std::string>;

// Only spaces are trimmed; an all-space cell gives an empty string, and "  42 " gives "42".
std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Starts after the leading '|' and closes a cell at each later '|', so "| 2 | `X` |" gives {"2",
// "`X`"} and any text after the last '|' is dropped.
Row SplitRow(const std::string& line) {
    Row cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            cells.push_back(Trim(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The table rows of each "## " section of a markdown text, by heading.
std::map<std::string, std::vector<Row>> Sections(const std::string& text) {
    std::map<std::string, std::vector<Row>> sections;
    std::istringstream lines(text);
    std::string line;
    std::string heading;
    while (std::getline(lines, line)) {
        // Touching sections[heading] makes a section exist even with no table rows; rows before
        // any heading go under the empty heading.
        if (line.rfind("## ", 0) == 0) {
            heading = line.substr(3);
            sections[heading];
        } else if (line.rfind("| ", 0) == 0 && line.rfind("|---", 0) != 0) {
            // Header rows are kept, which is why callers skip a first cell of "code"; separator
            // rows starting with "|---" are not kept.
            sections[heading].push_back(SplitRow(line));
        }
    }
    return sections;
}

class OperatorErrorTable : public ::testing::Test {
  protected:
    // An empty result means the file was missing or held neither headings nor table rows.
    void SetUp() override {
        sections_ = Sections(ReadFile("docs/operator-errors.md"));
        ASSERT_FALSE(sections_.empty()) << "docs/operator-errors.md not found or empty";
    }

    // A missing section fails the test through EXPECT but returns a static empty list, so callers
    // loop over nothing instead of dereferencing end().
    const std::vector<Row>& Section(const std::string& heading) {
        const auto found = sections_.find(heading);
        EXPECT_NE(sections_.end(), found) << "no section \"## " << heading << "\"";
        static const std::vector<Row> none;
        return found == sections_.end() ? none : found->second;
    }

    // True when the section has a row whose first cell is code and whose second
    // names name (in backticks).
    bool HasRow(const std::string& heading, const std::string& code, const std::string& name) {
        for (const Row& row : Section(heading)) {
            if (row.size() < 2 || row[0] != code) continue;
            // The backticks make the match whole: `QDM_X` is not found in a cell naming `QDM_X_Y`.
            // An empty name matches on code alone.
            if (name.empty() || row[1].find("`" + name + "`") != std::string::npos) return true;
        }
        return false;
    }

    std::map<std::string, std::vector<Row>> sections_;
};

// The error codes of the library's header, by name. Not codes: the packet size
// and the data-type codes; 0 is success and never shown.
std::map<std::string, int> LibraryHeaderCodes() {
    std::map<std::string, int> codes;
    const std::string header = ReadFile("dravlekm/QDM.h");
    // Only decimal values after single spaces match, so defines written in other forms are not
    // collected.
    const std::regex define(R"(#define (QDM_[A-Z0-9_]+) (\d+))");
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        const std::string name = (*it)[1];
        // These names are sizes, data-type codes or success, not errors to show.
        if (name == "QDM_MBFB_PACKET_SIZE" || name == "QDM_UINT16" || name == "QDM_UINT32" ||
            name == "QDM_FLOAT32" || name == "QDM_NOERROR") {
            continue;
        }
        codes[name] = std::stoi((*it)[2]);
    }
    return codes;
}

TEST_F(OperatorErrorTable, HasARowForEveryCodeOfTheLibraryHeader) {
    const std::map<std::string, int> codes = LibraryHeaderCodes();
    // A floor on the count catches a header that was not read or not parsed.
    ASSERT_GE(codes.size(), 15u) << "dravlekm/QDM.h not read";
    for (const auto& [name, code] : codes) {
        // The exception base is documented as a formula, "N + e", rather than as a single number.
        const std::string shown = name == "QDM_MODBUS_EXCEPTION_BASE"
                                      ? std::to_string(code) + " + e"
                                      : std::to_string(code);
        EXPECT_TRUE(HasRow("Device library codes", shown, name)) << name << " " << code;
    }
    // And no row for a code the library no longer has.
    for (const Row& row : Section("Device library codes")) {
        if (row.size() < 2 || row[0] == "code") continue;
        // Takes the name between the first two backticks: "`QDM_X` text" gives "QDM_X".
        const std::string name = row[1].substr(1, row[1].find('`', 1) - 1);
        const auto found = codes.find(name);
        ASSERT_NE(codes.end(), found) << "row for " << row[1] << ", which QDM.h does not define";
        // Requires the code cell to begin with the header's number, which also lets "N + e" rows
        // pass.
        EXPECT_EQ(0u, row[0].rfind(std::to_string(found->second), 0)) << name;
    }
}

TEST_F(OperatorErrorTable, HasARowForEveryCodeOfTheLibraryReadme) {
    const std::string readme = ReadFile("dravlekm/README.md");
    // A row must start a line with "| digits | `QDM_...` |" exactly, single spaces included.
    const std::regex row(R"(\n\| (\d+) \| `(QDM_[A-Z0-9_]+)` \|)");
    int seen = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
        if ((*it)[2] == "QDM_NOERROR") continue;
        ++seen;
        EXPECT_TRUE(HasRow("Device library codes", (*it)[1], (*it)[2])) << (*it)[2];
    }
    // At least 15 rows must match, so a missing or reformatted README fails rather than passing
    // with nothing checked.
    EXPECT_GE(seen, 15);
}

TEST_F(OperatorErrorTable, HasARowForEveryCodeTheStationShows) {
    struct Case {
        const char* section;
        int32_t code;
        const char* name;
    };
    // kServerNoStatus and kServerReplyNoLineEnd each need a row in two sections.
    const Case cases[] = {
        {"Codes of the station's device layer", qdt::kFlashOddLength, "kFlashOddLength"},
        {"Codes of the station's device layer", qdt::kFlashCrossesPage, "kFlashCrossesPage"},
        {"Codes of the station's device layer", qdt::kFlashReadBackDiffers,
         "kFlashReadBackDiffers"},
        {"Codes of the station's device layer", qdt::kFeedbackRequestTooLong,
         "kFeedbackRequestTooLong"},
        {"Codes of the station's device layer", qdt::kFeedbackReplyTooLong,
         "kFeedbackReplyTooLong"},
        {"Codes of the station's device layer", qdt::kFeedbackBadFrame, "kFeedbackBadFrame"},
        {"Codes of the station's device layer", qdt::kFeedbackShortReply, "kFeedbackShortReply"},
        {"Codes of the station's device layer", qdt::kBadRangeCode, "kBadRangeCode"},
        {"Load Recovery Image", qdt::kUpgradeFileCannotOpen, "kUpgradeFileCannotOpen"},
        {"Load Recovery Image", qdt::kUpgradeFileNotReadToEnd, "kUpgradeFileNotReadToEnd"},
        {"Load Recovery Image", qdt::kUpgradeFileBadMagic, "kUpgradeFileBadMagic"},
        {"Load Recovery Image", qdt::kUpgradeFileTooShort, "kUpgradeFileTooShort"},
        {"Load Recovery Image", qdt::kImageUnderOnePage, "kImageUnderOnePage"},
        {"Load Recovery Image", qdt::kImageBeyondArea, "kImageBeyondArea"},
        {"Load Recovery Image", qdt::kImageBeyondFile, "kImageBeyondFile"},
        {"Load Recovery Image", qdt::kImageTypeUnknown, "kImageTypeUnknown"},
        {"Test server: Connection Error (N)", qdt::kSocketLayerWrongVersion,
         "kSocketLayerWrongVersion"},
        {"Test server: Connection Error (N)", qdt::kSocketLayerStartFailed,
         "kSocketLayerStartFailed"},
        {"Test server: Connection Error (N)", qdt::kServerConnectFailed, "kServerConnectFailed"},
        {"Test server: Connection Error (N)", qdt::kServerNoStatus, "kServerNoStatus"},
        {"Test server: Connection Error (N)", qdt::kServerReplyNoLineEnd, "kServerReplyNoLineEnd"},
        {"Test server: other requests", qdt::kServerNotConnected, "kServerNotConnected"},
        {"Test server: other requests", qdt::kServerNoStatus, "kServerNoStatus"},
        {"Test server: other requests", qdt::kServerRequestTooLong, "kServerRequestTooLong"},
        {"Test server: other requests", qdt::kServerReplyNoLineEnd, "kServerReplyNoLineEnd"},
        {"Test server: other requests", qdt::kServerBadValue, "kServerBadValue"},
        {"Test server: other requests", qdt::kServerUnaskedInput, "kServerUnaskedInput"},
        {"Meter", qdt::kMeterNotIdentified, "kMeterNotIdentified"},
        {"Meter", qdt::kMeterPortFailed, "kMeterPortFailed"},
    };
    for (const Case& c : cases) {
        // The code is matched as its decimal text in the first cell, and the constant's name in
        // backticks in the second.
        EXPECT_TRUE(HasRow(c.section, std::to_string(c.code), c.name))
            << c.section << ": " << c.name << " " << c.code;
    }
}

TEST_F(OperatorErrorTable, SocketLayerNumbersAreThoseOfLinux) {
    // Values come from <cerrno> of the system the test is built on, so the documented numbers must
    // match that system's.
    const std::map<std::string, int> numbers = {
        {"ETIMEDOUT", ETIMEDOUT},       {"ECONNRESET", ECONNRESET}, {"ECONNREFUSED", ECONNREFUSED},
        {"ECONNABORTED", ECONNABORTED}, {"ENETDOWN", ENETDOWN},     {"ENETUNREACH", ENETUNREACH},
        {"EHOSTUNREACH", EHOSTUNREACH}, {"EMFILE", EMFILE},         {"ENFILE", ENFILE},
        {"ENOBUFS", ENOBUFS},           {"ENOMEM", ENOMEM},         {"EACCES", EACCES},
        {"EAFNOSUPPORT", EAFNOSUPPORT}, {"ENOTCONN", ENOTCONN},
    };
    std::map<std::string, std::string> documented;
    for (const Row& row : Section("Socket-layer numbers")) {
        // Only rows whose first cell is a backticked name count; the backticks are stripped, so
        // "`ETIMEDOUT`" keys as ETIMEDOUT.
        if (row.size() >= 2 && row[0].size() > 2 && row[0][0] == '`') {
            documented[row[0].substr(1, row[0].size() - 2)] = row[1];
        }
    }
    for (const auto& [name, number] : numbers) {
        const auto found = documented.find(name);
        ASSERT_NE(documented.end(), found) << name;
        // Compared as text, so the cell must hold exactly the decimal number.
        EXPECT_EQ(std::to_string(number), found->second) << name;
    }
    // With every listed name found, equal sizes mean the section has no backticked name beyond
    // these fourteen.
    EXPECT_EQ(numbers.size(), documented.size()) << "a row for an error the test does not know";
}

}  // namespace
