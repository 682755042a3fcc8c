// The simulated test server's request parser: request lines of any bytes on
// one connection, hello or not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "sim/qdts_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    sim::QdtsModel model;
    sim::QdtsSession session;
    session.helloAccepted = input.ConsumeBool();
    for (int i = 0; i < 16 && input.remaining_bytes() > 0; ++i) {
        const std::string line = input.ConsumeRandomLengthString(sim::kQdtsMaxLineBytes);
        std::string reply;
        model.HandleLine(&session, line.data(), line.size(), &reply);
    }
    return 0;
}
