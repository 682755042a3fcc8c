// The simulated K5's request parser: request ADUs of any bytes and length,
// each answered into a reply buffer of any capacity. The input is a sequence
// of records: control byte, reply capacity (2 bytes), request length (2 bytes),
// then the request. Control bit 0 fixes the MBAP length to the request's,
// bit 1 the protocol id to 0, so that the function parsers are reached; bit 2
// moves the station clock on; bits 6-7 are the interface the request came in on.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/adu.h"
#include "sim/k5_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    // One unit for many inputs (its 8 MiB flash is costly to build): each input
    // starts 10 s after the one before ended, past any restart it began. The
    // unit is built anew long before the clock could overflow.
    static sim::K5Model* unit = nullptr;
    static int64_t clock = 0;
    if (unit == nullptr || clock > (int64_t{1} << 60)) {
        delete unit;
        unit = new sim::K5Model(env);
        clock = 0;
    }
    clock += 10LL * 1000000000LL;
    env->nowNanos = clock;
    size_t p = 0;
    for (int i = 0; i < 16 && p + 5 <= size; ++i) {
        const uint8_t control = data[p];
        const size_t capacity = fuzz::GetU16(data + p + 1) % (sim::kMaxAduBytes + 9);
        size_t length = fuzz::GetU16(data + p + 3);
        p += 5;
        if (length > size - p) length = size - p;
        std::vector<uint8_t> request(data + p, data + p + length);
        p += length;
        if ((control & 1) != 0 && request.size() >= 6) {
            fuzz::PutU16(request.data() + 4, static_cast<uint16_t>(request.size() - 6));
        }
        if ((control & 2) != 0 && request.size() >= 4) request[2] = request[3] = 0;
        std::vector<uint8_t> reply(capacity);
        size_t replyLength = 0;
        sim::RequestContext context;
        context.interfaceTag = control >> 6;
        unit->HandleAdu(request.data(), request.size(), reply.data(), reply.size(), &replyLength,
                        context);
        if ((control & 4) != 0) env->Advance(control * 100);
    }
    clock = env->nowNanos;
    return 0;
}
