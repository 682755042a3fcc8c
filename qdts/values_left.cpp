/*
 * Reads the active serial and MAC blocks of one line from the database and works out how many
 * values each has left. It then renders those figures as JSON or as an HTML dashboard panel.
 * QueryValuesLeft fills the BlockLeft list that every other function here reads. KindLeft sums the
 * list per kind, and Low compares that sum with the warning count.
 */
#include "qdts/values_left.h"

#include <cstdio>

#include "qdts/html.h"

namespace qdts {

namespace {

std::string MacHex(uint64_t value) {
    char text[24];
    // Twelve uppercase hex digits, zero-padded, so 0x2FF becomes "0000000002FF".
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(value));
    return text;
}

std::string ValueText(bool serial, uint64_t value) {
    // Serial values print as decimal and MAC values as hex.
    return serial ? std::to_string(value) : MacHex(value);
}

// 1234567 -> "1,234,567"
std::string Grouped(int64_t n) {
    std::string digits = std::to_string(n);
    // Commas go in from the right, every three digits: "1234567" has size 7, so at=4 gives
    // "1234,567", then at=1 gives "1,234,567".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

bool Low(int64_t left, int64_t warningBelow) {
    // Strictly below, so with a warning count of 4, a total of 3 is low and a total of 4 is not.
    return left < warningBelow;
}

}  // namespace

bool QueryValuesLeft(Db* db, const std::string& line, std::vector<BlockLeft>* blocks,
                     std::string* error) {
    std::vector<SqlRow> rows;
    // Sorting kind descending puts "serial" ahead of "mac", which gives the serial-first order the
    // JSON and panel loops rely on.
    if (!db->Exec("SELECT kind, first_value, last_value, next_value FROM value_blocks"
                  " WHERE active = 1 AND line = ? ORDER BY kind DESC, first_value",
                  {SqlValue::Text(line)}, &rows, error)) {
        return false;
    }
    blocks->clear();
    for (const SqlRow& row : rows) {
        BlockLeft b;
        // Any kind other than "serial" is treated as MAC.
        b.serial = CellText(row[0]) == "serial";
        b.first = static_cast<uint64_t>(CellInt(row[1]));
        b.last = static_cast<uint64_t>(CellInt(row[2]));
        b.next = static_cast<uint64_t>(CellInt(row[3]));
        // When next has passed last the block is used up and shows 0, which also keeps the
        // unsigned subtraction from wrapping. For 100-104, next 102 gives 3 and next 105 gives 0.
        b.left = b.next <= b.last ? static_cast<int64_t>(b.last - b.next + 1) : 0;
        blocks->push_back(b);
    }
    return true;
}

int64_t KindLeft(const std::vector<BlockLeft>& blocks, bool serial) {
    int64_t left = 0;
    for (const BlockLeft& b : blocks) left += b.serial == serial ? b.left : 0;
    return left;
}

nlohmann::json ValuesLeftJson(const std::string& line, const std::vector<BlockLeft>& blocks,
                              int64_t warningBelow) {
    nlohmann::json out = {{"line", line}, {"warning_below", warningBelow}};
    // Serial first, then MAC; each kind gets its own object with its total, its low flag and its
    // blocks.
    for (bool serial : {true, false}) {
        nlohmann::json list = nlohmann::json::array();
        for (const BlockLeft& b : blocks) {
            if (b.serial != serial) continue;
            nlohmann::json block = {
                {"first", b.first}, {"last", b.last}, {"next", b.next}, {"left", b.left}};
            if (!serial) {
                block["first_hex"] = MacHex(b.first);
                block["last_hex"] = MacHex(b.last);
                block["next_hex"] = MacHex(b.next);
            }
            list.push_back(block);
        }
        const int64_t left = KindLeft(blocks, serial);
        out[serial ? "serial" : "mac"] = {
            {"left", left}, {"low", Low(left, warningBelow)}, {"blocks", list}};
    }
    return out;
}

std::string ValuesLeftPanel(const std::string& line, const std::vector<BlockLeft>& blocks,
                            int64_t warningBelow) {
    std::string html =
        "<section id=\"values-left\"><h2>Serial numbers and MAC addresses left</h2>"
        "<p id=\"line\">Line: " +
        (line.empty() ? std::string("unnamed") : "<b>" + HtmlEscape(line) + "</b>") + "</p>";
    for (bool serial : {true, false}) {
        const int64_t left = KindLeft(blocks, serial);
        // A warning paragraph appears only for a kind whose total across all its blocks is low.
        if (!Low(left, warningBelow)) continue;
        html += std::string("<p class=\"warning\" data-kind=\"") + (serial ? "serial" : "mac") +
                "\">Only " + Grouped(left) + (serial ? " serial numbers" : " MAC addresses") +
                " left (warning below " + Grouped(warningBelow) +
                "): add a block to the server's settings before the stations get 503.</p>";
    }
    html +=
        "<table id=\"blocks\"><thead><tr><th>Kind</th><th>Block</th><th>Next</th>"
        "<th class=\"n\">Left</th></tr></thead><tbody>";
    for (const BlockLeft& b : blocks) {
        // The row is marked low by its kind's total, not by its own count, so a full block of a
        // low kind is still highlighted.
        const bool low = Low(KindLeft(blocks, b.serial), warningBelow);
        html += std::string("<tr data-kind=\"") + (b.serial ? "serial" : "mac") + "\"" +
                (low ? " class=\"low\"" : "") + "><td>" + (b.serial ? "Serial" : "MAC") +
                "</td><td><code>" + ValueText(b.serial, b.first) + "-" +
                ValueText(b.serial, b.last) + "</code></td><td><code>" +
                (b.left > 0 ? ValueText(b.serial, b.next) : "used up") +
                "</code></td><td class=\"n\" data-field=\"left\">" + Grouped(b.left) + "</td></tr>";
    }
    // A placeholder row spanning all four columns keeps the table from being empty when the line
    // has no active blocks.
    if (blocks.empty()) html += "<tr><td colspan=\"4\" class=\"muted\">No blocks.</td></tr>";
    return html + "</tbody></table></section>";
}

}  // namespace qdts
