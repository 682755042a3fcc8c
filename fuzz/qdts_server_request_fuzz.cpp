// The production test server's request parser: request lines of any bytes,
// with the splitting of upload items and the texts made for storage and logs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qdts/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    for (int i = 0; i < 16 && input.remaining_bytes() > 0; ++i) {
        const std::string raw = input.ConsumeRandomLengthString(20000);
        const qdts::Request request = qdts::ParseRequest(qdts::StripLineEnd(raw));
        if (request.kind == qdts::RequestKind::kUpload) {
            for (const std::string& item : request.upload.items) {
                const qdts::ResultRow row = qdts::SplitResultRow(item);
                const qdts::CalibrationItem cal = qdts::SplitCalibrationItem(item);
                // Stored texts are valid UTF-8: cleaning them again changes nothing.
                const std::string clean = qdts::ValidUtf8(row.name + row.detail + cal.label);
                if (qdts::ValidUtf8(clean) != clean) std::abort();
            }
        }
        if (request.kind == qdts::RequestKind::kInvalid && request.error.empty()) std::abort();
        if (qdts::Printable(raw, 200).size() > 200 * 4 + 3) std::abort();
    }
    return 0;
}
