// Test server figures: allocations per second and the latency of a serial
// allocation and of a results upload (median, p99) with 1, 8 and 32 stations
// requesting at once, on SQLite and on PostgreSQL (when QDTS_TEST_PGHOST and
// QDTS_TEST_PGUSER name a server, as qdts/test_postgres.sh prints). Each
// station connects, sends its hello, then repeats serial, mac and a 30-row
// "test" upload for a fixed time; the first quarter second is not counted
// (connections opening, statements being prepared). The last row runs two
// servers of one line on one PostgreSQL database, 16 stations on each. Goals:
// p99 of a serial under 5 ms with 32 stations on SQLite, under 10 ms on
// PostgreSQL. Every allocation records its high-water mark, as in qdts-server.
//   qdts_server_bench [SECONDS_PER_CASE]
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmarks/qdts_line_client.h"
#include "qdts/high_water.h"
#include "qdts/server.h"
#include "qdts/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHello = "ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4\r\n";

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string ResultsLine() {
    std::string line = "test 0x000000001ad29b92 {";
    for (int i = 0; i < 30; ++i) {
        if (i > 0) line += ";";
        line += "Test number " + std::to_string(i) + " : Passed : a detail of some length here";
    }
    return line + "}\r\n";
}

struct Figures {
    double allocationsPerSecond = 0;
    std::vector<double> serialMs;
    std::vector<double> uploadMs;
    int failures = 0;
};

// One server of the line (the store that set it up stays open with it, as in
// qdts-server).
struct LineServer {
    std::unique_ptr<qdts::Store> store;
    std::unique_ptr<qdts::HighWater> marks;
    std::unique_ptr<qdts::StorePool> pool;
    std::unique_ptr<qdts::Server> server;
};

// servers: servers of one line on the one database; the stations are spread over them.
// marksDir: where each server keeps its high-water marks (a file per server).
Figures RunCase(const std::string& target, const std::string& marksDir, int servers, int stations,
                double seconds) {
    Figures figures;
    std::string error;
    qdts::ServerConfig config = qdts::DefaultConfig();
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    std::vector<LineServer> lineServers(static_cast<size_t>(servers));
    for (size_t i = 0; i < lineServers.size(); ++i) {
        LineServer& s = lineServers[i];
        s.store = qdts::Store::Open(target, &error);
        if (!s.store || !s.store->Migrate(&error) || !s.store->SyncRanges(config, &error)) {
            std::fprintf(stderr, "database: %s\n", error.c_str());
            figures.failures = 1;
            return figures;
        }
        s.marks.reset(new qdts::HighWater);
        const std::string marksPath =
            marksDir + "/" + std::to_string(i) + "-" + qdts::kHighWaterFileName;
        if (!s.marks->Load(marksPath, &error) || !s.marks->Track(s.store->db(), &error)) {
            std::fprintf(stderr, "high-water marks: %s\n", error.c_str());
            figures.failures = 1;
            return figures;
        }
        s.pool.reset(new qdts::StorePool(target));
        s.pool->SetHighWater(s.marks.get());
        s.server.reset(new qdts::Server(config, s.pool.get(), nullptr));
        if (!s.server->Listen(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            figures.failures = 1;
            return figures;
        }
        s.server->Start();
    }
    const std::string upload = ResultsLine();
    std::mutex mutex;
    std::atomic<long> allocations{0};
    // The first quarter second (connections made, statements prepared, caches
    // filled) is not counted: the figures are those of a line that is running.
    const Clock::time_point measureFrom = Clock::now() + std::chrono::milliseconds(250);
    const Clock::time_point end =
        measureFrom + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s) {
        const uint16_t port = lineServers[static_cast<size_t>(s % servers)].server->port();
        threads.emplace_back([&, port] {
            std::vector<double> serialMs;
            std::vector<double> uploadMs;
            int failures = 0;
            const int fd = ConnectLoopback(port);
            if (fd < 0 || Exchange(fd, kHello) != "200\r\n") failures = 1;
            while (failures == 0 && Clock::now() < end) {
                Clock::time_point start = Clock::now();
                const bool counted = start >= measureFrom;
                if (Exchange(fd, "serial\r\n").rfind("200 0x", 0) != 0) ++failures;
                if (counted) {
                    serialMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                if (Exchange(fd, "mac\r\n").rfind("200 0x", 0) != 0) ++failures;
                if (counted) allocations += 2;
                start = Clock::now();
                if (Exchange(fd, upload) != "200\r\n") ++failures;
                if (counted) {
                    uploadMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
            }
            if (fd >= 0) close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            figures.serialMs.insert(figures.serialMs.end(), serialMs.begin(), serialMs.end());
            figures.uploadMs.insert(figures.uploadMs.end(), uploadMs.begin(), uploadMs.end());
            figures.failures += failures;
        });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - measureFrom).count();
    for (LineServer& s : lineServers) s.server->Stop();
    figures.allocationsPerSecond = static_cast<double>(allocations.load()) / elapsed;
    return figures;
}

bool PgAdmin(const std::string& base, const std::string& query, const std::string& sql) {
    PGconn* conn = PQconnectdb((base + "postgres" + query).c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* result = PQexec(conn, sql.c_str());
        ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "%s", PQerrorMessage(conn));
        PQclear(result);
    } else {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
    }
    PQfinish(conn);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // {servers, stations}: the last row runs two servers on one database.
    const std::pair<int, int> counts[] = {{1, 1}, {1, 8}, {1, 32}, {2, 32}};
    const char* pgHost = std::getenv("QDTS_TEST_PGHOST");
    const char* pgUser = std::getenv("QDTS_TEST_PGUSER");
    std::printf("%-10s %8s %8s %14s %10s %10s %10s %10s %8s\n", "database", "servers", "stations",
                "allocations/s", "serial p50", "serial p99", "upload p50", "upload p99",
                "failures");
    for (int backend = 0; backend < 2; ++backend) {
        for (const auto& count : counts) {
            const int servers = count.first;
            const int stations = count.second;
            // One SQLite file has one server.
            if (backend == 0 && servers > 1) continue;
            std::string target;
            std::string dir;
            std::string name;
            std::string base;
            std::string query;
            char pattern[] = "/tmp/qdts-bench-XXXXXX";
            dir = mkdtemp(pattern);
            if (backend == 0) {
                target = dir + "/qdts.sqlite";
            } else {
                if (pgHost == nullptr || pgUser == nullptr) {
                    rmdir(dir.c_str());
                    std::printf(
                        "%-10s skipped: QDTS_TEST_PGHOST/QDTS_TEST_PGUSER not set "
                        "(qdts/test_postgres.sh start DIR)\n",
                        "PostgreSQL");
                    break;
                }
                name = "qdts_bench_" + std::to_string(getpid()) + "_" + std::to_string(servers) +
                       "_" + std::to_string(stations);
                base = std::string("postgresql://") + pgUser + "@/";
                query = std::string("?host=") + pgHost;
                if (!PgAdmin(base, query, "CREATE DATABASE " + name)) return 1;
                target = base + name + query;
            }
            const Figures f = RunCase(target, dir, servers, stations, seconds);
            std::printf("%-10s %8d %8d %14.0f %8.2fms %8.2fms %8.2fms %8.2fms %8d\n",
                        backend == 0 ? "SQLite" : "PostgreSQL", servers, stations,
                        f.allocationsPerSecond, Percentile(f.serialMs, 0.5),
                        Percentile(f.serialMs, 0.99), Percentile(f.uploadMs, 0.5),
                        Percentile(f.uploadMs, 0.99), f.failures);
            std::fflush(stdout);
            if (!dir.empty()) {
                const std::string command = "rm -rf '" + dir + "'";
                if (std::system(command.c_str()) != 0) return 1;
            }
            if (!name.empty()) PgAdmin(base, query, "DROP DATABASE " + name + " WITH (FORCE)");
        }
    }
    return 0;
}
