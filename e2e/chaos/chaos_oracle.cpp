#include "e2e/chaos/chaos_oracle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/byte_order.h"
#include "e2e/unit_flash.h"
#include "sim/upgrade_image.h"

namespace chaos {

namespace {

// Where the K5's records live, and what makes each whole.
using e2e::kCalibrationLog;
using e2e::kCalibrationRecord;
using e2e::kCalibrationRecordBytes;
using e2e::kIdentityRecord;
using e2e::kLogSlotBytes;
using e2e::kManufacturingRecord;
using e2e::kManufacturingRecordBytes;
using e2e::kSerialMarker;
using e2e::kWebPagesBytes;
constexpr uint32_t kSerialBytes = 12;
constexpr uint32_t kMacRecord = kIdentityRecord + 20;
constexpr uint32_t kMacBytes = 8;
constexpr uint32_t kWebAreaBytes = kWebPagesBytes + 4;
// The K6's calibration image.
constexpr uint32_t kK6Image = 0x627000;
constexpr uint32_t kK6ImageBytes = 1668;
constexpr uint32_t kK6ImageMarker = 0x29C0851B;

bool InFlash(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length) {
    return flash.size() >= static_cast<size_t>(at) + length;
}

bool AllErased(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length) {
    return std::all_of(flash.begin() + at, flash.begin() + at + length,
                       [](uint8_t b) { return b == 0xFF; });
}

bool AnyErasedByte(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length) {
    return std::find(flash.begin() + at, flash.begin() + at + length, 0xFF) !=
           flash.begin() + at + length;
}

bool AnyErasedWord(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length) {
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        if (qdt::GetU32LE(&flash[at + i]) == 0xFFFFFFFFu) return true;
    }
    return false;
}

RecordState Classify(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length, bool whole) {
    if (!InFlash(flash, at, length)) return RecordState::kTorn;
    if (AllErased(flash, at, length)) return RecordState::kBlank;
    return whole ? RecordState::kWhole : RecordState::kTorn;
}

bool TextRecordWhole(const std::vector<uint8_t>& flash, uint32_t at, uint32_t length,
                     const char* heading) {
    return InFlash(flash, at, length) &&
           std::memcmp(&flash[at], heading, std::strlen(heading)) == 0 &&
           !AnyErasedByte(flash, at, length);
}

// The identity page holds two records written one after the other: the serial
// (marker, zero word, serial) and, later in the run, the MAC. A unit whose MAC
// request failed keeps a whole serial and a blank MAC.
bool SerialWhole(const std::vector<uint8_t>& flash) {
    if (!InFlash(flash, kIdentityRecord, kSerialBytes)) return false;
    const uint8_t* id = &flash[kIdentityRecord];
    const uint32_t serial = qdt::GetU32LE(id + 8);
    return qdt::GetU32LE(id) == kSerialMarker && qdt::GetU32LE(id + 4) == 0 &&
           serial >= 450010001u && serial <= 460010000u;
}

bool MacWhole(const std::vector<uint8_t>& flash) {
    if (!InFlash(flash, kMacRecord, kMacBytes)) return false;
    const uint8_t* mac = &flash[kMacRecord];
    return mac[0] == 0 && mac[1] == 0 && mac[2] == 0x5A && mac[3] == 0x1D && mac[4] != 0xFF &&
           mac[5] != 0xFF && mac[6] != 0xFF && mac[7] != 0xFF;
}

bool WebAreaWhole(const std::vector<uint8_t>& flash) {
    static const std::vector<uint8_t> expected = [] {
        std::vector<uint8_t> bytes = sim::MakeWebPagesFile(kWebPagesBytes, 7);
        bytes.resize(kWebAreaBytes, 0);
        return bytes;
    }();
    return InFlash(flash, 0, kWebAreaBytes) &&
           std::equal(expected.begin(), expected.end(), flash.begin());
}

bool IsValueFault(const std::string& kind) {
    return kind == "meter.overload_read_at" || kind == "meter.nan_read_at" ||
           kind == "meter.junk_read_at" || kind == "nan_volts";
}

// A detail that carries a value no reading can have: not a number, infinite,
// or an overload's 9.9E+37.
bool ShowsNoReading(const std::string& detail) {
    // Words, not parts of them ("Manufacturing Info" is no infinity).
    std::string word;
    for (size_t i = 0; i <= detail.size(); ++i) {
        const unsigned char c = i < detail.size() ? static_cast<unsigned char>(detail[i]) : ' ';
        if (std::isalpha(c)) {
            word += static_cast<char>(std::tolower(c));
            continue;
        }
        if (word == "nan" || word == "inf" || word == "infinity") return true;
        word.clear();
    }
    for (size_t i = 0; i < detail.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(detail[i]))) continue;
        char* end = nullptr;
        const double value = std::strtod(detail.c_str() + i, &end);
        if (std::fabs(value) >= 1e30) return true;
        i = static_cast<size_t>(end - detail.c_str());
    }
    return false;
}

// Every constant of the record is a number a calibration can give.
bool ConstantsAreNumbers(const std::vector<uint8_t>& flash) {
    for (uint32_t i = 0; i < kCalibrationRecordBytes; i += 4) {
        const float value = qdt::GetF32BE(&flash[kCalibrationRecord + i]);
        if (!std::isfinite(value) || std::fabs(value) >= 1e30f) return false;
    }
    return true;
}

// Faults after which the run cannot pass: the unit stops answering, or stops
// answering over Ethernet (the fault fires on a request over Ethernet, which
// is lost, and every later test then uses that connection).
bool StopsTheUnit(const std::string& kind) {
    return kind == "power_cut_erase_at" || kind == "power_cut_program_at" ||
           kind == "unit_gone_from" || kind == "ethernet_gone_at";
}

// The bench's record that an answer of the meter which came late left after
// a later "READ?": what the station took as that read's answer was the stale
// one, unless it caught up with the meter first.
constexpr const char* kStaleMeterAnswer = "meter.late_answer_after_next_read";

void Add(std::vector<Violation>* out, Invariant invariant, const std::string& message) {
    out->push_back({invariant, message});
}

// What the first row that did not pass says.
std::string FirstFailure(const e2e::StationRun& run) {
    for (const e2e::ReportRow& row : run.rows) {
        if (row.status != "Passed") return row.name + ": " + row.status + ": " + row.detail;
    }
    return "";
}

// The upload rows of the report and the verbs that carry them.
struct UploadRow {
    const char* row;
    const char* verbs[2];
};
const UploadRow kUploadRows[] = {
    {"Report Test Results", {"test", "qtest"}},
    {"Report Calibraion", {"cal", "cal"}},
};

// A K6 run that finds the image the cut left torn writes it whole with zeros in
// the kept bytes and fails once, saying so: the unit is good after it.
bool KnownOneTimeNotice(const e2e::StationRun& run) {
    for (const e2e::ReportRow& row : run.rows) {
        if (row.detail.find("image incomplete; written as 0") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

const char* InvariantName(Invariant invariant) {
    switch (invariant) {
        case Invariant::kEnds:
            return "ends within its bound";
        case Invariant::kNoCrash:
            return "exits by itself";
        case Invariant::kNoFaultedPass:
            return "no pass on a faulted value";
        case Invariant::kWholeRecords:
            return "records accepted are whole";
        case Invariant::kUnique:
            return "no serial or MAC twice";
        case Invariant::kStored:
            return "acknowledged uploads stored";
        case Invariant::kRecovers:
        default:
            return "unit good after a clean run";
    }
}

const char* RecordStateName(RecordState state) {
    switch (state) {
        case RecordState::kBlank:
            return "blank";
        case RecordState::kWhole:
            return "whole";
        case RecordState::kTorn:
        default:
            return "torn";
    }
}

FlashRecords ReadRecords(const std::vector<uint8_t>& flash, bool k6) {
    FlashRecords records;
    if (k6) {
        const bool whole = InFlash(flash, kK6Image, kK6ImageBytes) &&
                           qdt::GetU32LE(&flash[kK6Image]) == kK6ImageMarker &&
                           !AnyErasedWord(flash, kK6Image, kK6ImageBytes);
        records["k6 image"] = Classify(flash, kK6Image, kK6ImageBytes, whole);
        return records;
    }
    records["serial"] = Classify(flash, kIdentityRecord, kSerialBytes, SerialWhole(flash));
    records["MAC"] = Classify(flash, kMacRecord, kMacBytes, MacWhole(flash));
    records["constants"] =
        Classify(flash, kCalibrationRecord, kCalibrationRecordBytes,
                 InFlash(flash, kCalibrationRecord, kCalibrationRecordBytes) &&
                     !AnyErasedWord(flash, kCalibrationRecord, kCalibrationRecordBytes) &&
                     ConstantsAreNumbers(flash));
    records["manufacturing"] =
        Classify(flash, kManufacturingRecord, kManufacturingRecordBytes,
                 TextRecordWhole(flash, kManufacturingRecord, kManufacturingRecordBytes,
                                 "K5 Manufacturing Info:\r\n"));
    records["calibration log"] = Classify(
        flash, kCalibrationLog, kLogSlotBytes,
        TextRecordWhole(flash, kCalibrationLog, kLogSlotBytes, "K5 Calibration Info:\r\n"));
    records["web area"] = Classify(flash, 0, kWebAreaBytes, WebAreaWhole(flash));
    return records;
}

std::vector<uint8_t> ReadFlashFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::string TestRunningAt(const e2e::StationRun& run, int64_t ms) {
    size_t printed = 0;
    for (const auto& arrival : run.arrivals) {
        if (arrival.first > ms) break;
        printed = arrival.second;
    }
    e2e::StationRun upToThen;
    e2e::ParseReport(run.console.substr(0, printed), &upToThen);
    for (const e2e::ReportRow& row : upToThen.rows) {
        if (row.status == "Running") return row.name;
    }
    return "";
}

std::vector<FiredFault> ReadFaultLog(const std::string& path, const e2e::StationRun& run) {
    std::vector<FiredFault> fired;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        FiredFault fault;
        if (!(fields >> fault.ms >> fault.kind)) continue;
        fault.test = TestRunningAt(run, fault.ms);
        fired.push_back(fault);
    }
    return fired;
}

std::vector<Violation> CheckRun(const RunOutcome& outcome, OracleState* state) {
    std::vector<Violation> out;
    const RunPlan& plan = *outcome.plan;
    const e2e::StationRun& run = *outcome.run;
    auto checked = [state](Invariant i) { ++state->checked[static_cast<int>(i)]; };
    const bool passed = run.overall == "** Passed **";

    checked(Invariant::kEnds);
    if (!run.finished) {
        Add(&out, Invariant::kEnds,
            "station did not end within " + std::to_string(outcome.boundSeconds) + " s");
    }
    checked(Invariant::kNoCrash);
    if (run.finished && (run.signal != 0 || run.exitCode != 0)) {
        Add(&out, Invariant::kNoCrash,
            run.signal != 0 ? "station killed by signal " + std::to_string(run.signal)
                            : "station exited with code " + std::to_string(run.exitCode));
    }
    if (run.finished && run.overall.empty()) {
        Add(&out, Invariant::kNoCrash, "station printed no final report");
    }

    // A fault that touched a value, and the test that judged it passed.
    checked(Invariant::kNoFaultedPass);
    for (const FiredFault& fault : outcome.fired) {
        // A test may discard a faulted reading and measure again (the station's
        // attempts); it passed on the faulted value when what it reports is no
        // reading at all.
        if (IsValueFault(fault.kind) && !fault.test.empty()) {
            const e2e::ReportRow* row = run.Row(fault.test);
            if (row != nullptr && row->status == "Passed" && ShowsNoReading(row->detail)) {
                Add(&out, Invariant::kNoFaultedPass,
                    fault.kind + " fell in \"" + fault.test + "\", which passed: " + row->detail);
            }
        }
        if (fault.kind == kStaleMeterAnswer && !fault.test.empty()) {
            const e2e::ReportRow* row = run.Row(fault.test);
            if (row != nullptr && row->status == "Passed") {
                Add(&out, Invariant::kNoFaultedPass,
                    "a late meter answer came after a later reading was asked for in \"" +
                        fault.test + "\", which passed: " + row->detail);
            }
        }
        if (StopsTheUnit(fault.kind) && passed) {
            Add(&out, Invariant::kNoFaultedPass,
                "\"** Passed **\" although " + fault.kind + " stopped the unit in \"" + fault.test +
                    "\"");
        }
    }
    // An upload reported as passed must have been acknowledged by the server.
    for (const UploadRow& upload : kUploadRows) {
        const e2e::ReportRow* row = run.Row(upload.row);
        if (row == nullptr || row->status != "Passed") continue;
        bool acknowledged = false;
        for (const Acknowledged& ack : outcome.relay.uploads) {
            const std::string verb = ack.line.substr(0, ack.line.find(' '));
            if (verb == upload.verbs[0] || verb == upload.verbs[1]) acknowledged = true;
        }
        if (!acknowledged) {
            Add(&out, Invariant::kNoFaultedPass,
                std::string("\"") + upload.row + "\" passed but the server acknowledged no upload");
        }
    }

    // Records: one the run found torn is never accepted as it is; after a pass
    // every record the station writes is whole.
    checked(Invariant::kWholeRecords);
    const FlashRecords& before = state->before[plan.unit];
    const bool k6 = plan.program == "qdtest-k6";
    auto wasTorn = [&before](const char* name) {
        auto found = before.find(name);
        return found != before.end() && found->second == RecordState::kTorn;
    };
    const e2e::ReportRow* check = run.Row("Check Calibration");
    if (wasTorn("constants") && check != nullptr && check->status == "Passed" &&
        check->detail.find("Good") != std::string::npos) {
        Add(&out, Invariant::kWholeRecords,
            "torn calibration constants accepted: Check Calibration: " + check->detail);
    }
    const e2e::ReportRow* serial = run.Row("Serial Number");
    if (wasTorn("serial") && serial != nullptr && serial->status == "Passed" &&
        serial->detail.rfind("Serial Number: ", 0) == 0) {
        Add(&out, Invariant::kWholeRecords, "torn serial record accepted: " + serial->detail);
    }
    std::vector<std::string> needed;
    if (k6) {
        needed = {"k6 image"};
    } else if (plan.program == "qdtest-calibration") {
        needed = {"serial", "MAC", "constants", "manufacturing", "calibration log"};
    } else {
        needed = {"serial", "MAC", "constants", "web area"};
    }
    if (passed) {
        for (const std::string& name : needed) {
            auto found = outcome.after.find(name);
            if (found != outcome.after.end() && found->second != RecordState::kWhole) {
                Add(&out, Invariant::kWholeRecords,
                    "\"** Passed **\" with the " + name + " " + RecordStateName(found->second));
            }
        }
    }

    // Serials and MACs are handed out once, over every run and restart.
    checked(Invariant::kUnique);
    for (const HandedOut& value : outcome.relay.handedOut) {
        if (!state->handedOut.insert(value.verb + " " + value.value).second) {
            Add(&out, Invariant::kUnique, value.verb + " " + value.value + " handed out twice");
        }
    }

    // A clean run after faults leaves the unit good.
    if (plan.recovery) {
        checked(Invariant::kRecovers);
        const bool notice = k6 && KnownOneTimeNotice(run);
        if (!passed && !notice) {
            Add(&out, Invariant::kRecovers,
                "fault-free run after faults ended " +
                    (run.overall.empty() ? "without a report" : run.overall) + " (" +
                    FirstFailure(run) + ")");
        }
        for (const std::string& name : needed) {
            auto found = outcome.after.find(name);
            if (found != outcome.after.end() && found->second != RecordState::kWhole) {
                Add(&out, Invariant::kRecovers,
                    "the " + name + " is " + RecordStateName(found->second) +
                        " after the fault-free run");
            }
        }
    }
    state->before[plan.unit] = outcome.after;
    return out;
}

std::vector<Violation> CheckStored(const std::vector<std::pair<int32_t, std::string>>& acknowledged,
                                   const std::multiset<std::string>& stored, OracleState* state) {
    std::vector<Violation> out;
    for (const auto& upload : acknowledged) {
        ++state->checked[static_cast<int>(Invariant::kStored)];
        if (stored.count(upload.second) == 0) {
            Add(&out, Invariant::kStored,
                "run " + std::to_string(upload.first) +
                    ": acknowledged upload not stored as sent: " + upload.second.substr(0, 80));
        }
    }
    return out;
}

}  // namespace chaos
