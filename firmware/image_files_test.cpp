/*
 * Tests the directory walk and the prefix search, mostly through FakeDirLister, which records each
 * query and how many listings are still open, and twice on the real file system inside a
 * ScratchDirectory. The walk tests fix the order ListFilesRecursive produces: the start
 * directory's files in listing order, then its subdirectories taken from the back of the pending
 * stack. The FindImageFile tables trace each path through NameStart, the prefix compare and the
 * kImageNameSize limit, and check the console text when several files match.
 */
#include "firmware/image_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/firmware_test_util.h"
#include "platform/fake_dir_lister.h"
#include "platform/fake_platform.h"

namespace qdt {
namespace {

using firmware_testing::ScratchDirectory;

// Trace: "." is listed first, giving a.bin and b.bin and pushing d1, then d2. d2 is popped first
// and gives g.bin. Then d1 gives c.bin and pushes e, which gives f.bin last. The recorded queries
// follow the same order.
TEST(ListFilesRecursiveTest, StartFilesFirstThenTheMostRecentlyFoundSubdirectory) {
    FakeDirLister fake;
    fake.AddFile("./a.bin");
    fake.AddDirectory("./d1");
    fake.AddFile("./b.bin");
    fake.AddDirectory("./d2");
    fake.AddFile("./d1/c.bin");
    fake.AddDirectory("./d1/e");
    fake.AddFile("./d1/e/f.bin");
    fake.AddFile("./d2/g.bin");

    ImageFileList list;
    // A stale entry proves that the walk clears list before filling it.
    list.paths.push_back("left over");
    ASSERT_TRUE(ListFilesRecursive(&fake, ".", "*", &list));
    EXPECT_EQ((std::vector<std::string>{"./a.bin", "./b.bin", "./d2/g.bin", "./d1/c.bin",
                                        "./d1/e/f.bin"}),
              SlashedPaths(list.paths));
    EXPECT_EQ((std::vector<std::string>{"./*", "./d2/*", "./d1/*", "./d1/e/*"}),
              SlashedPaths(fake.queries));
    // Every listing that FindFirst opened has been handed back to FindClose.
    EXPECT_EQ(0, fake.openListings);
}

// Whether the listing fails at the start, in a subdirectory or partway through, the walk returns
// false with no listing open. FindImageFile then returns false and leaves name untouched, even
// though a matching K5recovery_1.bin sits at the top.
TEST(ListFilesRecursiveTest, ADirectoryThatCannotBeListedFailsTheWalk) {
    struct Case {
        const char* name;
        bool failStart;  // the listing cannot be started, or breaks off midway
        const char* directory;
    };
    const Case cases[] = {
        {"start directory", true, "."},
        {"subdirectory", true, "./sub/locked"},
        {"listing breaks off", false, "./sub"},
    };
    for (const Case& c : cases) {
        FakeDirLister fake;
        fake.AddFile("./K5recovery_1.bin");
        fake.AddFile("./sub/x.bin");
        fake.AddDirectory("./sub/locked");
        if (c.failStart) {
            fake.FailListing(c.directory);
        } else {
            // Here ./sub opens but breaks off later, so the error comes from FindNext rather than
            // from FindFirst.
            fake.FailAfter(c.directory, 3);
        }
        // Only the lister is given: a failed walk makes FindImageFile return before anything is
        // printed, so no env is reached.
        const Platform platform = PlatformWith(nullptr, nullptr, nullptr, &fake);
        ImageFileList list;
        EXPECT_FALSE(ListFilesRecursive(&fake, ".", "*", &list)) << c.name;
        EXPECT_EQ(0, fake.openListings) << c.name;
        char name[kImageNameSize] = "unchanged";
        EXPECT_FALSE(FindImageFile(platform, "K5recovery_", name)) << c.name;
        EXPECT_STREQ("unchanged", name) << c.name;
    }
}

TEST(FindImageFileTest, PrefixMatchOnThePathFound) {
    // With "./" in front, 28 underscores put the K at index 30, the last one kNameStartLast
    // allows. With 29 underscores it lands at 31, which is still scanned but is rejected.
    const std::string underscores28(28, '_');
    const std::string underscores29(29, '_');
    // The rest "K5recovery_" plus 116 x's is 127 characters and fits with its terminator. One more
    // character makes 128, which reaches kImageNameSize and is passed over.
    const std::string longTail(127 - 11, 'x');  // rest of exactly 127 characters
    struct Case {
        const char* name;
        std::vector<std::string> files;  // in listing order
        const char* prefix;
        std::string expected;  // empty: nothing found
    };
    // NameStart skips only leading non-name characters, so "./old/K5recovery_1.bin" is compared
    // from "old/" and misses. A directory whose own name starts with the prefix matches, and the
    // match carries its whole relative path.
    const Case cases[] = {
        {"first enumerated wins",
         {"./K5recovery_10012.bin", "./K5recovery_9999.bin"},
         "K5recovery_",
         "K5recovery_10012.bin"},
        {"no version comparison",
         {"./K5recovery_9999.bin", "./K5recovery_10012.bin"},
         "K5recovery_",
         "K5recovery_9999.bin"},
        {"case matters", {"./k5recovery_2.bin"}, "K5recovery_", ""},
        {"longer names match",
         {"./readme.txt", "./PackedWebPagesOld.bin"},
         "PackedWebPages",
         "PackedWebPagesOld.bin"},
        {"subdirectory keeps its name", {"./old/K5recovery_1.bin"}, "K5recovery_", ""},
        {"directory named with the prefix",
         {"./K5recovery_old/x.bin"},
         "K5recovery_",
         "K5recovery_old/x.bin"},
        {"leading non-name characters skipped",
         {"./__K5recovery_3.bin"},
         "K5recovery_",
         "K5recovery_3.bin"},
        {"name starting at position 30",
         {"./" + underscores28 + "K5recovery_4.bin"},
         "K5recovery_",
         "K5recovery_4.bin"},
        {"name starting past position 30",
         {"./" + underscores29 + "K5recovery_5.bin"},
         "K5recovery_",
         ""},
        {"127 characters fit",
         {"./K5recovery_" + longTail},
         "K5recovery_",
         "K5recovery_" + longTail},
        {"too long for name is passed over",
         {"./K5recovery_" + longTail + "y", "./K5recovery_6.bin"},
         "K5recovery_",
         "K5recovery_6.bin"},
    };
    for (const Case& c : cases) {
        FakeDirLister fake;
        fake.AddDirectory(".");
        for (const std::string& file : c.files) fake.AddFile(file);
        const Platform platform = PlatformWith(nullptr, nullptr, nullptr, &fake);
        char name[kImageNameSize] = "unchanged";
        const bool found = FindImageFile(platform, c.prefix, name);
        // found must be true exactly when a match is expected; otherwise name still reads
        // "unchanged".
        EXPECT_EQ(!c.expected.empty(), found) << c.name;
        EXPECT_EQ(c.expected.empty() ? "unchanged" : c.expected, SlashedPath(name)) << c.name;
    }
}

// With two or more candidates the console names the one loaded; with one,
// nothing is printed. A name too long to load is no candidate.
TEST(FindImageFileTest, SeveralCandidatesNameTheOneLoaded) {
    // This rest is 11 + 120 = 131 characters, so it is skipped before counting, leaving one
    // candidate and no console line.
    const std::string tooLong = "./K5recovery_" + std::string(120, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> files;  // in listing order
        std::string console;
    };
    // Both rests start with the prefix, so the count is 2 and the first in listing order is
    // loaded.
    const Case cases[] = {
        {"one", {"./K5recovery_10012.bin", "./readme.txt"}, ""},
        {"two",
         {"./K5recovery_10012.bin", "./K5recovery_9999.bin"},
         "2 image files start with \"K5recovery_\"; loading \"K5recovery_10012.bin\"\r\n"},
        {"one beside a folder named like an image",
         {"./K5recovery_9999.bin", "./K5recovery_old/K5recovery_1.bin"},
         "2 image files start with \"K5recovery_\"; loading \"K5recovery_9999.bin\"\r\n"},
        {"a name too long is no candidate", {tooLong, "./K5recovery_6.bin"}, ""},
    };
    for (const Case& c : cases) {
        FakeEnv env;
        FakeDirLister fake;
        fake.AddDirectory(".");
        for (const std::string& file : c.files) fake.AddFile(file);
        const Platform platform = PlatformWith(&env, nullptr, nullptr, &fake);
        char name[kImageNameSize] = "";
        EXPECT_TRUE(FindImageFile(platform, "K5recovery_", name)) << c.name;
        EXPECT_EQ(c.console, SlashedPath(env.console)) << c.name;
    }
}

// The same search on the real file system, in a scratch working directory.
TEST(FindImageFileTest, SearchesTheWorkingDirectory) {
    // old/K5recovery_1.bin is compared from "old/" and misses, so name stays empty. Once
    // K5recovery_dir exists, its file matches with the directory in the name.
    ScratchDirectory dir;
    dir.MakeDirectory("old");
    dir.Write("old/K5recovery_1.bin", {1});
    dir.Write("PackedWebPages.bin", {1, 2, 3});
    char name[kImageNameSize] = "";
    EXPECT_FALSE(FindImageFile(SystemPlatform(), "K5recovery_", name));
    EXPECT_STREQ("", name);
    EXPECT_TRUE(FindImageFile(SystemPlatform(), "PackedWebPages", name));
    EXPECT_STREQ("PackedWebPages.bin", name);

    dir.MakeDirectory("K5recovery_dir");
    dir.Write("K5recovery_dir/a.bin", {1});
    EXPECT_TRUE(FindImageFile(SystemPlatform(), "K5recovery_", name));
    EXPECT_EQ("K5recovery_dir/a.bin", SlashedPath(name));
}

TEST(FindImageFileTest, UnreadableSubdirectoryOnTheRealFileSystem) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permissions: a Windows directory is locked by its access list";
#endif
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ScratchDirectory dir;
    dir.Write("K5recovery_10012.bin", {1});
    dir.MakeDirectory("locked");
    // With mode 0, listing ./locked fails, and the whole search fails although a matching file
    // lies at the top.
    ASSERT_EQ(0, chmod("locked", 0));
    char name[kImageNameSize] = "";
    EXPECT_FALSE(FindImageFile(SystemPlatform(), "K5recovery_", name));
    // Access is restored before dir goes out of scope.
    chmod("locked", 0700);
}

}  // namespace
}  // namespace qdt
