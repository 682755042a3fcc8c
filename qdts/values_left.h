// How much of each serial and MAC block is left, as the dashboard shows it: a
// read-only query of the active blocks, their JSON and a small HTML panel.
// Below the configured count (setting values_left_warning) a kind is "low".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qdts/db.h"

namespace qdts {

struct BlockLeft {
    bool serial = true;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t next = 0;  // the next value it hands out (past last: used up)
    int64_t left = 0;
};

// The active blocks of one line (setting "line"; other lines may share the
// database), serial blocks first, each in order of its first value.
bool QueryValuesLeft(Db* db, const std::string& line, std::vector<BlockLeft>* blocks,
                     std::string* error);

// What is left of one kind in all its blocks.
int64_t KindLeft(const std::vector<BlockLeft>& blocks, bool serial);

// {"line": NAME, "warning_below": N, "serial": {"left", "low", "blocks": [...]},
// "mac": {...}}; each block with first, last, next and left (MAC blocks also
// as hex text).
nlohmann::json ValuesLeftJson(const std::string& line, const std::vector<BlockLeft>& blocks,
                              int64_t warningBelow);
// The dashboard's panel: the line's name, one row per block, a warning line
// for a kind below the count.
std::string ValuesLeftPanel(const std::string& line, const std::vector<BlockLeft>& blocks,
                            int64_t warningBelow);

}  // namespace qdts
