// The figures a station's upload carries, as measurement records: the
// accuracy and noise figures per range, temperatures, supply and rail
// readings from the results rows, and every numeric calibration constant.
// Pure functions of the upload's text: the server stores their records beside
// the upload, and the schema step that fills the table for runs stored before
// parses each stored line the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qdts/protocol.h"

namespace qdts {

struct Measurement {
    std::string name;  // stable: "Accuracy HS range 2", "Noise range 3 res 8", "HS 10.0V PSlope"
    double value = 0;
    std::string unit;  // "%", "counts", "V", "A", "K", "" for a calibration constant
    std::optional<double> low;
    std::optional<double> high;
};

// The figures of one results row ("Test AIn Accuracy : Passed : 0 0.003,...").
// Rows that carry no figure give none; a figure that is not a finite decimal
// number ("nan", cut off) is left out.
std::vector<Measurement> MeasurementsOfRow(const ResultRow& row);

// The figure of one calibration item ("HS 10.0V PSlope:0.000315"); none for
// the meter's identity or a value that is not a decimal number.
std::vector<Measurement> MeasurementsOfCalItem(const CalibrationItem& item);

// Every figure of an upload (results or calibration), in the upload's order.
std::vector<Measurement> MeasurementsOfUpload(const Upload& upload);

}  // namespace qdts
