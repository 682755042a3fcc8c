/*
 * Tests the directory listers: SplitDirQuery and MatchesDirPattern against tables, the system
 * lister on a scratch directory of its own per test, and FakeDirLister's scripted tree. ListAll
 * drives any lister through FindFirst, then FindNext until a result other than kDirEntry, then
 * FindClose, and records each name, its directory flag and the first and last result codes.
 * Results from the system lister are sorted before they are compared, so no listing order is
 * assumed; the fake's order is checked exactly.
 */
#include "platform/dir_lister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake_dir_lister.h"

namespace qdt {
namespace {

TEST(SplitDirQueryTest, SplitsAtTheLastSeparator) {
    struct Case {
        const char* query;
        const char* directory;
        const char* pattern;
    };
    const Case cases[] = {
        {"./*", ".", "*"}, {"./old/sub/*.bin", "./old/sub", "*.bin"},
        {"*", ".", "*"},   {"/*", "/", "*"},
        {"./", ".", ""},
    };
    for (const Case& c : cases) {
        std::string directory;
        std::string pattern;
        // Query and expected directory go through PlatformPath so that they carry kPathSeparator;
        // the patterns have no separator and are compared as written.
        SplitDirQuery(PlatformPath(c.query), &directory, &pattern);
        EXPECT_EQ(PlatformPath(c.directory), directory) << c.query;
        EXPECT_EQ(c.pattern, pattern) << c.query;
    }
}

// Every entry a lister hands out for query, until the end or an error.
struct Listing {
    // first holds the FindFirst result; last holds the code that ended the loop, kDirNoMoreFiles
    // or kDirError.
    int32_t first = kDirError;
    int32_t last = kDirError;
    std::vector<std::string> names;
    std::vector<bool> directories;
};

Listing ListAll(DirLister* lister, const std::string& query) {
    Listing result;
    DirEntry entry;
    DirListing* listing = nullptr;
    // A FindFirst that returns anything but kDirEntry leaves listing null, so the loop does not
    // run and FindClose is skipped below.
    int32_t r = result.first = lister->FindFirst(query.c_str(), &entry, &listing);
    while (r == kDirEntry) {
        result.names.push_back(entry.name);
        result.directories.push_back(entry.isDirectory);
        r = lister->FindNext(listing, &entry);
    }
    result.last = r;
    // Only a listing that FindFirst handed out is closed; the listers close their own listing when
    // the first search finds nothing.
    if (listing != nullptr) lister->FindClose(listing);
    return result;
}

TEST(MatchesDirPatternTest, StarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // Matching is case-sensitive ("A.bin" against "a.bin"), "*" matches the empty name, and "*a*a"
    // against "aaba" needs the second star to take "ab" so that the last "a" can match.
    const Case cases[] = {
        {"*", "", true},           {"*", "a.bin", true},
        {"*.bin", "a.bin", true},  {"*.bin", "a.bin.x", false},
        {"*.bin", "a.bi", false},  {"a?c", "abc", true},
        {"a?c", "ac", false},      {"K5*_1*", "K5rec_x_12", true},
        {"*a*a", "aaba", true},    {"*a*a", "aab", false},
        {"A.bin", "a.bin", false}, {"", "", true},
        {"", "a", false},          {"**", "x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, MatchesDirPattern(c.pattern, c.name)) << c.pattern << " " << c.name;
    }
}

// The system's lister on a scratch directory (the same on POSIX and Windows).
class SystemDirListerTest : public ::testing::Test {
  protected:
    // The directory is named after the test so that tests do not share it; remove_all first clears
    // what an earlier run left, so create_directory must report a new directory.
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = (std::filesystem::temp_directory_path() /
                (std::string("qdt_dirlister_") + info->name()))
                   .string();
        std::filesystem::remove_all(root);
        ASSERT_TRUE(std::filesystem::create_directory(root));
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void Touch(const std::string& name) {
        FILE* f = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
    // Joins with kPathSeparator, so the queries handed to the lister use the platform's separator.
    std::string Path(const std::string& name) const { return root + kPathSeparator + name; }

    std::string root;
};

TEST_F(SystemDirListerTest, ListsFilesAndDirectoriesWithTheDotEntries) {
    Touch("a.bin");
    Touch("K5recovery_1.bin");
    std::filesystem::create_directory(Path("old"));
    // The byte order of the sort puts "K5recovery_1.bin" before "a.bin", since upper-case letters
    // sort first.
    Listing listing = ListAll(SystemDirLister(), Path("*"));
    EXPECT_EQ(kDirEntry, listing.first);
    EXPECT_EQ(kDirNoMoreFiles, listing.last);
    std::vector<std::pair<std::string, bool>> found;
    for (size_t i = 0; i < listing.names.size(); ++i) {
        found.emplace_back(listing.names[i], listing.directories[i]);
    }
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<std::string, bool>> expected = {
        {".", true}, {"..", true}, {"K5recovery_1.bin", false}, {"a.bin", false}, {"old", true}};
    EXPECT_EQ(expected, found);
}

TEST_F(SystemDirListerTest, AppliesThePattern) {
    Touch("a.bin");
    Touch("b.txt");
    Listing listing = ListAll(SystemDirLister(), Path("*.bin"));
    EXPECT_EQ(std::vector<std::string>{"a.bin"}, listing.names);
    // Nothing matching: no listing is left open, and it is not an error.
    Listing none = ListAll(SystemDirLister(), Path("*.hex"));
    // An empty match in an existing directory ends with kDirNoMoreFiles on the first call.
    EXPECT_EQ(kDirNoMoreFiles, none.first);
    EXPECT_TRUE(none.names.empty());
}

TEST_F(SystemDirListerTest, MissingDirectoryCannotBeListed) {
    // A directory that does not exist must give kDirError, unlike an empty match in one that does.
    EXPECT_EQ(kDirError, ListAll(SystemDirLister(), Path("gone") + kPathSeparator + "*").first);
}

#ifndef _WIN32

// "loop" points back at root, so following it would walk the tree again; the POSIX lister skips
// links whose target is a directory and reports a link to a file as a file.
TEST_F(SystemDirListerTest, LinksToDirectoriesAreNotFollowedButLinksToFilesAreFiles) {
    Touch("target.bin");
    std::filesystem::create_directory(root + "/sub");
    std::filesystem::create_directory_symlink(root, root + "/sub/loop");
    std::filesystem::create_symlink(root + "/target.bin", root + "/sub/link.bin");
    Listing listing = ListAll(SystemDirLister(), root + "/sub/*");
    std::vector<std::string> names = listing.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "link.bin"}), names);
    for (size_t i = 0; i < listing.names.size(); ++i) {
        if (listing.names[i] == "link.bin") {
            EXPECT_FALSE(listing.directories[i]);
        }
    }
}

#endif  // _WIN32

TEST(FakeDirListerTest, ListsInTheOrderAddedAndFailsOnRequest) {
    FakeDirLister fake;
    fake.AddFile("./b.bin");
    fake.AddDirectory("./sub");
    fake.AddFile("./a.bin");
    fake.AddFile("./sub/x.bin");
    fake.FailListing("./locked");
    fake.AddFile("./flaky/f.bin");
    fake.FailAfter("./flaky", 2);

    Listing top = ListAll(&fake, PlatformPath("./*"));
    EXPECT_EQ((std::vector<std::string>{".", "..", "b.bin", "sub", "a.bin", "locked", "flaky"}),
              top.names);
    EXPECT_EQ((std::vector<bool>{true, true, false, true, false, true, true}), top.directories);
    EXPECT_EQ(kDirNoMoreFiles, top.last);
    EXPECT_EQ(kDirError, ListAll(&fake, PlatformPath("./locked/*")).first);
    Listing flaky = ListAll(&fake, PlatformPath("./flaky/*"));
    EXPECT_EQ((std::vector<std::string>{".", ".."}), flaky.names);
    EXPECT_EQ(kDirError, flaky.last);
    EXPECT_EQ(kDirError, ListAll(&fake, PlatformPath("./unknown/*")).first);
    EXPECT_EQ(0, fake.openListings);
}

}  // namespace
}  // namespace qdt
