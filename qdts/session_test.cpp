// The protocol as the server answers it, line by line, on SQLite and on
// PostgreSQL, with what each request leaves in the storage.
#include "qdts/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "qdts/queries.h"
#include "qdts/report.h"
#include "qdts/test_backends.h"

namespace qdts {
namespace {

// The admitted hello of the default settings with its CR LF, as a station sends it.
constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n";

// Each test runs on a fresh store of the fixture's backend; Send goes to the same pool and config
// that the store was opened with.
class SessionTest : public BackendTest {
  protected:
    Outcome Send(Session* session, const std::string& line) {
        return HandleRequest(session, line, config, pool.get());
    }
    // An admitted session from a fixed peer address; a hello that is not answered 200 fails the
    // calling test through EXPECT.
    Session Admitted() {
        Session session;
        session.station.address = "10.1.2.3";
        EXPECT_EQ("200\r\n", Send(&session, kHello).reply);
        return session;
    }
    UnitHistory Unit(uint64_t serial) {
        UnitHistory unit;
        std::string error;
        EXPECT_TRUE(QueryUnit(store->db(), serial, &unit, &error)) << error;
        return unit;
    }
};

// One request, the exact reply expected, and whether the connection must close after it.
struct Exchange {
    std::string request;
    const char* reply;
    bool close;
};

TEST_P(SessionTest, ProtocolTable) {
    // Before the hello: three 401s, then 400 for a malformed line starting "ID ". After it,
    // serials 450010002 (0x1AD29B92) and 450010003, the latter from a bare LF line end, then one
    // MAC, three uploads naming 450010003, six lines that do not parse, and a refused hello that
    // closes.
    const Exchange exchanges[] = {
        {"serial\r\n", "401\r\n", false},
        {"qtest 0x000000001ad29b92 {}\r\n", "401\r\n", false},
        {"bogus\r\n", "401\r\n", false},
        {"ID QDTestK5 0.65 QDTJ:1702 PW:5C3E91F4\r\n", "400\r\n", false},
        {kHello, "200\r\n", false},
        {"serial\r\n", "200 0x1AD29B92\r\n", false},
        {"serial\n", "200 0x1AD29B93\r\n", false},
        {"mac\r\n", "200 0x5A1D40002001\r\n", false},
        {"qtest 0x000000001ad29b93 {Open Dravlek : Passed : USB}\r\n", "200\r\n", false},
        {"test 0x000000001ad29b93 {}\r\n", "200\r\n", false},
        {"cal 0x000000001ad29b93 {HS 10.0V PSlope:0.000315123;Meter Name: HP}\r\n", "200\r\n",
         false},
        {"qtest 0x1ad29b9x {}\r\n", "400\r\n", false},
        {"qtest 0x1ad29b93 {\r\n", "400\r\n", false},
        {"reset\r\n", "400\r\n", false},
        {"\r\n", "400\r\n", false},
        {std::string("ser\0al\r\n", 8), "400\r\n", false},
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:00000000\r\n", "403\r\n", true},
    };
    Session session;
    session.station.address = "10.1.2.3";
    for (const Exchange& e : exchanges) {
        const Outcome outcome = Send(&session, e.request);
        EXPECT_EQ(e.reply, outcome.reply) << "request \"" << e.request << "\"";
        EXPECT_EQ(e.close, outcome.close) << "request \"" << e.request << "\"";
        // Every exchange, refusals and bad requests included, leaves a log line.
        EXPECT_FALSE(outcome.log.empty()) << e.request;
    }
    // Only the second serial was named by the uploads, so it alone is reported; the MAC was
    // allocated while it was the session's serial, so it is tied to it.
    const UnitHistory unit = Unit(450010003);
    ASSERT_TRUE(unit.allocation);
    EXPECT_EQ(kSerialReported, unit.allocation->state);
    EXPECT_EQ("10.1.2.3", unit.allocation->station.address);
    EXPECT_EQ("QDTestK5", unit.allocation->station.program);
    ASSERT_EQ(1u, unit.macs.size());
    EXPECT_EQ(0x5A1D40002001ULL, unit.macs[0].mac);
    ASSERT_EQ(3u, unit.runs.size());
    EXPECT_EQ("qtest", unit.runs[0].verb);
    EXPECT_EQ("qtest 0x000000001ad29b93 {Open Dravlek : Passed : USB}", unit.runs[0].line);
    ASSERT_EQ(1u, unit.runs[0].rows.size());
    EXPECT_EQ("Open Dravlek", unit.runs[0].rows[0].name);
    EXPECT_EQ("Passed", unit.runs[0].rows[0].result);
    EXPECT_EQ("USB", unit.runs[0].rows[0].detail);
    EXPECT_EQ("test", unit.runs[1].verb);
    EXPECT_TRUE(unit.runs[1].rows.empty());
    ASSERT_EQ(2u, unit.runs[2].items.size());
    // The cal body splits at ";" into two items, and each item splits at its ":" into label and
    // value; "0.000315123" is a number, "HP" is text.
    EXPECT_EQ("HS 10.0V PSlope", unit.runs[2].items[0].label);
    EXPECT_DOUBLE_EQ(0.000315123, unit.runs[2].items[0].number);
    EXPECT_EQ("HP", unit.runs[2].items[1].value);
}

TEST_P(SessionTest, UnknownStationsAreRefusedAndClosed) {
    // Each hello differs from the admitted one in exactly one field: program, version, jig code,
    // then password word.
    const char* hellos[] = {
        "ID QDTestK6 0.65 QDTJ:00001702 PW:5C3E91F4",
        "ID QDTestK5 0.66 QDTJ:00001702 PW:5C3E91F4",
        "ID QDTestK5 0.65 QDTJ:00001703 PW:5C3E91F4",
        "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F5",
    };
    for (const char* hello : hellos) {
        Session session;
        const Outcome outcome = Send(&session, hello);
        EXPECT_EQ("403\r\n", outcome.reply) << hello;
        EXPECT_TRUE(outcome.close) << hello;
        EXPECT_FALSE(session.admitted);
        // The refused session never became admitted, so a later serial request gets 401 and no
        // value.
        EXPECT_EQ("401\r\n", Send(&session, "serial").reply);
    }
}

TEST_P(SessionTest, ConfiguredStationsAreAdmitted) {
    ServerConfig settings = DefaultConfig();
    std::string error;
    ASSERT_TRUE(ApplyConfigText("station = Line2 1.10 0000000A 01020304\n", &settings, &error));
    OpenStore(settings);
    Session session;
    EXPECT_EQ("200\r\n", Send(&session, "ID Line2 1.10 QDTJ:0000000A PW:01020304").reply);
    // A configured station list replaces the default station rather than adding to it, so the
    // default hello is now refused.
    EXPECT_EQ("403\r\n", Send(&session, kHello).reply);  // the default was replaced
}

TEST_P(SessionTest, BlocksAreUsedInOrderThenExhausted) {
    ServerConfig settings = DefaultConfig();
    std::string error;
    ASSERT_TRUE(
        ApplyConfigText("serials = 450010002-450010003\nserials = 450020000-450020000\n"
                        "macs = 5A1D40002001-5A1D40002001\n",
                        &settings, &error));
    OpenStore(settings);
    Session session = Admitted();
    EXPECT_EQ("200 0x1AD29B92\r\n", Send(&session, "serial").reply);
    EXPECT_EQ("200 0x1AD29B93\r\n", Send(&session, "serial").reply);
    // Once the first block is used up, allocation moves on to the second: 450020000 is 0x1AD2C2A0.
    EXPECT_EQ("200 0x1AD2C2A0\r\n", Send(&session, "serial").reply);  // 450020000
    EXPECT_EQ("503\r\n", Send(&session, "serial").reply);
    // Exhaustion persists: repeated requests keep getting 503, with no value given.
    EXPECT_EQ("503\r\n", Send(&session, "serial").reply);
    EXPECT_EQ("200 0x5A1D40002001\r\n", Send(&session, "mac").reply);
    EXPECT_EQ("503\r\n", Send(&session, "mac").reply);
    // A restart with a range moved back over used values does not reuse them.
    ASSERT_TRUE(ApplyConfigText("serials = 450010002-450010010\n", &settings, &error));
    OpenStore(settings);
    EXPECT_EQ("200 0x1AD29B94\r\n", Send(&session, "serial").reply);
}

// The second set of blocks reopens values already handed out; the next six must still be new,
// making nine distinct replies in all.
TEST_P(SessionTest, NothingIsHandedOutTwiceAcrossRestartsAndOverlappingBlocks) {
    Session first = Admitted();
    std::set<std::string> replies;
    for (int i = 0; i < 3; ++i) replies.insert(Send(&first, "serial").reply);
    // Restart: fresh stores on the same database, with an extra block that
    // overlaps the values already handed out.
    ServerConfig settings = DefaultConfig();
    std::string error;
    ASSERT_TRUE(ApplyConfigText("serials = 450010000-450010004\nserials = 450010002-460010000\n",
                                &settings, &error));
    OpenStore(settings);
    Session second = Admitted();
    for (int i = 0; i < 6; ++i) {
        const std::string reply = Send(&second, "serial").reply;
        EXPECT_TRUE(replies.insert(reply).second) << "handed out twice: " << reply;
    }
    EXPECT_EQ(9u, replies.size());
}

TEST_P(SessionTest, MacIsTiedToTheSerialOfItsConnection) {
    Session withSerial = Admitted();
    EXPECT_EQ("200 0x1AD29B92\r\n", Send(&withSerial, "serial").reply);
    EXPECT_EQ("200 0x5A1D40002001\r\n", Send(&withSerial, "mac").reply);
    // A unit that kept its serial: the MAC is tied by the connection's upload.
    Session withoutSerial = Admitted();
    EXPECT_EQ("200 0x5A1D40002002\r\n", Send(&withoutSerial, "mac").reply);
    // 0x1ad2a000 was never allocated; the upload names it and so ties the MAC allocated before any
    // serial on this connection.
    EXPECT_EQ("200\r\n", Send(&withoutSerial, "qtest 0x000000001ad2a000 {}").reply);

    UnitHistory unit = Unit(450010002);
    ASSERT_EQ(1u, unit.macs.size());
    EXPECT_EQ(0x5A1D40002001ULL, unit.macs[0].mac);
    unit = Unit(0x1ad2a000);
    // The unit named only by an upload has no allocation record, yet it holds the MAC that the
    // upload tied.
    EXPECT_FALSE(unit.allocation);
    ASSERT_EQ(1u, unit.macs.size());
    EXPECT_EQ(0x5A1D40002002ULL, unit.macs[0].mac);
}

TEST_P(SessionTest, AllocatedUntilReported) {
    Session session = Admitted();
    EXPECT_EQ("200 0x1AD29B92\r\n", Send(&session, "serial").reply);
    EXPECT_EQ("200 0x1AD29B93\r\n", Send(&session, "serial").reply);
    std::vector<SerialRecord> unreported;
    std::string error;
    ASSERT_TRUE(QueryUnreported(store->db(), &unreported, &error)) << error;
    ASSERT_EQ(2u, unreported.size());
    EXPECT_EQ(450010002u, unreported[0].serial);
    EXPECT_EQ(kSerialAllocated, unreported[0].state);
    // Any upload naming a serial (here a cal) marks it reported, leaving only the other serial
    // unreported.
    EXPECT_EQ("200\r\n", Send(&session, "cal 0x000000001ad29b92 {}").reply);
    ASSERT_TRUE(QueryUnreported(store->db(), &unreported, &error)) << error;
    ASSERT_EQ(1u, unreported.size());
    EXPECT_EQ(450010003u, unreported[0].serial);
}

TEST_P(SessionTest, UploadBytesAreKeptWholeAndTextColumnsStayValid) {
    Session session = Admitted();
    // 35 bytes including an invalid 0xFF byte and a NUL; the run keeps them byte for byte while
    // the parsed columns must be valid text.
    const std::string line = std::string("qtest 0x1 {N\xFF : Passed : a\0b;x : y}", 35);
    ASSERT_EQ("200\r\n", Send(&session, line + "\r\n").reply);
    const UnitHistory unit = Unit(1);
    ASSERT_EQ(1u, unit.runs.size());
    EXPECT_EQ(line, unit.runs[0].line);
    ASSERT_EQ(2u, unit.runs[0].rows.size());
    // The invalid byte, and likewise the NUL in the detail below, become U+FFFD (EF BF BD) in the
    // text columns.
    EXPECT_EQ("N\xEF\xBF\xBD", unit.runs[0].rows[0].name);
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b",
        unit.runs[0].rows[0].detail);
    EXPECT_EQ("y", unit.runs[0].rows[1].result);
}

TEST_P(SessionTest, RunsBetweenTwoTimes) {
    Session session = Admitted();
    const int64_t before = NowMs();
    ASSERT_EQ("200\r\n", Send(&session, "qtest 0x5 {a : Passed : }").reply);
    ASSERT_EQ("200\r\n", Send(&session, "cal 0x5 {b:1}").reply);
    // The +1 keeps runs stored in the current millisecond inside the first window, so a second
    // window starting there finds none.
    const int64_t after = NowMs() + 1;
    std::vector<RunRecord> runs;
    std::string error;
    ASSERT_TRUE(QueryRuns(store->db(), before, after, &runs, &error)) << error;
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(1u, runs[0].rows.size());
    EXPECT_EQ(1u, runs[1].items.size());
    ASSERT_TRUE(QueryRuns(store->db(), after, after + 1000, &runs, &error)) << error;
    EXPECT_TRUE(runs.empty());
}

// The jig code reads as the hello carries it (QDTJ:00001702), in the log and in
// the CSV export alike, as on the dashboard.
TEST_P(SessionTest, JigCodeReadsAsTheHelloCarriesIt) {
    Session admitted;
    admitted.station.address = "10.1.2.3";
    const Outcome hello = Send(&admitted, kHello);
    EXPECT_NE(std::string::npos, hello.log.find(" jig 00001702")) << hello.log;
    Session refused;
    const Outcome wrong = Send(&refused, "ID QDTestK5 0.65 QDTJ:00001702 PW:00000000\r\n");
    EXPECT_NE(std::string::npos, wrong.log.find(" jig 00001702")) << wrong.log;

    RunRecord run;
    run.serial = 450010003;
    run.verb = "qtest";
    run.station = admitted.station;
    run.rows.push_back(ResultRow{"Open Dravlek", "Passed", "USB"});
    const std::string csv = RunsCsv({run});
    EXPECT_NE(std::string::npos, csv.find(",QDTestK5,0.65,00001702,0,")) << csv;
}

TEST_P(SessionTest, StorageFailureIsAnErrorStatusNotAValue) {
    Session session = Admitted();
    // A pool on a path that cannot be opened; the session was admitted through the real pool, so
    // its requests reach storage and fail there.
    StorePool broken(GetParam() == Backend::kSqlite
                         ? "/nonexistent/dir/qdts.sqlite"
                         : "postgresql://nobody@/none?host=/nonexistent");
    for (const char* request : {"serial", "mac", "qtest 0x1 {}"}) {
        const Outcome outcome = HandleRequest(&session, request, config, &broken);
        // Serials, MACs and uploads alike get 500 with no value, and each log line names the
        // database.
        EXPECT_EQ("500\r\n", outcome.reply) << request;
        EXPECT_NE(std::string::npos, outcome.log.find("database")) << outcome.log;
    }
}

TEST_P(SessionTest, MigrationIsIdempotentAndRefusesANewerSchema) {
    std::string error;
    ASSERT_TRUE(store->Migrate(&error)) << error;
    std::vector<SqlRow> rows;
    ASSERT_TRUE(store->db()->Exec("SELECT COUNT(*) FROM schema_version", {}, &rows, &error));
    // One schema_version row per version applied, so after a second Migrate the count still equals
    // SchemaVersion().
    EXPECT_EQ(SchemaVersion(), CellInt(rows[0][0]));
    ASSERT_TRUE(store->db()->Exec("INSERT INTO schema_version (version) VALUES (?)",
                                  {SqlValue::Int(SchemaVersion() + 1)}, &error));
    // A database recording a schema newer than this program's is refused, with "newer" in the
    // error.
    EXPECT_FALSE(store->Migrate(&error));
    EXPECT_NE(std::string::npos, error.find("newer")) << error;
}

// Lines at the edges of what a database holds: each backend stores every one,
// and reads back the same rows and items.
TEST_P(SessionTest, BothBackendsStoreTheSameLines) {
    Session session = Admitted();
    // Text that does not compress (PostgreSQL compresses long values).
    auto noise = [](size_t length, unsigned seed) {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += static_cast<char>('!' + (seed >> 16) % 90);
        }
        return text;
    };
    std::string longName = noise(2800, 1);
    std::string longResult = noise(2800, 2);
    for (std::string* text : {&longName, &longResult}) {
        // No ";", "{", "}" or " : " that would split the row.
        std::replace_if(
            text->begin(), text->end(),
            [](char c) { return c == ';' || c == '{' || c == '}' || c == ':'; }, 'x');
    }
    const std::string longDetail(19000, 'd');
    const std::string invalid = "\xFF\xFE\xC3";
    struct Case {
        std::string line;
        size_t parts;    // rows or items read back
        bool hasNumber;  // the first calibration item's number
    };
    std::string manyRows;
    for (int i = 0; i < 250; ++i)
        manyRows += (i ? ";T" : "T") + std::to_string(i) + " : Passed : d";
    // Lines at the edges: values of thousands of bytes, invalid bytes, the largest signed 64-bit
    // serial, special and overflowing numbers, and 250 rows in one upload.
    const Case cases[] = {
        {"qtest 0x1 {" + longName + " : Passed : x}", 1, false},
        {"qtest 0x2 {" + longName + " : " + longResult + " : " + longDetail + "}", 1, false},
        {"test 0x3 {a : Failed : " + invalid + ";" + invalid + " : Passed : }", 2, false},
        {"qtest 0x7FFFFFFFFFFFFFFF {a : Passed : b}", 1, false},
        {"cal 0x4 {A:nan;B:-nan;C:inf;D:-inf;E:1e999}", 5, false},
        {"cal 0x5 {A:0.5;B:" + longName + "}", 2, true},
        {"qtest 0x6 {" + manyRows + "}", 250, false},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Send(&session, c.line + "\r\n");
        EXPECT_EQ("200\r\n", outcome.reply) << outcome.log;
    }
    std::string error;
    std::vector<RunRecord> runs;
    ASSERT_TRUE(QueryRuns(store->db(), 0, INT64_MAX, &runs, &error)) << error;
    ASSERT_EQ(std::size(cases), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunRecord& run = runs[i];
        EXPECT_EQ(cases[i].line, run.line);
        EXPECT_EQ(cases[i].parts, run.verb == "cal" ? run.items.size() : run.rows.size()) << i;
        if (run.verb == "cal") {
            EXPECT_EQ(cases[i].hasNumber, run.items[0].hasNumber) << i;
        }
    }
    EXPECT_EQ(longName, runs[1].rows[0].name);
    EXPECT_EQ(longDetail, runs[1].rows[0].detail);
    // Each of the three invalid bytes becomes one U+FFFD in the text column.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", runs[2].rows[0].detail);
    EXPECT_EQ("T249", runs[6].rows[249].name);  // in order past one statement's rows
}

// A line the database refuses for its content is answered 422 (it can never
// be stored), not 500 (a database failure worth a retry); nothing of it is kept.
TEST_P(SessionTest, LineTheDatabaseRefusesIsA4xxNotA500) {
    std::string error;
    Db* db = store->db();
    // A rule of the database that refuses one test name, as a data error.
    if (GetParam() == Backend::kPostgres) {
        ASSERT_TRUE(
            db->Exec("CREATE FUNCTION refuse_name() RETURNS trigger AS $$ BEGIN"
                     " IF NEW.test_name = 'refused' THEN RAISE EXCEPTION 'value too long'"
                     " USING ERRCODE = '22001'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
                     {}, &error))
            << error;
        ASSERT_TRUE(
            db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON run_rows FOR EACH ROW"
                     " EXECUTE FUNCTION refuse_name()",
                     {}, &error))
            << error;
    } else {
        // SQLite reports a value over its length limit as "too big".
        ASSERT_TRUE(
            db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON run_rows"
                     " WHEN NEW.test_name = 'refused' BEGIN"
                     " SELECT zeroblob(2000000000); END",
                     {}, &error))
            << error;
    }
    Session session = Admitted();
    const Outcome refused = Send(&session, "qtest 0x7 {refused : Passed : x}\r\n");
    // A refusal of the data gets 422 and "cannot be stored", since a retry would fail the same
    // way.
    EXPECT_EQ("422\r\n", refused.reply) << refused.log;
    EXPECT_NE(std::string::npos, refused.log.find("cannot be stored")) << refused.log;
    // The next upload for the same serial is stored, and the unit then holds only that run, so
    // nothing of the refused line was kept.
    EXPECT_EQ("200\r\n", Send(&session, "qtest 0x7 {kept : Passed : x}\r\n").reply);
    const UnitHistory unit = Unit(7);
    ASSERT_EQ(1u, unit.runs.size());
    EXPECT_EQ("kept", unit.runs[0].rows[0].name);
}

QDTS_ON_BOTH_BACKENDS(SessionTest);

}  // namespace
}  // namespace qdts
