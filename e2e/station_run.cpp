/*
 * Launches a station program as a child process with the bench's environment, gathers everything
 * it prints until its output ends or a deadline passes, and parses the last report in that text
 * into rows. RunStation picks the executable through ProgramPath and calls ParseReport only after
 * the child has been reaped. The path and directory helpers build names under the build and source
 * trees fixed at compile time, and CommandOutput captures a shell command's standard output for
 * the tests' server queries.
 */
#include "e2e/station_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

// The report's fixed layout: name in columns 1 to 28, status in 29 to 40, detail from 41 to the
// end of the line.
constexpr size_t kNameWidth = 28;
constexpr size_t kStatusColumn = 29;
constexpr size_t kStatusWidth = 12;
constexpr size_t kDetailColumn = 41;

// Only trailing spaces are removed; a field that is all spaces becomes "".
std::string TrimRight(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The monotonic clock keeps the deadline unaffected by changes to the system time.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

const ReportRow* StationRun::Row(const std::string& name) const {
    for (const ReportRow& row : rows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

std::string ProgramPath(const std::string& program) {
    const char* other = std::getenv("QDTEST_STATION_DIR");
    // An unset or empty variable falls back to the build tree; otherwise the ".exe" is used when
    // that file exists, else the bare name in that directory.
    if (other != nullptr && *other != '\0') {
        const std::string windows = std::string(other) + "/" + program + ".exe";
        return access(windows.c_str(), F_OK) == 0 ? windows : std::string(other) + "/" + program;
    }
    return std::string(QDTEST_BUILD_DIR) + "/" + program;
}

std::string ScenarioPath(const std::string& name) {
    return std::string(QDTEST_SOURCE_DIR) + "/sim/scenarios/" + name + ".scn";
}

std::string FreshDirectory(const std::string& name) {
    std::string base = std::string(QDTEST_BUILD_DIR) + "/e2e-runs";
    mkdir(base.c_str(), 0755);
    std::string safe = name;
    for (char& c : safe) {
        // Turning '/' and ' ' into '_' keeps the name a single path component.
        if (c == '/' || c == ' ') c = '_';
    }
    std::string dir = base + "/" + safe;
    std::string command = "rm -rf '" + dir + "'";
    // When the removal command reports failure, the path is returned without being created again.
    if (std::system(command.c_str()) != 0) return dir;
    mkdir(dir.c_str(), 0755);
    return dir;
}

void ParseReport(const std::string& console, StationRun* run) {
    run->rows.clear();
    run->overall.clear();
    const std::string overallMark = "Overall Result:           ";
    // rfind makes the last report win when the console holds several.
    size_t at = console.rfind(overallMark);
    if (at == std::string::npos) return;
    // Without a CRLF after the overall line, the rest of the text becomes the overall result and
    // the search for a heading finds nothing, so no rows are read.
    size_t lineEnd = console.find("\r\n", at);
    run->overall = console.substr(at + overallMark.size(), lineEnd - at - overallMark.size());
    size_t heading = console.find("-TEST-", lineEnd);
    if (heading == std::string::npos) return;
    size_t pos = console.find("\r\n", heading);
    while (pos != std::string::npos) {
        pos += 2;
        size_t end = console.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::string line = console.substr(pos, end - pos);
        // The table ends at the first line shorter than the detail column or not starting with a
        // space.
        if (line.size() < kDetailColumn || line[0] != ' ') break;
        ReportRow row;
        row.name = TrimRight(line.substr(1, kNameWidth));
        row.status = TrimRight(line.substr(kStatusColumn, kStatusWidth));
        row.detail = line.substr(kDetailColumn);
        run->rows.push_back(row);
        pos = end;
    }
}

StationRun RunStation(const std::string& program, const sim::Bench& bench,
                      const std::string& workDir, int timeoutSeconds) {
    StationRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        // Exit code 126 means workDir could not be entered, 127 that neither exec call started the
        // program.
        if (chdir(workDir.c_str()) != 0) _exit(126);
        for (const auto& entry : bench.StationEnvironment()) {
            setenv(entry.first.c_str(), entry.second.c_str(), 1);
        }
        // Standard input at end-of-file means a prompt never blocks; stdout and stderr share the
        // pipe, so console keeps them in the order written.
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        std::string path = ProgramPath(program);
        const char* launcher = std::getenv("QDTEST_STATION_LAUNCHER");
        if (launcher != nullptr && *launcher != '\0') {
            execl(launcher, launcher, path.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    // Closing the parent's write end lets read return 0 once every holder of the child's end has
    // closed it.
    close(out[1]);
    const int64_t deadline = NowMs() + static_cast<int64_t>(timeoutSeconds) * 1000;
    char buf[65536];
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        struct pollfd p = {out[0], POLLIN, 0};
        // Waiting at most one second per poll makes the loop recheck the deadline regularly.
        int ready = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        // End of file or a read error counts as finishing; reaching the deadline leaves finished
        // false and the child is killed.
        if (n <= 0) {
            run.finished = true;
            break;
        }
        run.console.append(buf, static_cast<size_t>(n));
        run.arrivals.emplace_back(NowMs(), run.console.size());
    }
    close(out[0]);
    if (!run.finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    ParseReport(run.console, &run);
    return run;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace e2e
