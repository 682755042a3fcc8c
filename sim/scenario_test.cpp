// Scenario files: the parser's errors name the line and the nearest known key,
// every key in the bench's table is documented in sim/scenarios/README.md and
// nothing else is, and every ready scenario names the station it is meant for.
#include "sim/scenario.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace sim {
namespace {

// The scenarios folder beside this file. A relative __FILE__ is relative to the
// build folder, where the test program is.
std::string ScenariosDir() {
    std::string here = __FILE__;
    // A relative __FILE__ is joined to the folder of the running program, read from
    // /proc/self/exe. readlink writes no terminating null, so n bounds the string. On failure the
    // program path is empty: rfind gives npos, npos + 1 is 0, the prefix is empty, and here stays
    // relative to the working directory.
    if (here[0] != '/') {
        char exe[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        const std::string program(exe, n > 0 ? static_cast<size_t>(n) : 0);
        here = program.substr(0, program.rfind('/') + 1) + here;
    }
    // Drops the file name and appends the folder, e.g. /src/sim/scenario_test.cpp becomes
    // /src/sim/scenarios.
    return here.substr(0, here.rfind('/')) + "/scenarios";
}

// One table row, used by both the parse test and the apply test: a name for failure messages, the
// scenario text and the exact error text expected.
struct ParseCase {
    const char* name;
    const char* text;
    const char* error;  // empty: parses
};

TEST(ScenarioParseTest, ErrorsNameTheLineAndTheNearestKey) {
    // The prefix keys accept any name after the dot. For a bare prefix the nearest-key hint shows
    // config.KEY, and for a misspelt one it shows the key with its name, config.SSID. The
    // unknown-station error lists every station accepted.
    const ParseCase cases[] = {
        {"known keys", "# comment\nunit.max = 1\n\nmeter.noise = 0.001 # volts\n", ""},
        {"prefix keys", "config.SSID = x\nserver.script2 = qtest=err\n", ""},
        {"misspelt key", "unit.max = 1\n\nmeter.nosie = 0.001\n",
         "scenario line 3: unknown key \"meter.nosie\" (nearest known key: \"meter.noise\")"},
        {"prefix without a name", "config. = 1\n",
         "scenario line 1: unknown key \"config.\" (nearest known key: \"config.KEY\")"},
        {"misspelt prefix key", "confg.SSID = x\n",
         "scenario line 1: unknown key \"confg.SSID\" (nearest known key: \"config.SSID\")"},
        {"no equals sign", "unit.max = 1\nunit.wifi\n", "scenario line 2: no '='"},
        {"unknown station", "station = qdtest-final\n",
         "scenario line 1: unknown station \"qdtest-final\" (qdtest-calibration, "
         "qdtest-functional or qdtest-k6)"},
    };
    for (const ParseCase& c : cases) {
        Scenario scenario;
        std::string error;
        const int32_t result = ParseScenario(c.text, &scenario, &error);
        // The expected return code is derived from the row: an empty error means 0 and any other
        // means 1. The error string must then match exactly, so a passing row also requires error
        // to stay empty.
        EXPECT_EQ(c.error[0] == '\0' ? 0 : 1, result) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
    }
}

TEST(ScenarioParseTest, LaterLinesOverrideAndKeepTheirLine) {
    Scenario scenario;
    ASSERT_EQ(
        0, ParseScenario("meter.noise = 1\nunit.max = 0\nmeter.noise = 2\n", &scenario, nullptr));
    EXPECT_EQ((std::vector<std::string>{"meter.noise", "unit.max"}), scenario.order);
    EXPECT_EQ("2", scenario.values["meter.noise"]);
    EXPECT_EQ(3, scenario.lines["meter.noise"]);
    EXPECT_EQ("", ScenarioStation(scenario));
}

TEST(ScenarioApplyTest, ABadValueNamesItsLine) {
    // One set of models serves every row. Each row gets a fresh ScenarioSetup that points at them.
    K5Model unit{qdt::SystemEnv()};
    K6Model k6;
    QdtsModel server;
    const ParseCase cases[] = {
        {"good values", "unit.max = 0\nfault.flash_write_at = 3\nmeter.seed = 7\n", ""},
        {"not a flag", "unit.max = 1\nunit.wifi = maybe\n",
         "scenario line 2: bad value for unit.wifi: maybe"},
        {"not a pair", "\nfault.dio_short = 5\n",
         "scenario line 2: bad value for fault.dio_short: 5"},
        {"power cut page past the flash", "fault.power_cut_erase_at = 1 800000\n",
         "scenario line 1: bad value for fault.power_cut_erase_at: 1 800000"},
        {"not a model", "unit.model = k7\n", "scenario line 1: bad value for unit.model: k7"},
        {"no bit 8", "fault.weak_bit = 3C3008 8\n",
         "scenario line 1: bad value for fault.weak_bit: 3C3008 8"},
        {"misread past the flash", "fault.read_flip = 800000 0 1\n",
         "scenario line 1: bad value for fault.read_flip: 800000 0 1"},
        {"a count of 0", "fault.read_flip = 3C3008 0 0\n",
         "scenario line 1: bad value for fault.read_flip: 3C3008 0 0"},
        {"refused register past 65535", "fault.refuse_write = 65536\n",
         "scenario line 1: bad value for fault.refuse_write: 65536"},
        {"refused from the 0th write", "fault.refuse_write = 30014 0\n",
         "scenario line 1: bad value for fault.refuse_write: 30014 0"},
        {"calibration word past the record", "fault.cal_word_scale = 41 1.001\n",
         "scenario line 1: bad value for fault.cal_word_scale: 41 1.001"},
        {"calibration word without a factor", "fault.cal_word_scale = 3\n",
         "scenario line 1: bad value for fault.cal_word_scale: 3"},
    };
    for (const ParseCase& c : cases) {
        Scenario scenario;
        // An ASSERT stops the test when a row fails to parse, since applying an unparsed scenario
        // would test nothing.
        ASSERT_EQ(0, ParseScenario(c.text, &scenario, nullptr)) << c.name;
        ScenarioSetup setup;
        setup.unit = &unit;
        setup.k6 = &k6;
        setup.server = &server;
        std::string error;
        EXPECT_EQ(c.error[0] == '\0' ? 0 : 1, ApplyScenarioKeys(scenario, &setup, &error))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
    }
}

TEST(ScenarioApplyTest, KeysSetWhatTheySay) {
    K5Model unit{qdt::SystemEnv()};
    K6Model k6;
    QdtsModel server;
    Scenario scenario;
    ASSERT_EQ(0, ParseScenario("unit.max = 0\nunit.absent = 1\nfault.power_cut_program_at = 2 "
                               "3C4010\nmeter.noise = 0.5\nmeter.nan_read_at = 4\n"
                               "fault.weak_bit = 3C3008 6\nfault.read_flip = 3C4082 0 3\n"
                               "fault.refuse_write = 30014 9\n",
                               &scenario, nullptr));
    ScenarioSetup setup;
    setup.unit = &unit;
    setup.k6 = &k6;
    setup.server = &server;
    ASSERT_EQ(0, ApplyScenarioKeys(scenario, &setup, nullptr));
    EXPECT_FALSE(setup.isMax);
    EXPECT_FALSE(setup.unitPresent);
    EXPECT_EQ(2, setup.faults.powerCut.programAt);
    // The page is the address rounded down: 0x3C4010 gives 0x3C4000.
    EXPECT_EQ(0x3C4000, setup.faults.powerCut.page);
    EXPECT_EQ(0.5, setup.meterSettings.noiseVolts);
    EXPECT_EQ(4, setup.meterFaults.nanReadAt);
    EXPECT_EQ(0x3C3008, setup.faults.weakBit.address);
    // The second number of weak_bit is a bit index, and bit 6 becomes mask 0x40.
    EXPECT_EQ(0x40, setup.faults.weakBit.mask);
    EXPECT_EQ(0, setup.faults.weakBit.at);  // every program
    EXPECT_EQ(0x3C4082, setup.faults.readFlip.address);
    // For read_flip, "3C4082 0 3" gives the address, bit 0 as mask 0x01, and 3 as the read it
    // happens on.
    EXPECT_EQ(0x01, setup.faults.readFlip.mask);
    EXPECT_EQ(3, setup.faults.readFlip.at);
    // For refuse_write, "30014 9" gives the register and the write count the refusal starts from.
    EXPECT_EQ(30014, setup.faults.refuseWriteRegister);
    EXPECT_EQ(9, setup.faults.refuseWriteFrom);
}

// The keys named in the first column of the README's table.
std::set<std::string> DocumentedKeys() {
    std::ifstream in(ScenariosDir() + "/README.md");
    std::set<std::string> keys;
    std::string line;
    // A key is a backquoted run of lower-case letters, digits and underscores, optionally followed
    // by a dot and a name that may hold capitals, as in config.SSID or config.KEY. Group 1 is the
    // whole key without the backquotes.
    const std::regex key("`([a-z0-9_]+(\\.[A-Za-z0-9_]+)?)`");
    while (std::getline(in, line)) {
        // Only lines starting with a pipe, a space and a backquote count, which skips prose and
        // the table's header and separator rows.
        if (line.rfind("| `", 0) != 0) continue;
        // Only the first cell is searched, the text up to the second pipe, so backquoted words in
        // later columns are not taken as keys. With no second pipe the whole line is searched.
        const std::string first = line.substr(0, line.find('|', 1));
        for (std::sregex_iterator it(first.begin(), first.end(), key), end; it != end; ++it) {
            keys.insert((*it)[1]);
        }
    }
    return keys;
}

TEST(ScenarioKeysTest, TheReadmeTableDocumentsExactlyTheKnownKeys) {
    const std::set<std::string> documented = DocumentedKeys();
    // An empty set means the README was not found or has no table. Stopping here gives one clear
    // failure instead of one failure per known key.
    ASSERT_FALSE(documented.empty());
    for (size_t i = 0; i < kScenarioKeyCount; ++i) {
        std::string name = kScenarioKeys[i].name;
        // A key ending in a dot is documented with KEY appended, e.g. config. appears as
        // config.KEY.
        if (name.back() == '.') name += "KEY";
        EXPECT_EQ(1u, documented.count(name)) << name << " is not in sim/scenarios/README.md";
    }
    for (const std::string& key : documented) {
        // This is the reverse check: a key documented in the table that the parser does not know
        // fails here.
        EXPECT_NE(nullptr, FindScenarioKey(key)) << key << " is documented but not known";
    }
}

TEST(ScenarioKeysTest, EveryReadyScenarioParsesAndNamesItsStation) {
    DIR* dir = opendir(ScenariosDir().c_str());
    ASSERT_NE(nullptr, dir);
    int files = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Only names ending in .scn count, so README.md and the . and .. entries are skipped.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".scn") != 0) continue;
        ++files;
        Scenario scenario;
        std::string error;
        EXPECT_EQ(0, LoadScenario(ScenariosDir() + "/" + name, &scenario, &error))
            << name << ": " << error;
        EXPECT_NE("", ScenarioStation(scenario)) << name << " names no station";
    }
    closedir(dir);
    // At least one scenario must be found, so an empty or misplaced folder cannot pass this test.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace sim
