/*
 * Parses bench scenarios of "key = value" lines into a Scenario and applies them to a
 * ScenarioSetup through the kScenarioKeys table. ParseScenario, or LoadScenario for a file, checks
 * only that each key is known and, for "station", that the station exists; it records each key's
 * value, its first place in file order and its last line. ApplyScenarioKeys later runs each key's
 * apply function in that order, so the value parsers (ToU64, ToBool, ToCountAndPage and the
 * others) refuse bad values only at that point. Many keys dereference the setup's unit, k6 and
 * server pointers. An unknown key gets a suggestion from NearestScenarioKey's edit distance.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/trim.h"

namespace sim {

// These are the only values the station key accepts, compared exactly and case-sensitively by
// IsStation.
const char* const kScenarioStations[] = {"qdtest-calibration", "qdtest-functional", "qdtest-k6"};
const size_t kScenarioStationCount = sizeof kScenarioStations / sizeof kScenarioStations[0];

namespace {

// Flash addresses given in fault values must be below this 8 MiB size.
constexpr uint32_t kScenarioFlashBytes = 8u * 1024u * 1024u;
// Clears the low 12 bits, which rounds an address down to its 4096-byte page: 0x12345 becomes
// 0x12000.
constexpr uint64_t kFlashPageMask = ~0xFFFull;

// Spaces, tabs and CRs at either end go.
std::string Trim(const std::string& text) {
    return std::string(qdt::TrimChars(text, " \t\r"));
}

// Succeeds only when strtod consumed the whole text and did not set errno. Empty text fails
// because end stays at the start, and "1.5x" fails on the trailing x.
bool ToDouble(const std::string& text, double* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Uses the same whole-text rule for strtoull in the given base, with errno catching values beyond
// unsigned long long. With base 16, strtoull also takes a leading 0x. *out is written only on
// success.
bool ToU64(const std::string& text, int base, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// A countdown: a decimal count that fits the fault's field.
bool ToCount(const std::string& text, int32_t* out) {
    uint64_t u = 0;
    if (!ToU64(text, 10, &u)) return false;
    *out = static_cast<int32_t>(u);
    return true;
}

// A decimal count up to INT32_MAX.
bool ToU64Count(const std::string& text, int64_t* out) {
    uint64_t u = 0;
    if (!ToU64(text, 10, &u) || u > INT32_MAX) return false;
    *out = static_cast<int64_t>(u);
    return true;
}

// Spellings are matched exactly, so "Yes" and "TRUE" are refused, and *out is left alone on
// failure.
bool ToBool(const std::string& text, bool* out) {
    if (text == "1" || text == "yes" || text == "true") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false") {
        *out = false;
        return true;
    }
    return false;
}

// "A B" into two numbers.
bool ToPair(const std::string& text, int64_t* a, int64_t* b) {
    std::istringstream in(text);
    return static_cast<bool>(in >> *a >> *b);
}

// "A-B" into two numbers of the base.
bool ToRange(const std::string& text, int base, uint64_t* first, uint64_t* last) {
    size_t dash = text.find('-');
    return dash != std::string::npos && ToU64(text.substr(0, dash), base, first) &&
           ToU64(text.substr(dash + 1), base, last);
}

// "N" or "N PAGE" (decimal count, hexadecimal flash address of the page).
bool ToCountAndPage(const std::string& text, int32_t* count, int64_t* page) {
    std::istringstream in(text);
    int64_t n = 0;
    if (!(in >> n) || n <= 0 || n > INT32_MAX) return false;
    *count = static_cast<int32_t>(n);
    std::string rest;
    // With no second token, *page keeps whatever value it held before.
    if (!(in >> rest)) return true;
    uint64_t address = 0;
    if (!ToU64(rest, 16, &address) || address >= kScenarioFlashBytes) return false;
    *page = static_cast<int64_t>(address & kFlashPageMask);
    std::string more;
    return !(in >> more);
}

// "N" or "N MS": a countdown and, optionally, a time in milliseconds.
bool ToCountAndMs(const std::string& text, int32_t* count, int64_t* ms) {
    std::istringstream in(text);
    int64_t n = 0;
    if (!(in >> n) || n <= 0 || n > INT32_MAX) return false;
    *count = static_cast<int32_t>(n);
    int64_t m = 0;
    // A failed read of MS succeeds only at the end of the text, so "3" is accepted with *ms
    // unchanged while "3 x" is refused.
    if (!(in >> m)) return in.eof();
    if (m <= 0 || m > INT32_MAX) return false;
    *ms = m;
    std::string more;
    return !(in >> more);
}

// "ADDRESS BIT" or "ADDRESS BIT N" (hexadecimal flash address, bit 0 to 7,
// decimal count of the events over that byte).
bool ToBitFault(const std::string& text, FlashBitFault* fault) {
    std::istringstream in(text);
    std::string address;
    int64_t bit = -1;
    // bit picks one of the byte's eight bits, so bit 3 gives mask 0x08.
    if (!(in >> address >> bit) || bit < 0 || bit > 7) return false;
    uint64_t a = 0;
    if (!ToU64(address, 16, &a) || a >= kScenarioFlashBytes) return false;
    int64_t n = 0;
    std::string more;
    // Without a count, n stays 0 and is stored as at. A given count must be 1 to INT32_MAX and
    // must end the text.
    if (in >> n) {
        if (n <= 0 || n > INT32_MAX || (in >> more)) return false;
    } else if (!in.eof()) {
        return false;
    }
    fault->address = static_cast<int64_t>(a);
    fault->mask = static_cast<uint8_t>(1u << bit);
    fault->at = static_cast<int32_t>(n);
    return true;
}

// A float the unit reports, passed to one of its setters.
template <typename Setter>
bool ApplyFloat(const std::string& value, Setter set) {
    double d = 0;
    if (!ToDouble(value, &d)) return false;
    set(static_cast<float>(d));
    return true;
}

bool IsStation(const std::string& value) {
    for (size_t i = 0; i < kScenarioStationCount; ++i) {
        if (value == kScenarioStations[i]) return true;
    }
    return false;
}

// A bench meter's reading noise, volts (standard deviation).
constexpr double kBenchMeterNoiseVolts = 2e-6;

using S = ScenarioSetup;
using Str = const std::string&;

}  // namespace

// These are the default meter settings with only the noise replaced by kBenchMeterNoiseVolts.
MeterSettings ScenarioSetup::BenchMeterSettings() {
    MeterSettings settings;
    settings.noiseVolts = kBenchMeterNoiseVolts;
    return settings;
}

// Keys written into the station's working directory (config., preset., image.)
// are read by the bench when it writes the files; here they only need a valid value.
const ScenarioKey kScenarioKeys[] = {
    {"station", false, [](Str, Str v, S*) { return IsStation(v); }},
    {"unit.absent", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         // The key names absence, so presence is its negation: "unit.absent = yes" clears
         // unitPresent.
         s->unitPresent = !b;
         return true;
     }},
    {"unit.model", false,
     [](Str, Str v, S* s) {
         // k6Unit is set before the model is checked. "k5" leaves it false, and any other text is
         // refused.
         s->k6Unit = v == "k6";
         return v == "k5" || v == "k6";
     }},
    {"unit.max", false, [](Str, Str v, S* s) { return ToBool(v, &s->isMax); }},
    {"unit.wifi", false, [](Str, Str v, S* s) { return ToBool(v, &s->hasWiFi); }},
    {"unit.jig", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         // The jig state changes inside the unit's With callback, as with the other unit.* keys
         // that touch K5Parts.
         s->unit->With([&](K5Parts& parts) { parts.jig.SetAttached(b); });
         return true;
     }},
    {"unit.sd_card", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         s->unit->With([&](K5Parts& parts) { parts.identity.SetSdCardInserted(b); });
         return true;
     }},
    {"unit.product_id", false,
     [](Str, Str v, S* s) {
         return ApplyFloat(v, [s](float f) {
             s->unit->With([&](K5Parts& parts) { parts.identity.SetProductId(f); });
         });
     }},
    {"unit.firmware", false,
     [](Str, Str v, S* s) {
         return ApplyFloat(v, [s](float f) {
             s->unit->With([&](K5Parts& parts) { parts.identity.SetFirmwareVersion(f); });
         });
     }},
    {"unit.bootloader", false,
     [](Str, Str v, S* s) {
         return ApplyFloat(v, [s](float f) {
             s->unit->With([&](K5Parts& parts) { parts.identity.SetBootloaderVersion(f); });
         });
     }},
    {"unit.hardware", false,
     [](Str, Str v, S* s) {
         return ApplyFloat(v, [s](float f) {
             s->unit->With([&](K5Parts& parts) { parts.identity.SetHardwareVersion(f); });
         });
     }},
    {"unit.flash_chip", false,
     [](Str, Str v, S* s) {
         int64_t id = 0;
         int64_t flags = 0;
         if (!ToPair(v, &id, &flags)) return false;
         s->unit->With([&](K5Parts& parts) {
             // Both numbers are narrowed to uint32_t when passed to SetFlashChip.
             parts.identity.SetFlashChip(static_cast<uint32_t>(id), static_cast<uint32_t>(flags));
         });
         return true;
     }},
    {"unit.bad_flash_test_page", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         s->unit->With([&](K5Parts& parts) { parts.identity.SetBadFlashTestPage(b); });
         return true;
     }},
    {"unit.recovery_version", false,
     [](Str, Str v, S* s) {
         return ApplyFloat(v, [s](float f) {
             s->unit->With([&](K5Parts& parts) { parts.identity.SetRecoveryVersion(f); });
         });
     }},
    // Serialised on an earlier run: the record is in flash and taken up.
    {"unit.serial", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         s->unit->With(
             [&](K5Parts& parts) { parts.identity.StoreSerialRecord(static_cast<uint32_t>(u)); });
         return true;
     }},
    // Written into flash after the unit started: it shows only after a restart.
    {"unit.pending_serial", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         // This is kept on the setup rather than the unit, unlike unit.serial above.
         s->pendingSerial = static_cast<uint32_t>(u);
         return true;
     }},
    {"unit.mac", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         // Parsed as hexadecimal, so "0x001122334455" and "001122334455" give the same value.
         if (!ToU64(v, 16, &u)) return false;
         s->unit->With([&](K5Parts& parts) { parts.identity.StoreMacRecord(u); });
         return true;
     }},
    {"unit.jig_wired_code", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         s->unit->With([&](K5Parts& parts) { parts.jig.SetWiredCode(static_cast<uint8_t>(u)); });
         return true;
     }},
    {"unit.transfer_size", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         s->unit->SetTransferSize(static_cast<uint16_t>(u), 0);
         return true;
     }},
    {"unit.name", false,
     [](Str, Str v, S* s) {
         s->unit->With([&](K5Parts& parts) { parts.settings.SetDeviceName(v.c_str()); });
         return true;
     }},
    {"unit.clock_offset", false,
     [](Str, Str v, S* s) {
         double d = 0;
         // The cast truncates toward zero, so "1.9" stores 1 and "-1.9" stores -1.
         if (!ToDouble(v, &d)) return false;
         s->unit->With(
             [&](K5Parts& parts) { parts.settings.SetClockOffset(static_cast<int64_t>(d)); });
         return true;
     }},
    // The seed of the unit's converter residuals (input offsets, white noise).
    {"unit.seed", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         // Stored in the setup's residuals rather than on the unit model.
         s->residuals.seed = static_cast<uint32_t>(u);
         return true;
     }},
    // "RANGE FRACTION": the unit's standard (HS) converter has a gain error
    // on range RANGE (0..3): both of its gains times 1 + FRACTION, so that a
    // series of units given growing fractions calibrates to drifting slopes.
    {"unit.hs_gain_error", false,
     [](Str, Str v, S* s) {
         std::istringstream in(v);
         int64_t range = 0;
         double fraction = 0;
         std::string more;
         // The range must be 0 to kConverterRangeCount - 1 and the fraction strictly between -0.5
         // and 0.5. The negated test also refuses NaN, and any third token fails.
         if (!(in >> range >> fraction) || (in >> more) || range < 0 ||
             range >= kConverterRangeCount || !(fraction > -0.5 && fraction < 0.5)) {
             return false;
         }
         s->unit->With([&](K5Parts& parts) {
             K5ConverterTransfer t =
                 parts.calibration.ConverterTransfer(kConverterHS, static_cast<int>(range));
             // A fraction of 0.01 multiplies both gains by 1.01. The transfer is read, scaled and
             // written back for that range only.
             t.positiveGain *= 1 + fraction;
             t.negativeGain *= 1 + fraction;
             parts.calibration.SetConverterTransfer(kConverterHS, static_cast<int>(range), t);
         });
         return true;
     }},
    // Calibrated earlier: the unit's own exact record is in flash.
    {"unit.calibrated", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         // Once any line sets it, a later "no" does not clear it.
         s->calibrated = s->calibrated || b;
         return true;
     }},
    {"fault.dio_short", false,
     [](Str, Str v, S* s) {
         int64_t a = 0;
         int64_t b = 0;
         if (!ToPair(v, &a, &b)) return false;
         s->unit->With([&](K5Parts& parts) {
             parts.dio.ShortLines(static_cast<int>(a), static_cast<int>(b));
         });
         return true;
     }},
    // "N RAW": the K6's input N reads RAW whatever its level.
    {"fault.k6_stuck_input", false,
     [](Str, Str v, S* s) {
         int64_t input = 0;
         int64_t raw = 0;
         if (!ToPair(v, &input, &raw)) return false;
         s->k6->SetInputStuck(static_cast<int>(input), true, static_cast<uint32_t>(raw));
         return true;
     }},
    {"fault.nan_volts", false,
     [](Str, Str v, S* s) {
         // nanVoltsEvery is set even when the input number then fails to parse.
         s->faults.nanVoltsEvery = true;
         return ToCount(v, &s->faults.nanVoltsInput);
     }},
    // "REG" or "REG N": writes of register REG are refused from its Nth write on.
    {"fault.refuse_write", false,
     [](Str, Str v, S* s) {
         std::istringstream in(v);
         int64_t reg = 0;
         // REG must fit 0 to 65535.
         if (!(in >> reg) || reg < 0 || reg > UINT16_MAX) return false;
         int64_t from = 1;
         std::string rest;
         // An optional second token gives the write number from which refusals start; without it,
         // from stays 1, the first write.
         if (in >> rest) {
             if (!ToU64Count(rest, &from) || from < 1) return false;
         }
         std::string more;
         // Any third token fails.
         if (in >> more) return false;
         s->faults.refuseWriteRegister = static_cast<int32_t>(reg);
         s->faults.refuseWriteFrom = static_cast<int32_t>(from);
         return true;
     }},
    // "WORD FACTOR": the unit applies calibration word WORD times FACTOR.
    {"fault.cal_word_scale", false,
     [](Str, Str v, S* s) {
         std::istringstream in(v);
         int64_t word = 0;
         double factor = 0;
         std::string more;
         // The word index must be 0 to kCalibrationWordCount - 1, followed by a factor and nothing
         // else.
         if (!(in >> word >> factor) || (in >> more) || word < 0 || word >= kCalibrationWordCount) {
             return false;
         }
         s->unit->With([&](K5Parts& parts) {
             parts.calibration.SetWordScale(static_cast<int>(word), factor);
         });
         return true;
     }},
    {"fault.analog_noise", false,
     [](Str, Str v, S* s) {
         double d = 0;
         if (!ToDouble(v, &d)) return false;
         s->unit->With([&](K5Parts& parts) { parts.calibration.SetAnalogNoiseScale(d); });
         return true;
     }},
    {"fault.flash_write_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.failWriteAt); }},
    {"fault.flash_erase_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.failEraseAt); }},
    {"fault.flash_write_page", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 16, &u)) return false;
         // Any address inside a page names that page, so 0x1FFF gives 0x1000.
         s->faults.failWritePage = static_cast<int64_t>(u & kFlashPageMask);
         return true;
     }},
    {"fault.drop_connection_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.dropConnectionAt); }},
    {"fault.no_reply_at", false, [](Str, Str v, S* s) { return ToCount(v, &s->faults.noReplyAt); }},
    {"fault.error_reply_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.errorReplyAt); }},
    {"fault.unit_gone_from", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.goneFrom); }},
    {"fault.ethernet_gone_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->faults.ethernetGoneAt); }},
    // "N" or "N PAGE": the Nth erase / program (in that page) is cut.
    {"fault.power_cut_erase_at", false,
     [](Str, Str v, S* s) {
         // Both power-cut keys write the same page field, so the one applied last in file order
         // sets it.
         return ToCountAndPage(v, &s->faults.powerCut.eraseAt, &s->faults.powerCut.page);
     }},
    {"fault.power_cut_program_at", false,
     [](Str, Str v, S* s) {
         return ToCountAndPage(v, &s->faults.powerCut.programAt, &s->faults.powerCut.page);
     }},
    {"fault.power_cut_bytes", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         // Must be below kScenarioFlashBytes.
         if (!ToU64(v, 10, &u) || u >= kScenarioFlashBytes) return false;
         s->faults.powerCut.bytesDone = static_cast<uint32_t>(u);
         return true;
     }},
    {"fault.weak_bit", false, [](Str, Str v, S* s) { return ToBitFault(v, &s->faults.weakBit); }},
    {"fault.read_flip", false, [](Str, Str v, S* s) { return ToBitFault(v, &s->faults.readFlip); }},
    {"server.refuse", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         s->server->SetRefuseConnections(b);
         return true;
     }},
    {"server.absent", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         s->server->SetRefuseConnections(b);
         return true;
     }},
    {"server.serials", false,
     [](Str, Str v, S* s) {
         uint64_t first = 0;
         uint64_t last = 0;
         // Decimal bounds, as in "5000-5999".
         if (!ToRange(v, 10, &first, &last)) return false;
         s->server->SetSerialRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
         return true;
     }},
    {"server.macs", false,
     [](Str, Str v, S* s) {
         uint64_t first = 0;
         uint64_t last = 0;
         // Hexadecimal bounds, passed as full 64-bit values.
         if (!ToRange(v, 16, &first, &last)) return false;
         s->server->SetMacRange(first, last);
         return true;
     }},
    // Several answers: "a; b; c". Further keys (server.script2, ...) queue more.
    {"server.script", true,
     [](Str, Str v, S* s) {
         // As a prefix key, this entry also serves server.script2 and the like. Each ';'-separated
         // part is trimmed, parsed and queued in turn, so parts before a bad one are already
         // queued when it returns false.
         std::istringstream in(v);
         std::string one;
         while (std::getline(in, one, ';')) {
             QdtsScript script;
             if (!ParseQdtsScript(Trim(one), &script)) return false;
             s->server->Script(script);
         }
         return true;
     }},
    {"meter.absent", false,
     [](Str, Str v, S* s) {
         bool b = false;
         if (!ToBool(v, &b)) return false;
         s->meterPresent = !b;
         return true;
     }},
    {"meter.noise", false,
     [](Str, Str v, S* s) { return ToDouble(v, &s->meterSettings.noiseVolts); }},
    {"meter.offset", false,
     [](Str, Str v, S* s) { return ToDouble(v, &s->meterSettings.offsetVolts); }},
    {"meter.seed", false,
     [](Str, Str v, S* s) {
         uint64_t u = 0;
         if (!ToU64(v, 10, &u)) return false;
         s->meterSettings.seed = static_cast<uint32_t>(u);
         return true;
     }},
    {"meter.silent_identification", false,
     [](Str, Str v, S* s) { return ToBool(v, &s->meterFaults.silentIdentification); }},
    {"meter.silent_reads", false,
     [](Str, Str v, S* s) { return ToBool(v, &s->meterFaults.silentReads); }},
    {"meter.silent_read_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->meterFaults.silentReadAt); }},
    {"meter.overload_read_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->meterFaults.overloadReadAt); }},
    {"meter.nan_read_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->meterFaults.nanReadAt); }},
    {"meter.nan_reads_from", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->meterFaults.nanReadsFrom); }},
    {"meter.junk_read_at", false,
     [](Str, Str v, S* s) { return ToCount(v, &s->meterFaults.junkReadAt); }},
    // "N" or "N MS": the Nth "READ?" is answered MS (default 22000) after it.
    {"meter.late_read_at", false,
     [](Str, Str v, S* s) {
         // Without MS, lateReadMs keeps its earlier value.
         return ToCountAndMs(v, &s->meterFaults.lateReadAt, &s->meterFaults.lateReadMs);
     }},
    {"config.", true, [](Str, Str, S*) { return true; }},
    {"preset.Serial", false, [](Str, Str, S*) { return true; }},
    {"preset.MAC_L", false, [](Str, Str, S*) { return true; }},
    {"preset.MAC_H", false, [](Str, Str, S*) { return true; }},
    {"preset.AuthCode_L", false, [](Str, Str, S*) { return true; }},
    {"preset.AuthCode_H", false, [](Str, Str, S*) { return true; }},
    {"image.recovery", false, [](Str, Str, S*) { return true; }},
    {"image.web_pages", false, [](Str, Str, S*) { return true; }},
};
// Counted from the array itself, so adding an entry needs no other change.
const size_t kScenarioKeyCount = sizeof kScenarioKeys / sizeof kScenarioKeys[0];

// Scans the table in order and returns the first match. A prefix entry takes any key that starts
// with it, so "server.script" also matches "server.script2"; an exact entry needs equal text.
const ScenarioKey* FindScenarioKey(const std::string& key) {
    for (const ScenarioKey& entry : kScenarioKeys) {
        const size_t length = std::strlen(entry.name);
        // A prefix ending in '.' needs a name after it.
        const bool match = entry.prefix ? key.compare(0, length, entry.name) == 0 &&
                                              (entry.name[length - 1] != '.' || key.size() > length)
                                        : key == entry.name;
        if (match) return &entry;
    }
    return nullptr;
}

namespace {

// Levenshtein distance kept in one rolling row, where row[j] is the cost of turning a's first i
// characters into b's first j. For example, "kitten" to "sitting" gives 3.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j - 1 before that value is overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // Takes the cheapest of deleting, inserting, or keeping or substituting the character.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string NearestScenarioKey(const std::string& key) {
    std::string nearest;
    // SIZE_MAX makes the first entry win at once, and the strict < keeps the earlier entry on a
    // tie.
    size_t best = SIZE_MAX;
    for (const ScenarioKey& entry : kScenarioKeys) {
        // A prefix key is suggested with the part after it as typed.
        std::string candidate = entry.name;
        if (entry.prefix && candidate.back() == '.') {
            // For example, "confg.port" tries "config.port" at distance 1; with nothing after a
            // dot, the placeholder KEY is appended.
            const size_t dot = key.find('.');
            const std::string rest = dot == std::string::npos ? "" : key.substr(dot + 1);
            candidate += rest.empty() ? "KEY" : rest;
        }
        const size_t distance = EditDistance(key, candidate);
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

// Line numbers count every line, blank and comment lines included, and start at 1 for each text
// given. It returns at the first bad line, and the lines before it stay stored.
int32_t ParseScenario(const std::string& text, Scenario* scenario, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Writes the message only when error is given, and returns 1 for the caller to return.
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = "scenario line " + std::to_string(number) + ": " + what;
        return 1;
    };
    while (std::getline(in, line)) {
        ++number;
        // A '#' anywhere cuts off the rest of the line, values included.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        // The line splits at the first '=', so a value may itself contain '='.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("no '='");
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (FindScenarioKey(key) == nullptr) {
            return fail("unknown key \"" + key + "\" (nearest known key: \"" +
                        NearestScenarioKey(key) + "\")");
        }
        // station is the only value checked here; all the others are checked when they are
        // applied.
        if (key == "station" && !IsStation(value)) {
            return fail("unknown station \"" + value +
                        "\" (qdtest-calibration, qdtest-functional or qdtest-k6)");
        }
        if (scenario->values.count(key) == 0) scenario->order.push_back(key);
        scenario->values[key] = value;
        scenario->lines[key] = number;
    }
    return 0;
}

int32_t LoadScenario(const std::string& path, Scenario* scenario, std::string* error) {
    // Reads the whole file into memory and parses it as text, so errors name lines of the file.
    std::ifstream in(path);
    if (!in) {
        if (error != nullptr) *error = "cannot read scenario " + path;
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseScenario(text.str(), scenario, error);
}

std::string ScenarioStation(const Scenario& scenario) {
    auto found = scenario.values.find("station");
    return found == scenario.values.end() ? std::string() : found->second;
}

// Stops at the first key whose apply refuses its value; the keys before it have already changed
// setup.
int32_t ApplyScenarioKeys(const Scenario& scenario, ScenarioSetup* setup, std::string* error) {
    for (const std::string& key : scenario.order) {
        const std::string& value = scenario.values.at(key);
        const ScenarioKey* entry = FindScenarioKey(key);
        // A key missing from the table, possible when values were filled without ParseScenario, is
        // reported like a bad value.
        if (entry != nullptr && entry->apply(key, value, setup)) continue;
        if (error != nullptr) {
            auto line = scenario.lines.find(key);
            // The line part is left out when lines has no entry for the key.
            const std::string where =
                line == scenario.lines.end() ? "" : " line " + std::to_string(line->second);
            *error = "scenario" + where;
            *error += ": bad value for ";
            *error += key;
            *error += ": ";
            *error += value;
        }
        return 1;
    }
    return 0;
}

}  // namespace sim
