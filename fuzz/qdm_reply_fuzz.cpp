// The device library's reply framing: every exchange of a handle over an
// in-process transport is answered with fuzzed bytes of any length (exception
// forms included), through the feedback call, the by-address and by-name calls
// and the stream calls.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "fuzz/fuzz_support.h"

namespace {

// Each exchange takes its reply from the input. A control byte decides whether
// the reply carries the request's transaction id and a matching MBAP length
// (so that the fuzzer gets past the header checks), or fails in the transport.
class FuzzedTransport : public qdm::Transport {
  public:
    // The transport holds no bytes of its own: it consumes from the same provider as the operation
    // loop, so each operation's choices and the replies to its exchanges interleave in one input
    // stream. The provider must outlive the transport.
    explicit FuzzedTransport(FuzzedDataProvider* input) : input_(input) {}

    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        // Once the input is spent, each further exchange reports a time-out instead of an empty
        // reply.
        if (input_->remaining_bytes() == 0) return QDM_REPLY_TIMEOUT;
        const uint8_t control = input_->ConsumeIntegral<uint8_t>();
        // A control byte whose top three bits are all set (0xE0 to 0xFF, 32 of the 256 values)
        // fails the exchange as a lost connection.
        if ((control & 0xE0) == 0xE0) return QDM_CONNECTION_LOST;
        // ConsumeBytes hands back fewer than the wanted count when the input runs short, so the
        // reply length depends on both the draw and what remains.
        const size_t wanted = input_->ConsumeIntegralInRange<size_t>(0, 1600);
        std::vector<uint8_t> bytes = input_->ConsumeBytes<uint8_t>(wanted);
        // A reply larger than the caller's buffer is refused rather than cut to fit.
        if (bytes.size() > capacity) return QDM_REPLY_TOO_LONG;
        // Both buffers must hold at least 8 bytes before header bytes are copied. Bytes 0 to 3 and
        // byte 6 then come from the request.
        if ((control & 1) != 0 && bytes.size() >= 8 && length >= 8) {
            std::memcpy(bytes.data(), request, 4);  // transaction and protocol ids
            bytes[6] = request[6];
        }
        // Byte 7 is the byte the feedback case below sets to 76.
        if ((control & 2) != 0 && bytes.size() >= 8 && length >= 8) bytes[7] = request[7];
        // The MBAP length counts the bytes after the first six. For example, a 12-byte reply gets
        // length 6.
        if ((control & 4) != 0 && bytes.size() >= 6) {
            fuzz::PutU16(bytes.data() + 4, static_cast<uint16_t>(bytes.size() - 6));
        }
        // The copy is skipped for an empty reply, whose data pointer may be null.
        if (!bytes.empty()) std::memcpy(reply, bytes.data(), bytes.size());
        *replyLength = bytes.size();
        return 0;
    }

  private:
    FuzzedDataProvider* input_;
};

// The by-name cases pick from all four names by index 0 to 3. The multi-name read uses only the
// first three.
const char* const kNames[] = {"AIN0_RANGE", "STREAM_ENABLE", "SERIAL_NUMBER", "NO_SUCH_NAME"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FreshEnv();
    FuzzedDataProvider input(data, size);
    FuzzedTransport transport(&input);
    int32_t handle = 0;
    if (qdm::OpenTransport(&transport, &handle) != 0) return 0;
    // The loop runs at most 16 operations and stops as soon as the input is spent.
    for (int op = 0; op < 16 && input.remaining_bytes() > 0; ++op) {
        switch (input.ConsumeIntegralInRange<int>(0, 8)) {
            case 0: {
                // The packet is zeroed apart from two header fields. The MBAP length at bytes 4
                // and 5 is drawn from 0 to 1600 and need not agree with the packet's size. Byte 7
                // is 76.
                uint8_t packet[QDM_MBFB_PACKET_SIZE] = {};
                const size_t requestLength = input.ConsumeIntegralInRange<size_t>(0, 1600);
                fuzz::PutU16(packet + 4, static_cast<uint16_t>(requestLength));
                packet[7] = 76;
                int32_t errorAddress = 0;
                QDM_MBFBComm(handle, input.ConsumeIntegral<uint8_t>(), packet, &errorAddress);
                break;
            }
            case 1: {
                double value = 0.0;
                // The range -1 to 65536 reaches one past each end of the 16-bit address range.
                QDM_eReadAddress(handle, input.ConsumeIntegralInRange<int32_t>(-1, 65536),
                                 input.ConsumeIntegralInRange<int32_t>(0, 4), &value);
                break;
            }
            case 2:
                QDM_eWriteAddress(handle, input.ConsumeIntegralInRange<int32_t>(-1, 65536),
                                  input.ConsumeIntegralInRange<int32_t>(0, 4),
                                  input.ConsumeFloatingPoint<double>());
                break;
            case 3: {
                double value = 0.0;
                QDM_eReadName(handle, kNames[input.ConsumeIntegralInRange<int>(0, 3)], &value);
                break;
            }
            case 4:
                QDM_eWriteName(handle, kNames[input.ConsumeIntegralInRange<int>(0, 3)],
                               input.ConsumeFloatingPoint<double>());
                break;
            case 5: {
                const char* names[3] = {kNames[0], kNames[1], kNames[2]};
                double values[3] = {};
                int32_t errorAddress = 0;
                // A count of 0 asks for an empty batch.
                QDM_eReadNames(handle, input.ConsumeIntegralInRange<int32_t>(0, 3), names, values,
                               &errorAddress);
                break;
            }
            case 6: {
                const int32_t addresses[4] = {0, 2, 4, 6};
                double rate = input.ConsumeFloatingPoint<double>();
                QDM_eStreamStart(handle, input.ConsumeIntegralInRange<int32_t>(0, 2000),
                                 input.ConsumeIntegralInRange<int32_t>(1, 4), addresses, &rate);
                break;
            }
            case 7: {
                // The buffer is sized for the largest stream case 6 can start: 2000 scans times 4
                // addresses.
                std::vector<double> values(2000 * 4);
                int32_t deviceBacklog = 0;
                int32_t libraryBacklog = 0;
                QDM_eStreamRead(handle, values.data(), &deviceBacklog, &libraryBacklog);
                break;
            }
            default:
                QDM_eStreamStop(handle);
                break;
        }
    }
    // The handle is closed however the operations ended.
    QDM_Close(handle);
    return 0;
}
