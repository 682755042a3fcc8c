/*
 * Checks the defaults, a full settings text applied over them, one rejected line per kind of
 * mistake and a missing settings file.
 */
#include "qdts/config.h"

#include <gtest/gtest.h>

namespace qdts {
namespace {

TEST(ConfigTest, DefaultsServeThisProjectsStations) {
    const ServerConfig config = DefaultConfig();
    EXPECT_EQ("0.0.0.0", config.listenAddress);
    EXPECT_EQ(5001, config.port);
    ASSERT_EQ(1u, config.stations.size());
    EXPECT_EQ("QDTestK5", config.stations[0].program);
    EXPECT_EQ("0.65", config.stations[0].version);
    EXPECT_EQ(5890u, config.stations[0].jigCode);
    EXPECT_EQ(0x5C3E91F4u, config.stations[0].password);
    ASSERT_EQ(1u, config.serials.size());
    EXPECT_EQ(450010002u, config.serials[0].first);
    EXPECT_EQ(460010000u, config.serials[0].last);
    ASSERT_EQ(1u, config.macs.size());
    EXPECT_EQ(0x5A1D40002001ULL, config.macs[0].first);
    EXPECT_EQ(0x5A1D4FFFFFFFULL, config.macs[0].last);
    EXPECT_EQ("dir/qdts.sqlite", DatabaseTarget(config, "dir"));
}

// One text is one source: its first station and serials lines drop the defaults and the next ones
// append, while the single macs line leaves one range.
TEST(ConfigTest, FileReplacesListsAndSetsLimits) {
    ServerConfig config = DefaultConfig();
    std::string error;
    ASSERT_TRUE(
        ApplyConfigText("# line 2\n"
                        "listen = 127.0.0.1:6001\n"
                        "database = postgresql:///qdts\n"
                        "station = Other 1.00 00000001 DEADBEEF  # comment\n"
                        "station = QDTestK5 0.66 00001702 5C3E91F4\n"
                        "serials = 100-199\n"
                        "serials = 300 - 399\n"
                        "macs = 5A1D50000000-5A1D5000FFFF\n"
                        "max_line_bytes = 30000\n"
                        "idle_timeout_seconds = 60\n"
                        "max_connections = 8\n"
                        "line = hall-2.east_A\n"
                        "values_left_warning = 500\n"
                        "hello_timeout_seconds = 5\n"
                        "max_connections_per_address = 4\n",
                        &config, &error))
        << error;
    EXPECT_EQ("127.0.0.1", config.listenAddress);
    EXPECT_EQ(6001, config.port);
    EXPECT_EQ("postgresql:///qdts", DatabaseTarget(config, "dir"));
    // Both stations come from the text; the default one was replaced.
    ASSERT_EQ(2u, config.stations.size());
    EXPECT_EQ("Other", config.stations[0].program);
    EXPECT_EQ(0xDEADBEEFu, config.stations[0].password);
    EXPECT_EQ("0.66", config.stations[1].version);
    // Both serial ranges of the text, the second written with spaces around its dash.
    ASSERT_EQ(2u, config.serials.size());
    EXPECT_EQ(300u, config.serials[1].first);
    ASSERT_EQ(1u, config.macs.size());
    EXPECT_EQ(0x5A1D5000FFFFULL, config.macs[0].last);
    EXPECT_EQ(30000u, config.maxLineBytes);
    EXPECT_EQ(60, config.idleTimeoutSeconds);
    EXPECT_EQ(8, config.maxConnections);
    EXPECT_EQ("hall-2.east_A", config.line);
    EXPECT_EQ("", DefaultConfig().line);  // the unnamed line of databases before lines
    EXPECT_EQ(500, config.valuesLeftWarning);
    EXPECT_EQ(5, config.helloTimeoutSeconds);
    EXPECT_EQ(4, config.maxConnectionsPerAddress);
}

TEST(ConfigTest, BadLinesAreNamed) {
    const char* bad[] = {
        "listen = localhost:5001",
        "listen = 127.0.0.1:70000",
        "station = QDTestK5 0.65 1702 5C3E91F4",
        "station = QDTestK5 0.65 00001702",
        "serials = 200-100",
        "serials = 1-4294967296",
        "serials = -1-5",
        "macs = 5A1D40002001-1000000000000",
        "max_line_bytes = 10",
        "idle_timeout_seconds = 0",
        "max_connections = x",
        "line = ",
        "line = two words",
        "line = a'b",
        "values_left_warning = -1",
        "values_left_warning = 281474976710657",
        "hello_timeout_seconds = 0",
        "max_connections_per_address = 0",
        "colour = blue",
        "no equals sign",
    };
    // Reasons in order: not dotted IPv4, port over 65535, jig code not eight digits, three fields,
    // FIRST above LAST, serial over 32 bits, empty FIRST, MAC over 48 bits, values outside their
    // bounds, empty or ill-formed line names, one over the warning maximum, unknown key, no '='.
    for (const char* line : bad) {
        // A fresh config per entry keeps one case from affecting the next.
        ServerConfig config = DefaultConfig();
        std::string error;
        EXPECT_FALSE(ApplyConfigText(std::string("# ok\n") + line + "\n", &config, &error)) << line;
        // rfind from position 0 returns 0 only when error starts with the prefix.
        EXPECT_EQ(0u, error.rfind("line 2: ", 0)) << error;
    }
}

// A missing file returns true with the defaults untouched.
TEST(ConfigTest, MissingFileKeepsDefaults) {
    ServerConfig config = DefaultConfig();
    std::string error;
    EXPECT_TRUE(LoadConfigFile("/nonexistent/qdts.conf", &config, &error)) << error;
    EXPECT_EQ(5001, config.port);
}

}  // namespace
}  // namespace qdts
