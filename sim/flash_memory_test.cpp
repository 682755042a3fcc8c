/*
 * Checks that a file-backed flash writes each erase and program through to the file as it happens,
 * by killing a forked child mid-run and then reading the file. Also checks what AttachFile does
 * with a file of another size or a path it cannot open. One region covering the whole flash under
 * one key keeps key errors out of the way.
 */
#include "sim/flash_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kKey = 0x12345678;
const FlashRegion kRegions[] = {{0, kFlashSize, kKey, "all"}};

std::string TempPath(const char* name) {
    // Names carry the process id, so parallel test runs do not share files.
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qdtest-flash-" +
           std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// A process that attaches the file, erases and programs, then is killed
// without any chance to save: the file holds every operation, the torn one too.
TEST(FlashMemoryFile, EveryOperationSurvivesAKill) {
    const std::string path = TempPath("kill");
    // Removed first so that the child creates the file and fills it from its erased memory.
    std::remove(path.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FlashMemory flash(kRegions, 1);
        if (flash.AttachFile(path) != 0) _exit(1);
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        flash.Program(kKey, 0x1000, data, sizeof data);
        FlashPowerCut cut;
        cut.programAt = 1;
        flash.SetPowerCut(cut);
        // An 8-byte chunk with bytesDone 0 stops after 8 / 2 = 4 bytes and sets PowerLost.
        flash.Program(kKey, 0x2000, data, sizeof data);  // cut after 4 bytes
        // SIGKILL skips destructors, so ReleaseFile never runs and only the mapping's writes reach
        // the file.
        kill(getpid(), SIGKILL);
        // Reached only if the kill failed; the normal exit then fails the WIFSIGNALED check.
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    const std::vector<uint8_t> bytes = FileBytes(path);
    ASSERT_EQ(kFlashSize, bytes.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xFF}),
              std::vector<uint8_t>(bytes.begin() + 0x1000, bytes.begin() + 0x1009));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}),
              std::vector<uint8_t>(bytes.begin() + 0x2000, bytes.begin() + 0x2008));
    // Byte 0 was never programmed, so it still holds the erased value.
    EXPECT_EQ(0xFF, bytes[0]);

    // A new flash on the same file starts with what the file holds.
    FlashMemory again(kRegions, 1);
    ASSERT_EQ(0, again.AttachFile(path));
    uint8_t read[4] = {};
    ASSERT_EQ(0, again.Read(kKey, 0x1004, read, sizeof read));
    EXPECT_EQ(5, read[0]);
    EXPECT_EQ(8, read[3]);
    // The power-lost state lives in the object and not in the file, so a new flash starts with it
    // clear.
    EXPECT_FALSE(again.PowerLost());
    std::remove(path.c_str());
}

TEST(FlashMemoryFile, AFileOfAnotherSizeTakesTheFlashAsItIs) {
    const std::string path = TempPath("short");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "not a flash image";
    }
    FlashMemory flash(kRegions, 1);
    const uint8_t zero[2] = {0, 0};
    // Programmed before attaching, so that the resized file visibly receives memory's contents:
    // 0x00 at 0x10.
    ASSERT_EQ(0, flash.Program(kKey, 0x10, zero, sizeof zero));
    ASSERT_EQ(0, flash.AttachFile(path));
    const std::vector<uint8_t> bytes = FileBytes(path);
    ASSERT_EQ(kFlashSize, bytes.size());
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0x00, bytes[0x10]);
    EXPECT_EQ(0xFF, bytes[kFlashSize - 1]);
    std::remove(path.c_str());

    FlashMemory nowhere(kRegions, 1);
    // open fails because the directory is missing, and AttachFile returns that errno.
    EXPECT_NE(0, nowhere.AttachFile("/nonexistent-dir/flash.bin"));
    // Still usable in memory.
    EXPECT_EQ(0, nowhere.Erase(kKey, 0));
}

}  // namespace
}  // namespace sim
