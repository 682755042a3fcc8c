// The high-water marks and the figures of what is left: every value handed
// out is covered by the marks file first, a database behind the marks goes on
// after them, and a kind running low is shown, served as JSON and logged once.
#include "qdts/values_left.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qdts/dashboard.h"
#include "qdts/high_water.h"
#include "qdts/session.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The highest mark of a kind in the file on disk.
uint64_t HighestOnDisk(const std::string& path, bool serial) {
    std::vector<BlockMark> marks;
    std::string error;
    EXPECT_TRUE(ParseMarks(ReadFile(path), &marks, &error)) << error;
    uint64_t highest = 0;
    for (const BlockMark& m : marks) {
        if (m.serial == serial && m.highest > highest) highest = m.highest;
    }
    return highest;
}

class ValuesLeftTest : public BackendTest {
  protected:
    // Restarts on settings with small blocks, the marks in the database's
    // directory (a temporary one for PostgreSQL) and the given warning count.
    void Start(const std::string& settingsText, int64_t warning) {
        ServerConfig settings = DefaultConfig();
        std::string error;
        ASSERT_TRUE(ApplyConfigText(settingsText, &settings, &error)) << error;
        settings.valuesLeftWarning = warning;
        ASSERT_NO_FATAL_FAILURE(OpenStore(settings));
        if (dir.empty()) {
            char pattern[] = "/tmp/qdts-marks-XXXXXX";
            dir = mkdtemp(pattern);
        }
        marksPath = dir + "/" + kHighWaterFileName;
        marks.reset(new HighWater);
        int moved = 0;
        ASSERT_TRUE(marks->Load(marksPath, &error) &&
                    ApplyMarks(store->db(), marks->marks(), &moved, &error) &&
                    marks->Track(store->db(), &error))
            << error;
        marks->SetWarning(warning);
        pool->SetHighWater(marks.get());
        session = Session();
        session.station.address = "10.1.2.3";
        ASSERT_EQ("200\r\n", HandleRequest(&session, kHello, config, pool.get()).reply);
    }
    void TearDown() override {
        if (!dir.empty()) {
            const std::string command = "rm -rf '" + dir + "'";
            EXPECT_EQ(0, std::system(command.c_str()));
        }
    }
    Outcome Send(const std::string& line) {
        return HandleRequest(&session, line, config, pool.get());
    }
    std::vector<BlockLeft> Blocks() {
        std::vector<BlockLeft> blocks;
        std::string error;
        EXPECT_TRUE(QueryValuesLeft(store->db(), config.line, &blocks, &error)) << error;
        return blocks;
    }

    std::string dir;
    std::string marksPath;
    std::unique_ptr<HighWater> marks;
    Session session;
};

TEST_P(ValuesLeftTest, FiguresFallAndTheCrossingIsLoggedOnce) {
    ASSERT_NO_FATAL_FAILURE(
        Start("serials = 100-104\nserials = 200-201\nmacs = 5A1D40002001-5A1D40002010\n", 4));
    struct Step {
        const char* reply;
        int64_t left;
        bool logged;
    };
    const Step steps[] = {
        {"200 0x00000064\r\n", 6, false}, {"200 0x00000065\r\n", 5, false},
        {"200 0x00000066\r\n", 4, false}, {"200 0x00000067\r\n", 3, true},
        {"200 0x00000068\r\n", 2, false}, {"200 0x000000C8\r\n", 1, false},
        {"200 0x000000C9\r\n", 0, false}, {"503\r\n", 0, false},
    };
    for (const Step& step : steps) {
        const Outcome outcome = Send("serial");
        EXPECT_EQ(step.reply, outcome.reply);
        EXPECT_EQ(step.left, marks->Left(true)) << step.reply;
        EXPECT_EQ(step.logged, outcome.log.find("running low") != std::string::npos) << outcome.log;
        if (step.logged) {
            EXPECT_NE(std::string::npos,
                      outcome.log.find("3 serial numbers left in the configured blocks (warning "
                                       "below 4; block 100-104 in use)"))
                << outcome.log;
        }
        // The database's figure is the same as the server's.
        EXPECT_EQ(step.left, KindLeft(Blocks(), true));
    }
    EXPECT_EQ(201u, HighestOnDisk(marksPath, true));
    EXPECT_NE(std::string::npos, ReadFile(marksPath).find("\nserial 100 104 104\n"));
    EXPECT_EQ("200 0x5A1D40002001\r\n", Send("mac").reply);
    EXPECT_EQ(15, marks->Left(false));

    const std::vector<BlockLeft> blocks = Blocks();
    const nlohmann::json json = ValuesLeftJson(config.line, blocks, 4);
    EXPECT_EQ(0, json["serial"]["left"]);
    EXPECT_TRUE(json["serial"]["low"]);
    ASSERT_EQ(2u, json["serial"]["blocks"].size());
    EXPECT_EQ(105u, json["serial"]["blocks"][0]["next"]);
    EXPECT_EQ(15, json["mac"]["left"]);
    EXPECT_FALSE(json["mac"]["low"]);
    EXPECT_EQ("5A1D40002002", json["mac"]["blocks"][0]["next_hex"]);
    const std::string panel = ValuesLeftPanel(config.line, blocks, 4);
    EXPECT_NE(std::string::npos, panel.find("<p class=\"warning\" data-kind=\"serial\">Only 0"));
    EXPECT_EQ(std::string::npos, panel.find("class=\"warning\" data-kind=\"mac\""));
    EXPECT_NE(std::string::npos, panel.find("<code>5A1D40002001-5A1D40002010</code>"));

    // A start already below the count warns at start (the server's log), not
    // again on the next value.
    ASSERT_NO_FATAL_FAILURE(Start("serials = 100-104\nserials = 300-302\n", 4));
    EXPECT_EQ(3, marks->Left(true));
    EXPECT_EQ(std::string::npos, Send("serial").log.find("running low"));
}

// A database behind the marks (put back from a backup) goes on after them:
// only a block whose next value lies within a mark's [first, highest] moves.
TEST_P(ValuesLeftTest, ADatabaseBehindTheMarksGoesOnAfterThem) {
    ASSERT_NO_FATAL_FAILURE(
        Start("serials = 100-199\nserials = 300-399\nserials = 500-599\nmacs = 100-1FF\n", 0));
    struct Case {
        uint64_t first;
        int64_t next;      // the block's next value before
        int64_t expected;  // after the marks
    };
    const Case cases[] = {
        {100, 150, 171},  // behind its mark 170: moved past it
        {300, 300, 350},  // not started, its mark 349: every value up to it may be out
        {500, 590, 590},  // ahead of its mark 520 already
    };
    const std::vector<BlockMark> applied = {{true, 100, 199, 170},
                                            {true, 300, 399, 349},
                                            {true, 500, 599, 520},
                                            {false, 0x100, 0x1FF, 0x150}};
    std::string error;
    for (const Case& c : cases) {
        ASSERT_TRUE(store->db()->Exec(
            "UPDATE value_blocks SET next_value = ? WHERE kind = 'serial' AND first_value = ?",
            {SqlValue::Int(c.next), SqlValue::Int(static_cast<int64_t>(c.first))}, &error))
            << error;
    }
    int moved = 0;
    ASSERT_TRUE(ApplyMarks(store->db(), applied, &moved, &error)) << error;
    EXPECT_EQ(3, moved);  // the serial blocks at 100 and 300 and the MAC block
    for (const BlockLeft& b : Blocks()) {
        for (const Case& c : cases) {
            if (b.serial && b.first == c.first) {
                EXPECT_EQ(c.expected, static_cast<int64_t>(b.next)) << c.first;
            }
        }
        if (!b.serial) {
            EXPECT_EQ(0x151u, b.next);
        }
    }
    // Applying them again moves nothing.
    ASSERT_TRUE(ApplyMarks(store->db(), applied, &moved, &error)) << error;
    EXPECT_EQ(0, moved);
}

// A value the marks file cannot cover is not handed out.
TEST_P(ValuesLeftTest, AMarkThatCannotBeWrittenHandsNothingOut) {
    ASSERT_NO_FATAL_FAILURE(Start("serials = 100-104\n", 0));
    std::string error;
    ASSERT_TRUE(marks->Load(dir + "/missing/" + kHighWaterFileName, &error)) << error;
    const Outcome outcome = Send("serial");
    EXPECT_EQ("500\r\n", outcome.reply);
    EXPECT_NE(std::string::npos, outcome.log.find("serial 100 not handed out: high-water mark"))
        << outcome.log;
    EXPECT_EQ(std::nullopt, session.serial);
}

QDTS_ON_BOTH_BACKENDS(ValuesLeftTest);

// Requests recording at the same time: each returns only once the file on
// disk covers its value; one write covers the next kMarkAhead values, and a
// clean stop writes the highest value recorded.
TEST(HighWaterTest, EveryRecordIsOnDiskWhenItReturns) {
    char pattern[] = "/tmp/qdts-marks-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/" + kHighWaterFileName;
    HighWater marks;
    std::string error;
    // The block the values come from, as a server tracks it: one mark however
    // the requests interleave.
    ServerConfig settings = DefaultConfig();
    ASSERT_TRUE(ApplyConfigText("serials = 1000-9999\n", &settings, &error)) << error;
    std::unique_ptr<Store> store = Store::Open(dir + "/qdts.sqlite", &error);
    ASSERT_TRUE(store && store->Migrate(&error) && store->SyncRanges(settings, &error)) << error;
    ASSERT_TRUE(marks.Load(path, &error) && marks.Track(store->db(), &error)) << error;
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<int> uncovered{0};
    std::atomic<uint64_t> next{1000};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const uint64_t value = next.fetch_add(1);
                Recorded recorded;
                std::string recordError;
                if (!marks.Record(true, value, &recorded, &recordError) ||
                    HighestOnDisk(path, true) < value) {
                    ++uncovered;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, uncovered.load());
    const uint64_t last = 1000u + kThreads * kEach - 1;
    EXPECT_LE(last, HighestOnDisk(path, true));
    EXPECT_GT(last + kMarkAhead, HighestOnDisk(path, true));
    // Each write was raised by a value at least kMarkAhead past the one before.
    std::vector<BlockMark> read;
    uint64_t writes = 0;
    size_t slotSize = 0;
    ASSERT_TRUE(ParseMarksFile(ReadFile(path), &read, &writes, &slotSize, &error)) << error;
    EXPECT_GE(static_cast<uint64_t>(kThreads * kEach) / kMarkAhead, writes);

    ASSERT_TRUE(marks.WriteExact(&error)) << error;
    EXPECT_EQ(last, HighestOnDisk(path, true));
    // A new start reads them back.
    HighWater again;
    ASSERT_TRUE(again.Load(path, &error)) << error;
    ASSERT_EQ(1u, again.marks().size());
    EXPECT_EQ(1000u, again.marks()[0].first);
    EXPECT_EQ(last, again.marks()[0].highest);
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

// A write torn in the middle leaves the other copy, which covers every value
// handed out before it; a file written by hand is read as it is.
TEST(HighWaterTest, ATornWriteLeavesTheOlderCopy) {
    char pattern[] = "/tmp/qdts-marks-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/" + kHighWaterFileName;
    std::string error;
    for (uint64_t value : {100, 101, 102}) {
        HighWater marks;
        Recorded recorded;
        ASSERT_TRUE(marks.Load(path, &error) && marks.Record(true, value, &recorded, &error))
            << error;
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(2u * 4096, content.size());
    }
    // 102 went to the second slot: tear it.
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + 20);
        file << "XXXX";
    }
    HighWater torn;
    ASSERT_TRUE(torn.Load(path, &error)) << error;
    ASSERT_EQ(1u, torn.marks().size());
    EXPECT_EQ(101u, torn.marks()[0].highest);
    // Both torn: refused, never read as no marks.
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file << "XXXX";
    }
    EXPECT_FALSE(torn.Load(path, &error));
    EXPECT_NE(std::string::npos, error.find("neither copy")) << error;
    {
        std::ofstream file(path, std::ios::trunc);
        file << "serial 100 199 150\n";
    }
    ASSERT_TRUE(torn.Load(path, &error)) << error;
    ASSERT_EQ(1u, torn.marks().size());
    EXPECT_EQ(150u, torn.marks()[0].highest);
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
}

TEST(HighWaterTest, AMalformedFileIsRefusedByLine) {
    const char* bad[] = {
        "serial 100 199",        "serial 100 199 170 9", "seriall 100 199 170", "serial 100 199 99",
        "mac 0x100 0x1FF 0x150", "serial -1 199 170",    "serial 100 199 1e3",
    };
    for (const char* line : bad) {
        std::vector<BlockMark> marks;
        std::string error;
        EXPECT_FALSE(ParseMarks(std::string("# ok\nmac 1 2 2\n") + line + "\n", &marks, &error))
            << line;
        EXPECT_EQ(0u, error.rfind("line 3 ", 0)) << error;
    }
    std::vector<BlockMark> marks = {{true, 100, 199, 170}, {false, 256, 511, 336}};
    std::vector<BlockMark> back;
    std::string error;
    ASSERT_TRUE(ParseMarks(FormatMarks(marks), &back, &error)) << error;
    ASSERT_EQ(2u, back.size());
    EXPECT_EQ(336u, back[1].highest);
    EXPECT_FALSE(back[1].serial);
}

// The panel on the overview page and /api/blocks, from the database: the
// blocks of the server's own line only (another line shares the database).
TEST(ValuesLeftDashboard, PanelAndApiShowTheBlocksAndTheWarning) {
    TestDatabase database;
    QDTS_CREATE_OR_SKIP(database, Backend::kSqlite);
    std::string error;
    ServerConfig other = DefaultConfig();
    ASSERT_TRUE(
        ApplyConfigText("line = line-B\nserials = 500-599\nmacs = 100-1FF\n", &other, &error))
        << error;
    std::unique_ptr<Store> otherStore = Store::Open(database.target(), &error);
    ASSERT_TRUE(otherStore && otherStore->Migrate(&error) && otherStore->SyncRanges(other, &error))
        << error;
    ServerConfig settings = DefaultConfig();
    ASSERT_TRUE(
        ApplyConfigText("line = line-A\nserials = 100-109\nmacs = 200-2FF\n", &settings, &error))
        << error;
    std::unique_ptr<Store> store = Store::Open(database.target(), &error);
    ASSERT_TRUE(store && store->Migrate(&error) && store->SyncRanges(settings, &error)) << error;
    const StationInfo station{"10.0.0.9", "QDTestK5", "0.65", 5890};
    uint64_t serial = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AllocateStatus::kOk, store->AllocateSerial(station, 1, &serial, &error));
    }
    Dashboard dashboard(database.target(), [](const std::string&) {});
    dashboard.SetValuesLeftWarning(8);
    dashboard.SetLine(settings.line);
    ASSERT_TRUE(dashboard.Listen("127.0.0.1", 0, &error)) << error;
    dashboard.Start();
    httplib::Client client("127.0.0.1", dashboard.port());
    httplib::Result api = client.Get("/api/blocks");
    ASSERT_TRUE(api);
    EXPECT_EQ(200, api->status);
    const nlohmann::json json = nlohmann::json::parse(api->body);
    EXPECT_EQ(8, json["warning_below"]);
    EXPECT_EQ("line-A", json["line"]);
    EXPECT_EQ(7, json["serial"]["left"]);
    EXPECT_TRUE(json["serial"]["low"]);
    ASSERT_EQ(1u, json["serial"]["blocks"].size());
    EXPECT_EQ(103u, json["serial"]["blocks"][0]["next"]);
    EXPECT_EQ(256, json["mac"]["left"]);
    ASSERT_EQ(1u, json["mac"]["blocks"].size());
    EXPECT_EQ("0000000002FF", json["mac"]["blocks"][0]["last_hex"]);
    httplib::Result page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(std::string::npos, page->body.find("id=\"values-left\"")) << page->body;
    EXPECT_NE(std::string::npos, page->body.find("Only 7 serial numbers left (warning below 8)"));
    EXPECT_NE(std::string::npos, page->body.find("Line: <b>line-A</b>")) << page->body;
    EXPECT_EQ(std::string::npos, page->body.find("500-599")) << page->body;
    dashboard.Stop();
}

}  // namespace
}  // namespace qdts
