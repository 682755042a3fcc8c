/*
 * Picks catalogue rows by the station option mask and collects the result lines that go into the
 * upload.
 */
#include "run/catalogue.h"

namespace qdt {

bool RowWanted(const TestEntry& row, uint32_t options) {
    uint32_t matched = row.includeFlags & options & kIncludeOptionBits;
    // With kIncludeAllBits set, every include bit must be in options. For example, a jig
    // calibration row passes under the calibration mask but fails under the functional one;
    // without that bit, one shared bit is enough.
    bool included = (row.includeFlags & kIncludeAllBits) != 0
                        ? matched == (row.includeFlags & kIncludeOptionBits)
                        : matched != 0;
    return included && (row.excludeFlags & options) == 0;
}

int32_t SelectTests(const TestEntry* catalogue, uint32_t options, TestResult* results) {
    int32_t count = 0;
    for (const TestEntry* row = catalogue; row->function != nullptr && count < kMaxTests; ++row) {
        if (!RowWanted(*row, options)) continue;
        TestResult& result = results[count++];
        result.name = row->name;
        result.status = kStatusNotRun;
        result.detail[0] = '\0';
        result.function = row->function;
        result.uploaded = (row->rowFlags & kRowNotUploaded) == 0;
    }
    return count;
}

void CollectUploadRows(const TestResult* results, char* const* lines, int32_t count,
                       UploadRows* upload) {
    upload->count = 0;
    if (count > kMaxTests) count = kMaxTests;
    for (int32_t i = 0; i < count; ++i) {
        if (!results[i].uploaded) continue;
        // Flagged rows are skipped first, so only an uploaded row that has not run ends the list.
        if (lines[i] == nullptr) break;
        upload->lines[upload->count++] = lines[i];
    }
}

}  // namespace qdt
