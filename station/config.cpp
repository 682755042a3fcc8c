// Station configuration: "QDTestK5.cfg" (site settings, one "name:value" line
// each) into the run record's ConfigTable, and "QDTestK5_SN.cfg" (a preset
// identity) into its serialPreset. Lines are read as the station has always read them: in pieces
// of at most 127 characters, CR LF taken as LF, and a last line without a line
// end not taken.
#include "station/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/data_file.h"
#include "station/test_functions.h"

namespace qdt {

namespace {

// A line (or piece of a long line) holds at most this many characters.
constexpr int kLineCharacters = kConfigTextSize - 1;
// A text with exactly this many full stops is a dotted IPv4 address.
constexpr int kDottedAddressStops = 3;
constexpr int kAddressPieceBits = 8;
// Lines of the preset file that are read; fewer and the file is ignored.
constexpr int32_t kSerialPresetLines = 5;
constexpr int kMacHighShift = 32;

// Keys every station configuration file must hold, checked in this order.
struct RequiredKey {
    const char* name;
    bool address;  // a dotted IPv4 address
};
const RequiredKey kRequiredKeys[] = {
    {"SSID", false},
    {"PASS", false},
    {"Wireless_IP", true},
    {"Wireless_SubNet", true},
    {"Wireless_Gateway", true},
    {"Wireless_DHCP", false},
    {"Ethernet_IP", true},
    {"Ethernet_DHCP", false},
};
constexpr int kAddressParts = 4;
constexpr int kAddressPartDigits = 3;
constexpr int kAddressPartMax = 255;

// True when text is a dotted IPv4 address: four decimal parts of 1 to 3 digits,
// each 0 to 255, then nothing but the line end.
bool IsIPv4Address(const char* text) {
    const char* p = text;
    for (int part = 0; part < kAddressParts; ++part) {
        if (part > 0 && *p++ != '.') return false;
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < kAddressPartDigits) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || value > kAddressPartMax) return false;
    }
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
    return *p == '\0';
}

// One character as a text-mode read gives it: CR LF reads as LF.
int ReadTextChar(FILE* file) {
    int c = std::getc(file);
    if (c == '\r') {
        const int next = std::getc(file);
        if (next == '\n') return '\n';
        if (next != EOF) std::ungetc(next, file);
    }
    return c;
}

// Reads one line, up to and including its line feed, or a piece of
// kLineCharacters characters. False when the read reached the end of the file:
// the text read then (a last line without a line end) is not a line.
bool ReadLine(FILE* file, char (&line)[kConfigTextSize]) {
    int length = 0;
    while (length < kLineCharacters) {
        const int c = ReadTextChar(file);
        if (c == EOF) return false;
        line[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[length] = '\0';
    return true;
}

int CountChar(const char* text, char wanted) {
    int count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == wanted) ++count;
    }
    return count;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a dotted address: each piece converted as a decimal integer and
// shifted in from the right, so the first piece lands in the top byte.
uint32_t DottedValue(const char* text) {
    uint32_t value = 0;
    const char* piece = text;
    for (int i = 0; i <= kDottedAddressStops; ++i) {
        const long number = std::strtol(piece, nullptr, 10);
        value = (value << kAddressPieceBits) | static_cast<uint32_t>(number);
        const char* stop = std::strchr(piece, '.');
        if (stop == nullptr) break;
        piece = stop + 1;
    }
    return value;
}

// A decimal floating-point reading: leading white space skipped, then an
// optional sign, digits with at most one full stop, and an exponent; the
// reading stops at the first character that does not fit (no hexadecimal,
// infinity or NaN forms). 0 when there is no number.
double DecimalValue(const char* text) {
    const char* p = text;
    while (IsSpace(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    while (IsDigit(*p)) {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (IsDigit(*p)) {
            ++p;
            ++digits;
        }
    }
    if (digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (IsDigit(*q)) {
            while (IsDigit(*q)) ++q;
            p = q;
        }
    }
    char number[kConfigTextSize];
    const size_t length = static_cast<size_t>(p - start);
    if (length >= sizeof number) return 0.0;  // cannot happen: texts are shorter
    std::memcpy(number, start, length);
    number[length] = '\0';
    return std::strtod(number, nullptr);
}

double NumberOf(const char* text) {
    if (text[0] != '\0' && text[1] == 'x') return 0.0;
    if (CountChar(text, '.') == kDottedAddressStops) return DottedValue(text);
    return DecimalValue(text);
}

void ParseLine(const char* line, ConfigEntry* entry) {
    std::memset(entry, 0, sizeof *entry);
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) {
        CopyText(entry->name, line);
    } else {
        const size_t nameLength = static_cast<size_t>(colon - line);
        CopyText(entry->name, nameLength + 1, line);
        CopyText(entry->text, colon + 1);
    }
    entry->number = NumberOf(entry->text);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal scanning: leading white space skipped, an optional 0x, then hex
// digits up to the first other character. Digits beyond 64 bits shift the
// oldest out. 0 when there are no digits.
uint64_t HexValue(const char* text) {
    const char* p = text;
    while (IsSpace(*p)) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    for (int digit = HexDigit(*p); digit >= 0; digit = HexDigit(*++p)) {
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

// Takes the preset when the file has its five lines; otherwise leaves the
// preset as it is.
void ReadSerialPreset(SerialPreset* serialPreset) {
    ConfigEntry entries[kSerialPresetLines];
    int32_t count = 0;
    if (ReadConfigFile(kSerialPresetFileName, entries, kSerialPresetLines, &count) != 0) return;
    if (count != kSerialPresetLines) return;
    uint32_t macLow = 0;
    uint32_t macHigh = 0;
    for (const ConfigEntry& entry : entries) {
        if (std::strcmp(entry.name, "Serial") == 0) {
            serialPreset->presetSerial = HexValue(entry.text);
        } else if (std::strcmp(entry.name, "MAC_L") == 0) {
            macLow = static_cast<uint32_t>(HexValue(entry.text));
        } else if (std::strcmp(entry.name, "MAC_H") == 0) {
            macHigh = static_cast<uint32_t>(HexValue(entry.text));
        }
        // "AuthCode_L" and "AuthCode_H" are part of the file but not used.
    }
    // A half missing from the file counts as 0.
    serialPreset->presetMAC = (static_cast<uint64_t>(macHigh) << kMacHighShift) | macLow;
    serialPreset->presetLoaded = 1;
}

const ConfigEntry* FindConfigEntry(const RunRecord* record, const char* key) {
    if (key == nullptr) return nullptr;
    for (const ConfigEntry& entry : record->ConfigTable) {
        if (std::strncmp(entry.name, key, sizeof entry.name) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

int32_t ReadConfigFile(const char* path, ConfigEntry* table, int32_t maxEntries, int32_t* count) {
    if (path == nullptr || count == nullptr || (table == nullptr && maxEntries > 0)) return 1;
    // A directory or anything else that is not a file is as unreadable as a missing file.
    FILE* file = OpenDataFile(path, "rb");
    if (file == nullptr) return 1;
    int32_t read = 0;
    char line[kConfigTextSize];
    while (read < maxEntries && ReadLine(file, line)) {
        ParseLine(line, &table[read]);
        ++read;
    }
    // A file that could not be read to its end is unreadable, not short.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return 1;
    *count = read;
    return 0;
}

int32_t GetConfigText(const RunRecord* record, const char* key, char (&out)[kConfigTextSize]) {
    const ConfigEntry* entry = FindConfigEntry(record, key);
    if (entry == nullptr) return 1;
    CopyText(out, entry->text);
    return 0;
}

int32_t GetConfigNumber(const RunRecord* record, const char* key, double* out) {
    const ConfigEntry* entry = FindConfigEntry(record, key);
    if (entry == nullptr) return 1;
    if (out != nullptr) *out = entry->number;
    return 0;
}

int TestReadConfigFile(TestContext* context) {
    RunRecord* record = &context->record;
    record->serialPreset.presetSerial = 0;
    ReadSerialPreset(&record->serialPreset);

    int32_t entries = 0;
    const int32_t opened =
        ReadConfigFile(kConfigFileName, record->ConfigTable, kConfigSlots, &entries);
    context->EL = kStatusPassed;
    if (opened != 0) {
        CopyText(context->Msg, "Could not read ConfigFile");
        context->EL = kStatusFatal;
        return 1;
    }
    for (const RequiredKey& key : kRequiredKeys) {
        const ConfigEntry* entry = FindConfigEntry(record, key.name);
        if (entry == nullptr) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "Config field %s not found.", key.name);
            return 1;
        }
        // An address that cannot be one would fail later as an unexplained
        // communication error.
        if (key.address && !IsIPv4Address(entry->text)) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "Config field %s is not an IPv4 address.", key.name);
            return 1;
        }
    }
    Format500(context->Msg, "Entries Found: %i, %llX", entries,
              static_cast<unsigned long long>(record->serialPreset.presetSerial));
    return 0;
}

}  // namespace qdt
