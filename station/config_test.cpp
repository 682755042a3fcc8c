/*
 * Tests the station configuration reader against real files. Each test runs in its own temporary
 * directory and writes the file under test with WriteFile. It then either calls ReadConfigFile
 * directly through Parse or runs the whole Read Config File step through RunTest, which also reads
 * the serial preset file. The cases fix the line rules, how each value's number is derived,
 * exact-name lookups, the order required keys and addresses are checked in, and when a preset file
 * is taken or ignored.
 */
#include "station/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "station/test_functions.h"

namespace qdt {
namespace {

// The eight required lines of a station configuration file.
const char kGoodConfig[] =
    "SSID:MyNet\n"
    "PASS:secret\n"
    "Wireless_IP:10.0.0.2\n"
    "Wireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:10.0.0.1\n"
    "Wireless_DHCP:0\n"
    "Ethernet_IP:192.168.1.10\n"
    "Ethernet_DHCP:1\n";

// Each test runs in a fresh temporary directory.
class ConfigTest : public ::testing::Test {
  protected:
    // Remembers the working directory, then creates and enters a fresh one, so the fixed file
    // names the code opens resolve inside it. A failed ASSERT here ends the test before it touches
    // any file.
    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(previousDir, sizeof previousDir));
        char pattern[] = "/tmp/qdtest_config_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(0, chdir(dir.c_str()));
    }
    // Removes the three file names any test may write before leaving, because rmdir only removes
    // an empty directory.
    void TearDown() override {
        std::remove(kConfigFileName);
        std::remove(kSerialPresetFileName);
        std::remove("test.cfg");
        EXPECT_EQ(0, chdir(previousDir));
        rmdir(dir.c_str());
    }

    static void WriteFile(const char* name, const std::string& content) {
        // Binary mode keeps CR bytes exactly as the content gives them.
        FILE* f = std::fopen(name, "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), f));
        std::fclose(f);
    }

    // Parses content as a file into table (zeroed first); returns the count.
    int32_t Parse(const std::string& content, int32_t maxEntries = kConfigSlots) {
        WriteFile("test.cfg", content);
        // Zeroing means entries past the returned count read as empty names and texts.
        std::memset(table, 0, sizeof table);
        int32_t count = -1;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. The -1 start shows up when no count was stored.
        EXPECT_EQ(0, ReadConfigFile("test.cfg", table, maxEntries, &count));
        return count;
    }

    // Runs Read Config File on a context that starts with the given record.
    static TestContext RunTest(const RunRecord& start = RunRecord{}) {
        // EL starts as running, so a test checking for passed or fatal sees a value the step
        // wrote. The step's return value is ignored, and EL and Msg carry the result.
        TestContext context{};
        context.record = start;
        context.EL = kStatusRunning;
        TestReadConfigFile(&context);
        return context;
    }

    char previousDir[4096];
    std::string dir;
    ConfigEntry table[kConfigSlots];
};

TEST_F(ConfigTest, LinesAreSplitAtTheFirstColonAndKeepTheirLineFeed) {
    // Five lines give five entries, including the empty line; the CR LF line and the line with two
    // colons each count once.
    ASSERT_EQ(5, Parse("SSID:MyNet\r\n"
                       "\n"
                       "NoColon\n"
                       "K:a:b\n"
                       "Key :v\n"));
    EXPECT_STREQ("SSID", table[0].name);
    EXPECT_STREQ("MyNet\n", table[0].text);  // CR LF reads as LF
    EXPECT_STREQ("\n", table[1].name);       // an empty line counts
    EXPECT_STREQ("", table[1].text);
    // With no colon the whole line, line feed included, becomes the name.
    EXPECT_STREQ("NoColon\n", table[2].name);
    EXPECT_STREQ("", table[2].text);
    EXPECT_STREQ("K", table[3].name);
    // The split is at the first colon only, so the later colon stays in the text.
    EXPECT_STREQ("a:b\n", table[3].text);
    // The space before the colon stays in the name, which is why lookups of "Key" would miss it.
    EXPECT_STREQ("Key ", table[4].name);
}

TEST_F(ConfigTest, LineCounting) {
    const std::string longLine(200, 'a');
    struct Case {
        const char* what;
        std::string content;
        int32_t maxEntries;
        int32_t count;
    };
    // A lone CR at the end is read as a character and then end of file follows, so that line is
    // dropped. The long last line gives one full piece of 127, and its remaining 73 characters hit
    // end of file and are lost.
    const Case cases[] = {
        {"last line without a line end", "A:1\nB:2", kConfigSlots, 1},
        {"only an unterminated line", "A:1", kConfigSlots, 0},
        {"lone CR at the end is no line end", "A:1\nB:2\r", kConfigSlots, 1},
        {"empty file", "", kConfigSlots, 0},
        {"long line in pieces of 127", longLine + "\n", kConfigSlots, 2},
        {"long last line: the piece cut by the end is lost", longLine, kConfigSlots, 1},
        {"stops at maxEntries", "A:1\nB:2\nC:3\n", 2, 2},
        {"maxEntries 0", "A:1\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.count, Parse(c.content, c.maxEntries));
    }
    Parse(longLine + "\n");
    // 200 characters and a line feed split into a piece of 127, then the other 73 with the line
    // feed: 127 + 73 = 200.
    EXPECT_EQ(std::string(127, 'a'), table[0].name);
    EXPECT_EQ(std::string(73, 'a') + "\n", table[1].name);
}

TEST_F(ConfigTest, MissingFileLeavesTheCountAlone) {
    // 17 is a marker: a failed read must leave the count untouched.
    int32_t count = 17;
    EXPECT_EQ(1, ReadConfigFile("absent.cfg", table, kConfigSlots, &count));
    EXPECT_EQ(17, count);
}

TEST_F(ConfigTest, NumberRules) {
    struct Case {
        const char* text;
        double number;
    };
    const Case cases[] = {
        {"10.0.0.2\n", 167772162.0},
        {"192.168.1.10\n", 3232235786.0},
        {"255.255.255.0\n", 4294967040.0},
        {" 10.0.0.2\n", 167772162.0},  // a space after the colon is skipped
        {"1\n", 1.0},
        {"0\n", 0.0},
        {"0x0A000001\n", 0.0},  // second character x
        {"9x5\n", 0.0},
        {" 0x0A000001\n", 0.0},  // not caught by the x rule: decimal conversion stops at x
        {"3.5\n", 3.5},
        {"1.2.3\n", 1.2},
        {"1.2.3.4.5\n", 1.2},  // four full stops: floating point up to the second
        {"-2.5e2\n", -250.0},
        {"MyNet\n", 0.0},
        {"inf\n", 0.0},
        {"nan\n", 0.0},
        {"\n", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(1, Parse(std::string("K:") + c.text));
        EXPECT_EQ(c.number, table[0].number);
    }
    // A line without a colon has an empty text and the number 0.
    ASSERT_EQ(1, Parse("10.0.0.2\n"));
    // The text is empty, so the number is 0 even though the name looks like an address.
    EXPECT_EQ(0.0, table[0].number);
}

TEST_F(ConfigTest, LookupsFindTheFirstExactName) {
    // The table holds two SSID lines, and the name "PASS " ends in a space.
    WriteFile(kConfigFileName, "SSID:First\nSSID:Second\nWireless_IP:10.0.0.2\nPASS :x\n");
    RunRecord record{};
    int32_t count = 0;
    ASSERT_EQ(0, ReadConfigFile(kConfigFileName, record.ConfigTable, kConfigSlots, &count));
    char text[kConfigTextSize] = "unchanged";
    // The first matching entry in table order wins, so "First" is returned.
    EXPECT_EQ(0, GetConfigText(&record, "SSID", text));
    EXPECT_STREQ("First\n", text);
    double number = -1;
    EXPECT_EQ(0, GetConfigNumber(&record, "Wireless_IP", &number));
    EXPECT_EQ(167772162.0, number);

    CopyText(text, "unchanged");
    EXPECT_EQ(1, GetConfigText(&record, "PASS", text));  // the name is "PASS "
    EXPECT_STREQ("unchanged", text);
    // Names compare case-sensitively, so "ssid" finds nothing.
    EXPECT_EQ(1, GetConfigText(&record, "ssid", text));
    number = -1;
    EXPECT_EQ(1, GetConfigNumber(&record, "Ethernet_IP", &number));
    // A failed lookup leaves out unchanged, and a null key fails the same way.
    EXPECT_EQ(-1, number);
    EXPECT_EQ(1, GetConfigNumber(&record, nullptr, &number));
}

TEST_F(ConfigTest, ReadConfigFilePassesWithAllKeys) {
    WriteFile(kConfigFileName, kGoodConfig);
    TestContext context = RunTest();
    EXPECT_EQ(kStatusPassed, context.EL);
    // Eight entries and a preset serial of 0 printed in hex. With no preset file, presetLoaded
    // stays 0.
    EXPECT_STREQ("Entries Found: 8, 0", context.Msg);
    EXPECT_EQ(0, context.record.serialPreset.presetLoaded);
    char text[kConfigTextSize] = {};
    EXPECT_EQ(0, GetConfigText(&context.record, "SSID", text));
    EXPECT_STREQ("MyNet\n", text);
}

TEST_F(ConfigTest, ReadConfigFileFailures) {
    std::string filler;
    for (int i = 0; i < 25; ++i) filler += "Other:" + std::to_string(i) + "\n";
    std::string lastUnterminated = kGoodConfig;
    // Dropping the final line feed leaves Ethernet_DHCP as an unterminated last line, which is not
    // read.
    lastUnterminated.pop_back();
    struct Case {
        const char* what;
        bool write;
        std::string content;
        const char* msg;
    };
    // The good file with one line's value replaced.
    const auto with = [](const std::string& key, const std::string& value) {
        std::string text = kGoodConfig;
        // Replaces the text between the key's colon and its line feed, keeping that line feed.
        const size_t at = text.find(key + ":");
        const size_t end = text.find('\n', at);
        return text.substr(0, at) + key + ":" + value + text.substr(end);
    };
    const Case cases[] = {
        {"no file", false, "", "Could not read ConfigFile"},
        {"out-of-range parts", true, with("Wireless_IP", "999.300.-1.4444"),
         "Config field Wireless_IP is not an IPv4 address."},
        {"names for parts", true, with("Ethernet_IP", "not.an.ip.addr"),
         "Config field Ethernet_IP is not an IPv4 address."},
        {"three parts", true, with("Wireless_SubNet", "255.255.0"),
         "Config field Wireless_SubNet is not an IPv4 address."},
        {"five parts", true, with("Wireless_Gateway", "10.0.0.1.1"),
         "Config field Wireless_Gateway is not an IPv4 address."},
        {"part of four digits", true, with("Wireless_IP", "10.0.0.0002"),
         "Config field Wireless_IP is not an IPv4 address."},
        {"empty part", true, with("Wireless_IP", "10..0.2"),
         "Config field Wireless_IP is not an IPv4 address."},
        {"text after the address", true, with("Wireless_IP", "10.0.0.2 x"),
         "Config field Wireless_IP is not an IPv4 address."},
        {"hexadecimal", true, with("Wireless_Gateway", "0x0A000001"),
         "Config field Wireless_Gateway is not an IPv4 address."},
        {"empty value", true, with("Ethernet_IP", ""),
         "Config field Ethernet_IP is not an IPv4 address."},
        {"a missing key is named before a bad address after it", true,
         "SSID:a\nWireless_IP:1.2.3\n", "Config field PASS not found."},
        {"first missing key named", true, "SSID:a\nWireless_IP:1.2.3.4\n",
         "Config field PASS not found."},
        {"last line without a line end", true, lastUnterminated,
         "Config field Ethernet_DHCP not found."},
        {"33rd line not read", true,
         std::string(kGoodConfig).substr(0, std::string(kGoodConfig).rfind("Ethernet_DHCP")) +
             filler + "Ethernet_DHCP:1\n",
         "Config field Ethernet_DHCP not found."},
        {"space before the colon", true,
         "SSID:a\nPASS :b\nWireless_IP:1.2.3.4\nWireless_SubNet:1.2.3.4\n",
         "Config field PASS "
         "not found."},
        {"empty file", true, "", "Config field SSID not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without a file, so the "no file" row cannot see one left by an earlier
        // row.
        std::remove(kConfigFileName);
        if (c.write) WriteFile(kConfigFileName, c.content);
        TestContext context = RunTest();
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

TEST_F(ConfigTest, AddressesAtTheEdgesPass) {
    std::string text = kGoodConfig;
    const std::string from = "Wireless_IP:10.0.0.2\n";
    text.replace(text.find(from), from.size(), "Wireless_IP:255.255.255.255\n");
    const std::string gateway = "Wireless_Gateway:10.0.0.1\n";
    text.replace(text.find(gateway), gateway.size(), "Wireless_Gateway:0.0.0.0\n");
    WriteFile(kConfigFileName, text);
    TestContext context = RunTest();
    EXPECT_EQ(kStatusPassed, context.EL) << context.Msg;
}

TEST_F(ConfigTest, ADirectoryIsNoConfigurationFile) {
    ASSERT_EQ(0, mkdir(kConfigFileName, 0755));
    ASSERT_EQ(0, mkdir(kSerialPresetFileName, 0755));
    int32_t count = 17;
    EXPECT_EQ(1, ReadConfigFile(kConfigFileName, table, kConfigSlots, &count));
    EXPECT_EQ(17, count);
    TestContext context = RunTest();
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Could not read ConfigFile", context.Msg);
    // The preset name is also a directory, so the preset is not loaded either.
    EXPECT_EQ(0, context.record.serialPreset.presetLoaded);
    rmdir(kConfigFileName);
    rmdir(kSerialPresetFileName);
}

TEST_F(ConfigTest, CrLfConfigFileReadsLikeLf) {
    std::string crlf;
    // Puts a CR before every LF, making a CR LF copy of the good file.
    for (const char* p = kGoodConfig; *p != '\0'; ++p) {
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    WriteFile(kConfigFileName, crlf);
    TestContext context = RunTest();
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Entries Found: 8, 0", context.Msg);
    double number = 0;
    EXPECT_EQ(0, GetConfigNumber(&context.record, "Ethernet_IP", &number));
    EXPECT_EQ(3232235786.0, number);
}

TEST_F(ConfigTest, SerialPresetFiles) {
    struct Case {
        const char* what;
        std::string content;
        int32_t loaded;
        uint64_t serial;
        uint64_t mac;
        const char* msg;
    };
    // The preset is taken only when exactly five lines are read. The MAC is (MAC_H << 32) | MAC_L,
    // e.g. 0x1234 and 0x56789ABC give 0x123456789ABC. With six lines a Serial on line six is never
    // read, and the serial stays at the 0 it was cleared to.
    const Case cases[] = {
        {"five lines", "Serial:1AD29B92\nMAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\nAuthCode_H:2\n",
         1, 0x1AD29B92, 0x123456789ABC, "Entries Found: 8, 1AD29B92"},
        {"any order, 0x and spaces, lower case",
         "AuthCode_H:2\nMAC_H: 0x1234\nAuthCode_L:1\nSerial: 0x1ad29b93\nMAC_L:56789abc\n", 1,
         0x1AD29B93, 0x123456789ABC, "Entries Found: 8, 1AD29B93"},
        {"four lines: ignored", "Serial:1AD29B92\nMAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\n", 0, 0,
         0, "Entries Found: 8, 0"},
        {"fifth line without a line end: ignored",
         "Serial:1AD29B92\nMAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\nAuthCode_H:2", 0, 0, 0,
         "Entries Found: 8, 0"},
        {"six lines: the sixth is not seen",
         "MAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\nAuthCode_H:2\nOther:0\nSerial:1AD29B92\n", 1, 0,
         0x123456789ABC, "Entries Found: 8, 0"},
        {"six lines, serial among the first five",
         "Serial:1AD29B94\nMAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\nAuthCode_H:2\nSerial:1\n", 1,
         0x1AD29B94, 0x123456789ABC, "Entries Found: 8, 1AD29B94"},
        {"missing MAC half counts as 0",
         "Serial:1AD29B92\nMAC_L:56789ABC\nAuthCode_L:1\nAuthCode_H:2\nOther:0\n", 1, 0x1AD29B92,
         0x56789ABC, "Entries Found: 8, 1AD29B92"},
        {"value that does not parse gives 0",
         "Serial:zz\nMAC_L:56789ABC\nMAC_H:1234\nAuthCode_L:1\nAuthCode_H:2\n", 1, 0,
         0x123456789ABC, "Entries Found: 8, 0"},
        {"64-bit serial", "Serial:123456789ABCDEF0\nMAC_L:0\nMAC_H:0\nAuthCode_L:1\nAuthCode_H:2\n",
         1, 0x123456789ABCDEF0, 0, "Entries Found: 8, 123456789ABCDEF0"},
    };
    // The config file is written once, and each row overwrites only the preset file.
    WriteFile(kConfigFileName, kGoodConfig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kSerialPresetFileName, c.content);
        TestContext context = RunTest();
        EXPECT_EQ(kStatusPassed, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(c.loaded, context.record.serialPreset.presetLoaded);
        EXPECT_EQ(c.serial, context.record.serialPreset.presetSerial);
        EXPECT_EQ(c.mac, context.record.serialPreset.presetMAC);
    }
}

TEST_F(ConfigTest, IgnoredPresetClearsOnlyTheSerial) {
    WriteFile(kConfigFileName, kGoodConfig);
    RunRecord start{};
    start.serialPreset = SerialPreset{0x1AD29B92, 0x123456789ABC, 1};
    WriteFile(kSerialPresetFileName, "Serial:1\n");
    TestContext context = RunTest(start);
    EXPECT_STREQ("Entries Found: 8, 0", context.Msg);
    // The serial is zeroed before the preset file is read, and this one-line file is then ignored,
    // so the serial stays 0 while the MAC and the loaded flag keep their start values.
    EXPECT_EQ(0u, context.record.serialPreset.presetSerial);
    EXPECT_EQ(1, context.record.serialPreset.presetLoaded);  // left as it was
}

}  // namespace
}  // namespace qdt
