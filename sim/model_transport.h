// Library transport that hands each request straight to a simulated device in
// the same process: no sockets and no waiting, so unit tests stay fast and
// deterministic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravlekm/transport.h"
#include "sim/adu.h"

namespace sim {

class ModelTransport : public qdm::Transport {
  public:
    // The handler must outlive the transport.
    explicit ModelTransport(AduHandler* handler, const RequestContext& context = RequestContext{});

    // kReply: 0 and the reply; kNoReply: QDM_REPLY_TIMEOUT at once;
    // kDropConnection: QDM_CONNECTION_LOST; a reply longer than capacity:
    // QDM_REPLY_TOO_LONG with nothing copied.
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override;
    // 0 when the device accepts the connection, else QDM_DEVICE_NOT_FOUND (as
    // an address where nothing answers).
    int32_t Connect() override;

    int32_t exchanges() const { return exchanges_; }

  private:
    AduHandler* handler_;
    RequestContext context_;
    int32_t exchanges_ = 0;
};

}  // namespace sim
