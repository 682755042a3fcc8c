// Bench scenarios: "key = value" lines ('#' starts a comment) and the table of
// the keys a scenario may hold, each with what it sets on the bench. The keys
// are documented in sim/scenarios/README.md (a test keeps the two in step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/k5_model.h"
#include "sim/k6_model.h"
#include "sim/meter_model.h"
#include "sim/qdts_model.h"

namespace sim {

struct Scenario {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;    // keys in file order (faults apply in order)
    std::map<std::string, int> lines;  // line each key was last set on
};

// Parses scenario text into *scenario (adding to what it holds). 0, or 1 with
// *error naming the line: a line without '=', an unknown key (with the nearest
// known one) or a station name that is not one of kScenarioStations.
int32_t ParseScenario(const std::string& text, Scenario* scenario, std::string* error);
// The same for a file; 1 also when it cannot be read.
int32_t LoadScenario(const std::string& path, Scenario* scenario, std::string* error);

// The station program a ready scenario is meant for ("station = ..."), or ""
// when the scenario names none.
extern const char* const kScenarioStations[];
extern const size_t kScenarioStationCount;
std::string ScenarioStation(const Scenario& scenario);

// What the scenario's keys set up, applied to the bench once every key is read.
struct ScenarioSetup {
    K5Model* unit = nullptr;
    K6Model* k6 = nullptr;
    QdtsModel* server = nullptr;
    bool unitPresent = true;
    bool meterPresent = true;
    bool k6Unit = false;
    bool isMax = true;
    bool hasWiFi = true;
    bool calibrated = false;
    uint32_t pendingSerial = 0;
    K5Faults faults;
    MeterFaults meterFaults;
    MeterSettings meterSettings = BenchMeterSettings();
    K5Residuals residuals = kTypicalResiduals;

    // The bench's meter: the meter model with a real meter's small reading noise.
    static MeterSettings BenchMeterSettings();
};

// One key: an exact name, or a prefix that takes any name starting with it.
// apply returns false for a value it cannot take.
struct ScenarioKey {
    const char* name;
    bool prefix;
    bool (*apply)(const std::string& key, const std::string& value, ScenarioSetup* setup);
};
extern const ScenarioKey kScenarioKeys[];
extern const size_t kScenarioKeyCount;

// The table entry that takes key, or null.
const ScenarioKey* FindScenarioKey(const std::string& key);
// The known key closest to key in edit distance (for "did you mean").
std::string NearestScenarioKey(const std::string& key);

// Applies every key of the scenario in file order. 0, or 1 with *error naming
// the line and the value that was refused.
int32_t ApplyScenarioKeys(const Scenario& scenario, ScenarioSetup* setup, std::string* error);

}  // namespace sim
