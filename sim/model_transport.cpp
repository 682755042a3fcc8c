/*
 * Implements the in-process transport. Connect asks the handler whether it accepts a connection.
 * Exchange passes one request, with the stored context, to the handler's HandleAdu and turns the
 * device's action into a library status, copying the reply out only when it fits.
 */
#include "sim/model_transport.h"

#include <cstring>

#include "dravlekm/QDM.h"

namespace sim {

ModelTransport::ModelTransport(AduHandler* handler, const RequestContext& context)
    : handler_(handler), context_(context) {}

int32_t ModelTransport::Connect() {
    if (handler_ == nullptr) return QDM_INVALID_PARAMETER;
    return handler_->AcceptConnection(context_) ? 0 : QDM_DEVICE_NOT_FOUND;
}

int32_t ModelTransport::Exchange(const uint8_t* request, size_t length, uint8_t* reply,
                                 size_t capacity, size_t* replyLength) {
    // Zeroing the length first means that, whenever the out pointer is non-null, the caller sees
    // length 0 on every failure path below.
    if (replyLength != nullptr) *replyLength = 0;
    if (handler_ == nullptr || request == nullptr || reply == nullptr || replyLength == nullptr) {
        return QDM_INVALID_PARAMETER;
    }
    if (length > kMaxAduBytes) return QDM_REQUEST_TOO_LONG;
    // The count rises before the handler runs, so unanswered and dropped requests are counted;
    // refused arguments and oversized requests are not.
    ++exchanges_;
    // The device's reply is built whole before it is offered to the caller.
    uint8_t buffer[kMaxAduBytes];
    size_t built = 0;
    const AduAction action =
        handler_->HandleAdu(request, length, buffer, sizeof buffer, &built, context_);
    switch (action) {
        case AduAction::kReply:
            break;
        case AduAction::kNoReply:
            return QDM_REPLY_TIMEOUT;
        case AduAction::kDropConnection:
            return QDM_CONNECTION_LOST;
        case AduAction::kReplyTooLarge:
            return QDM_REPLY_TOO_LONG;
    }
    // A reply is copied only whole: with capacity 12 and a 13-byte reply nothing is written and
    // *replyLength stays 0.
    if (built > capacity) return QDM_REPLY_TOO_LONG;
    std::memcpy(reply, buffer, built);
    *replyLength = built;
    return 0;
}

}  // namespace sim
