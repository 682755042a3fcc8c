// The feedback reply unpacking: a batch of read and write frames of any shape
// exchanged with a transport that answers with fuzzed bytes, the read frames
// then filled from the reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/feedback.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "fuzz/fuzz_support.h"

namespace {

// Answers with the request's header (so that the library's header checks pass
// unless the input says otherwise) followed by fuzzed data.
class FuzzedTransport : public qdm::Transport {
  public:
    FuzzedTransport(const uint8_t* data, size_t size, bool keepHeader)
        : data_(data), size_(size), keepHeader_(keepHeader) {}

    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        if (keepHeader_) {
            const size_t total = 8 + size_;
            if (total > capacity || length < 8) return QDM_REPLY_TOO_LONG;
            std::memcpy(reply, request, 8);
            fuzz::PutU16(reply + 4, static_cast<uint16_t>(total - 6));
            if (size_ > 0) std::memcpy(reply + 8, data_, size_);
            *replyLength = total;
        } else {
            if (size_ > capacity) return QDM_REPLY_TOO_LONG;
            if (size_ > 0) std::memcpy(reply, data_, size_);
            *replyLength = size_;
        }
        return 0;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    bool keepHeader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FreshEnv();
    FuzzedDataProvider input(data, size);
    const bool keepHeader = input.ConsumeBool();
    const int32_t frameCount = input.ConsumeIntegralInRange<int32_t>(0, 8);
    std::vector<qdt::FeedbackFrame> frames(static_cast<size_t>(frameCount));
    for (qdt::FeedbackFrame& frame : frames) {
        const int32_t address = input.ConsumeIntegralInRange<int32_t>(0, 65535);
        const int32_t count = input.ConsumeIntegralInRange<int32_t>(-1, 256);
        const int32_t type = input.ConsumeIntegralInRange<int32_t>(-1, 4);
        if (input.ConsumeBool()) {
            qdt::InitReadFrame(&frame, address, count, type);
        } else {
            qdt::InitWriteFrame(&frame, address, count, type, input.ConsumeFloatingPoint<double>());
        }
    }
    std::vector<uint8_t> reply = input.ConsumeRemainingBytes<uint8_t>();
    FuzzedTransport transport(reply.data(), reply.size(), keepHeader);
    int32_t handle = 0;
    if (qdm::OpenTransport(&transport, &handle) != 0) return 0;
    qdt::FeedbackTransaction(handle, frameCount, frames.data());
    QDM_Close(handle);
    return 0;
}
