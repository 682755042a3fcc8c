// Firmware images on the simulated K5: the transfer size the unit reports in
// 49900, which decides whether it takes 256-byte flash writes. The image
// areas, the information pages and their keys are part of the flash map.
#include "sim/k5_model.h"

namespace sim {

void K5Model::SetTransferSize(uint16_t first, uint16_t second) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t words[2] = {first, second};
    registers_.SetWords(kTransferSizeRegister, words, 2);
}

}  // namespace sim
