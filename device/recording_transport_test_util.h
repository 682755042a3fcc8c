// A transport for unit tests that records every request ADU and answers with
// scripted reply data (or a scripted library error).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/byte_order.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"

namespace qdt {

class RecordingTransport : public qdm::Transport {
  public:
    struct Answer {
        int32_t error;              // nonzero: the exchange fails with this code
        std::vector<uint8_t> data;  // reply bytes after the 8-byte header
    };

    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        requests.emplace_back(request, request + length);
        Answer answer = answers.empty() ? Answer{0, {}} : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (answer.error != 0) return answer.error;
        size_t total = 8 + answer.data.size();
        if (total > capacity) return QDM_REPLY_TOO_LONG;
        std::memcpy(reply, request, 4);  // transaction and protocol ids
        PutU16BE(reply + 4, static_cast<uint16_t>(total - 6));
        reply[6] = request[6];
        reply[7] = request[7];
        if (!answer.data.empty()) std::memcpy(reply + 8, answer.data.data(), answer.data.size());
        *replyLength = total;
        return 0;
    }

    // The request body after the 8-byte header of request i.
    std::vector<uint8_t> Body(size_t i) const {
        return std::vector<uint8_t>(requests[i].begin() + 8, requests[i].end());
    }

    std::vector<std::vector<uint8_t>> requests;
    std::deque<Answer> answers;
};

}  // namespace qdt
