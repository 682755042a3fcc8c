// The server's programs on their command line: --version, --help, the
// settings file option and what they do with a wrong one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qdts/store.h"
#include "qdts/version.h"

namespace qdts {
namespace {

// Outcome of one shell command.
struct Ran {
    // Exit code, or -1 when popen failed or the child did not exit normally, for example when a
    // signal killed it.
    int status = -1;
    std::string out;  // standard output; standard error when asked
};

// Runs command through popen, so the shell interprets it and its redirections apply. It reads the
// pipe to end of file before pclose, which waits for the child.
Ran RunCommand(const std::string& command) {
    Ran ran;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// A data directory of this run's own: a fixed name would pick up the database
// another checkout's (perhaps newer) server left there.
std::string FreshDataDir(const char* name) {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory. An empty result
    // marks failure, which the tests assert on.
    std::string pattern = ::testing::TempDir() + name + "-XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

TEST(ProgramsTest, SayTheirVersionAndHelpOnStandardOutput) {
    // Last line expected from --version for both programs.
    const std::string schema = "storage schema: " + std::to_string(SchemaVersion()) + "\n";
    for (const char* program : {QDTS_SERVER_PROGRAM, QDTS_ADMIN_PROGRAM}) {
        SCOPED_TRACE(program);
        // The program's base name. With no '/', rfind gives npos and npos + 1 wraps to 0, which
        // keeps the whole path.
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        // Standard error is discarded, so only standard output is compared.
        const Ran version = RunCommand(std::string(program) + " --version 2>/dev/null");
        EXPECT_EQ(0, version.status);
        // The expected output is exactly three lines: name and version, build commit, storage
        // schema.
        std::string expected = name + " " + ServerVersion();
        expected += "\nbuild: ";
        expected += BuildCommit();
        expected += "\n";
        expected += schema;
        EXPECT_EQ(expected, version.out);
        EXPECT_NE("unknown", std::string(BuildCommit())) << "built from a git checkout";
        const Ran help = RunCommand(std::string(program) + " --help 2>/dev/null");
        EXPECT_EQ(0, help.status);
        // Position 0 means the help text begins with the usage line.
        EXPECT_EQ(0u, help.out.find("usage: " + name)) << help.out;
        EXPECT_NE(std::string::npos, help.out.find("--config FILE")) << help.out;
    }
}

// One line per event with its level; under systemd with the journal's
// priority in front, which the journal takes and strips.
TEST(ProgramsTest, TheServerLogsLeveledLinesWithTheJournalsPriorityUnderSystemd) {
    const std::string dir = FreshDataDir("qdts-programs-log");
    ASSERT_FALSE(dir.empty());
    // timeout sends SIGTERM after three seconds and, with --preserve-status, returns the server's
    // own status, so 0 means the server stopped cleanly on the signal. "2>&1 >/dev/null" points
    // standard error at the pipe before discarding standard output, so the log lines are what gets
    // read. Port 0 lets the system pick a free port.
    const std::string run = std::string("timeout --preserve-status -s TERM 3 ") +
                            QDTS_SERVER_PROGRAM + " --data " + dir +
                            " --listen 127.0.0.1:0 --dashboard off 2>&1 >/dev/null";
    struct Case {
        const char* environment;
        const char* prefix;
    };
    // Without JOURNAL_STREAM a line starts with the level text itself; with it, the output must
    // start with "<6>".
    for (const Case& c : {Case{"", ""}, Case{"JOURNAL_STREAM=8:1234 ", "<6>"}}) {
        SCOPED_TRACE(c.environment);
        const Ran ran = RunCommand(c.environment + run);
        EXPECT_EQ(0, ran.status) << "stopped by SIGTERM: " << ran.out;
        EXPECT_EQ(0u, ran.out.find(c.prefix)) << ran.out;
        for (const char* event :
             {" INFO qdts-server ", " INFO listening on 127.0.0.1:", " INFO stopped\n"}) {
            EXPECT_NE(std::string::npos, ran.out.find(event)) << ran.out;
        }
        // The prefix must also appear after a newline, on later lines, exactly when the case
        // expects it.
        EXPECT_EQ(c.prefix[0] != 0, ran.out.find("\n<6>") != std::string::npos) << ran.out;
    }
    // Removed through the shell, with the path in single quotes.
    RunCommand("rm -rf '" + dir + "'");
}

TEST(ProgramsTest, RefuseAWrongCommandLineOrSettingsFile) {
    struct Case {
        const char* name;
        std::string command;
        int status;
        const char* says;  // on standard error
    };
    const std::string server = QDTS_SERVER_PROGRAM;
    const std::string admin = QDTS_ADMIN_PROGRAM;
    const std::string dir = FreshDataDir("qdts-programs-test");
    ASSERT_FALSE(dir.empty());
    // Each case gives a command, its expected exit status (2 for all of these) and a text that
    // must appear on standard error.
    const Case cases[] = {
        {"an unknown option", server + " --frobnicate 1", 2, "unknown setting \"frobnicate\""},
        {"an option without its value", server + " --data", 2, "usage: qdts-server"},
        {"a missing settings file", server + " --data " + dir + " --config " + dir + "/none.conf",
         2, "cannot read the settings file"},
        {"admin without a command", admin, 2, "usage: qdts-admin"},
        {"admin, a missing settings file",
         admin + " --data " + dir + " --config " + dir + "/none.conf unreported", 2,
         "cannot read the settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only standard error reaches the pipe, as in the logging test.
        const Ran ran = RunCommand(c.command + " 2>&1 >/dev/null");
        EXPECT_EQ(c.status, ran.status) << ran.out;
        EXPECT_NE(std::string::npos, ran.out.find(c.says)) << ran.out;
    }
    RunCommand("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace qdts
