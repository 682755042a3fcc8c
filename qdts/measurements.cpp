#include "qdts/measurements.h"

#include <cstddef>
#include <string_view>

namespace qdts {

namespace {

// The station's results rows that carry figures, by test name.
constexpr std::string_view kSupplyTest = "Vs and Current";
constexpr std::string_view kRailsTest = "Vmux";
constexpr std::string_view kTemperatureTest = "Temperature Sensor";
constexpr std::string_view kNoiseTest = "AIn Noise (16b counts)";
constexpr std::string_view kAccuracyTest = "Test AIn Accuracy";

struct Limits {
    std::optional<double> low;
    std::optional<double> high;
};

// One "Key: figure" of a results row's detail. suffix: the text the station
// writes after the number ("V" in "Vs: 5.012V"; "" in "Vs too low: 4.100").
// The limits are those every station build judges the figure by (the
// temperature's depend on the station, so only a failure's text states them).
struct LabelledFigure {
    std::string_view test;
    std::string_view key;
    std::string_view suffix;
    const char* name;
    const char* unit;
    Limits limits;
};

const LabelledFigure kLabelledFigures[] = {
    {kSupplyTest, "Vs", "V", "Supply Vs", "V", {4.2, 5.5}},
    {kSupplyTest, "Is", "A", "Supply current Is", "A", {}},
    {kSupplyTest, "Vs too low", "", "Supply Vs", "V", {4.2, 5.5}},
    {kSupplyTest, "Vs too low to Cal", "", "Supply Vs", "V", {4.2, 5.5}},
    {kSupplyTest, "Vs too high", "", "Supply Vs", "V", {4.2, 5.5}},
    {kRailsTest, "Vm+", "V", "Rail Vm+", "V", {11.0, 14.0}},
    {kRailsTest, "Vm-", "V", "Rail Vm-", "V", {-14.0, -11.0}},
    {kTemperatureTest, "Tin", "K", "Temperature internal", "K", {}},
    {kTemperatureTest, "Tex", "K", "Temperature external", "K", {}},
    {kTemperatureTest, "Int Temp", "K", "Temperature internal", "K", {}},
    {kTemperatureTest, "Ext Temp", "K", "Temperature external", "K", {}},
};

// The noise blocks in the order the station writes them (the last two on a
// Max unit only), with their limits in counts.
struct NoiseFigure {
    const char* name;
    double limit;
};
const NoiseFigure kNoiseFigures[] = {
    {"Noise range 0 res 1", 12.0}, {"Noise range 3 res 1", 110.0}, {"Noise range 0 res 8", 1.2},
    {"Noise range 3 res 8", 18.0}, {"Noise range 0 res 12", 0.37}, {"Noise range 3 res 12", 8.0},
};

// The accuracy figures, in % of the span: the high-speed path on ranges 0 to
// 3, then (Max unit) the high-resolution path on ranges 0 and 3.
constexpr size_t kRangeCount = 4;
const double kAccuracyLimitPercent[kRangeCount] = {0.01, 0.01, 0.02, 0.1};
constexpr size_t kAccuracyFigures = 4;
constexpr size_t kAccuracyFiguresMax = 6;

std::string AccuracyName(std::string_view path, size_t range) {
    return "Accuracy " + std::string(path) + " range " + std::to_string(range);
}

// text split at each separator.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

// "NUMBER" followed by exactly suffix.
bool FigureWithSuffix(std::string_view text, std::string_view suffix, double* value) {
    text = Trim(text);
    if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) {
        return false;
    }
    return ParseDecimal(text.substr(0, text.size() - suffix.size()), value);
}

void Add(std::vector<Measurement>* out, std::string name, double value, const char* unit,
         const Limits& limits) {
    out->push_back({std::move(name), value, unit, limits.low, limits.high});
}

// "Vs: 5.012V, Is: 0.123A", "Int Temp: 310.00K, 290.00 to 308.00 required".
void LabelledFigures(const ResultRow& row, std::vector<Measurement>* out) {
    const size_t first = out->size();
    for (std::string_view part : Split(row.detail, ", ")) {
        const size_t colon = part.find(": ");
        if (colon == std::string_view::npos) {
            // "LOW to HIGH required" states the limits of the figure before it.
            const std::vector<std::string_view> words = Split(Trim(part), " ");
            double low = 0;
            double high = 0;
            if (out->size() > first && words.size() == 4 && words[1] == "to" &&
                words[3] == "required" && ParseDecimal(words[0], &low) &&
                ParseDecimal(words[2], &high)) {
                out->back().low = low;
                out->back().high = high;
            }
            continue;
        }
        const std::string_view key = Trim(part.substr(0, colon));
        for (const LabelledFigure& figure : kLabelledFigures) {
            double value = 0;
            if (figure.test == row.name && figure.key == key &&
                FigureWithSuffix(part.substr(colon + 2), figure.suffix, &value)) {
                Add(out, figure.name, value, figure.unit, figure.limits);
                break;
            }
        }
    }
}

// "Noise: 1.0,2.0,0.12,0.34[,0.05,0.67]".
void NoiseFigures(const ResultRow& row, std::vector<Measurement>* out) {
    constexpr std::string_view kPrefix = "Noise: ";
    const std::string_view detail = row.detail;
    if (detail.substr(0, kPrefix.size()) != kPrefix) return;
    const std::vector<std::string_view> values = Split(detail.substr(kPrefix.size()), ",");
    if (values.size() > std::size(kNoiseFigures)) return;
    for (size_t i = 0; i < values.size(); ++i) {
        double value = 0;
        if (!ParseDecimal(Trim(values[i]), &value)) continue;
        Add(out, kNoiseFigures[i].name, value, "counts", {std::nullopt, kNoiseFigures[i].limit});
    }
}

// Passed: "RETRIES HS0,HS1,HS2,HS3[,HR0,HR3]"; failed: "Acc Err: HS 2 0.030, 0.020"
// (the figure and its limit).
void AccuracyFigures(const ResultRow& row, std::vector<Measurement>* out) {
    const std::string_view detail = row.detail;
    constexpr std::string_view kFailure = "Acc Err: ";
    if (detail.substr(0, kFailure.size()) == kFailure) {
        const std::vector<std::string_view> words = Split(detail.substr(kFailure.size()), " ");
        double value = 0;
        double limit = 0;
        if (words.size() != 4 || (words[0] != "HS" && words[0] != "HR") || words[1].size() != 1 ||
            words[1][0] < '0' || words[1][0] >= static_cast<char>('0' + kRangeCount) ||
            words[2].empty() || words[2].back() != ',' ||
            !ParseDecimal(words[2].substr(0, words[2].size() - 1), &value) ||
            !ParseDecimal(words[3], &limit)) {
            return;
        }
        Add(out, AccuracyName(words[0], static_cast<size_t>(words[1][0] - '0')), value, "%",
            {std::nullopt, limit});
        return;
    }
    const size_t space = detail.find(' ');
    double retries = 0;
    if (space == std::string_view::npos || !ParseDecimal(detail.substr(0, space), &retries)) {
        return;
    }
    const std::vector<std::string_view> values = Split(detail.substr(space + 1), ",");
    if (values.size() != kAccuracyFigures && values.size() != kAccuracyFiguresMax) return;
    for (size_t i = 0; i < values.size(); ++i) {
        const bool hs = i < kRangeCount;
        const size_t range = hs ? i : (i == kRangeCount ? 0 : kRangeCount - 1);
        double value = 0;
        if (!ParseDecimal(Trim(values[i]), &value)) continue;
        Add(out, AccuracyName(hs ? "HS" : "HR", range), value, "%",
            {std::nullopt, kAccuracyLimitPercent[range]});
    }
}

}  // namespace

std::vector<Measurement> MeasurementsOfRow(const ResultRow& row) {
    std::vector<Measurement> out;
    if (row.name == kNoiseTest) {
        NoiseFigures(row, &out);
    } else if (row.name == kAccuracyTest) {
        AccuracyFigures(row, &out);
    } else if (row.name == kSupplyTest || row.name == kRailsTest || row.name == kTemperatureTest) {
        LabelledFigures(row, &out);
    }
    return out;
}

std::vector<Measurement> MeasurementsOfCalItem(const CalibrationItem& item) {
    // The meter's identity items carry text, whatever it looks like.
    constexpr std::string_view kMeterItems = "Meter ";
    if (!item.hasNumber || item.label.empty() ||
        std::string_view(item.label).substr(0, kMeterItems.size()) == kMeterItems) {
        return {};
    }
    return {{item.label, item.number, "", std::nullopt, std::nullopt}};
}

std::vector<Measurement> MeasurementsOfUpload(const Upload& upload) {
    std::vector<Measurement> out;
    const bool cal = upload.verb == "cal";
    for (const std::string& item : upload.items) {
        std::vector<Measurement> figures = cal ? MeasurementsOfCalItem(SplitCalibrationItem(item))
                                               : MeasurementsOfRow(SplitResultRow(item));
        for (Measurement& figure : figures) out.push_back(std::move(figure));
    }
    return out;
}

}  // namespace qdts
