// Digital lines of the simulated K5: registers, nets and the jig's wiring.
#include "sim/k5_model.h"

namespace sim {

namespace {

// Node of the ground net in the net computation.
constexpr int kGroundNode = kDioLineCount;
constexpr int kNodeCount = kDioLineCount + 1;

uint16_t PortLineBits(int port) {
    return static_cast<uint16_t>((1u << kDioPortWidth[port]) - 1);
}

struct Nets {
    int parent[kNodeCount];
    Nets() {
        for (int i = 0; i < kNodeCount; ++i) parent[i] = i;
    }
    int Find(int n) {
        while (parent[n] != n) n = parent[n] = parent[parent[n]];
        return n;
    }
    void Join(int a, int b) { parent[Find(a)] = Find(b); }
};

}  // namespace

void K5Model::DefineDio() {
    for (int line = 0; line < kDioLineCount; ++line) {
        core_.Add(
            static_cast<uint16_t>(kDioLineStateBase + line), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, line](RegisterIo& io) {
                io.words[0] = static_cast<uint16_t>(DioLevelLocked(line));
                return 0;
            },
            // Writing a line's own state makes it an output at that level; the
            // port's write mask does not apply.
            [this, line](const RegisterIo& io) {
                dio_.latch[line] = io.words[0] != 0;
                dio_.output[line] = true;
                return 0;
            });
    }
    for (int port = 0; port < kDioPortCount; ++port) {
        const int first = kDioPortFirstLine[port];
        const int width = kDioPortWidth[port];
        core_.Add(
            static_cast<uint16_t>(kDioPortStateBase + port), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, port](RegisterIo& io) {
                io.words[0] = DioPortLevels(port);
                return 0;
            },
            [this, port, first, width](const RegisterIo& io) {
                for (int b = 0; b < width; ++b) {
                    if ((dio_.mask[port] >> b) & 1) continue;
                    dio_.latch[first + b] = ((io.words[0] >> b) & 1) != 0;
                }
                return 0;
            });
        core_.Add(
            static_cast<uint16_t>(kDioPortDirectionBase + port), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, first, width](RegisterIo& io) {
                uint16_t bits = 0;
                for (int b = 0; b < width; ++b) {
                    if (dio_.output[first + b]) bits = static_cast<uint16_t>(bits | (1u << b));
                }
                io.words[0] = bits;
                return 0;
            },
            [this, port, first, width](const RegisterIo& io) {
                for (int b = 0; b < width; ++b) {
                    if ((dio_.mask[port] >> b) & 1) continue;
                    dio_.output[first + b] = ((io.words[0] >> b) & 1) != 0;
                }
                return 0;
            });
        core_.Add(
            static_cast<uint16_t>(kDioPortMaskBase + port), 1, RegisterType::kU16, kAccessReadWrite,
            [this, port](RegisterIo& io) {
                io.words[0] = dio_.mask[port];
                return 0;
            },
            [this, port](const RegisterIo& io) {
                dio_.mask[port] = static_cast<uint16_t>(io.words[0] & kDioPortBits);
                return 0;
            });
    }
    ResetDioLocked();
    core_.OnRestart([this] { ResetDioLocked(); });
}

// Power-up: every line an input with its latch low and no write mask. Faults
// are physical and stay.
void K5Model::ResetDioLocked() {
    for (int line = 0; line < kDioLineCount; ++line) {
        dio_.output[line] = false;
        dio_.latch[line] = false;
    }
    for (uint16_t& m : dio_.mask) m = 0;
}

int K5Model::DioLevelLocked(int line) const {
    Nets nets;
    if (jig_.attached) {
        for (int i = 0; i < kJigWireCount; ++i) {
            if (jig_.wireBroken[i]) continue;
            const JigWire& w = kJigWires[i];
            nets.Join(w.a, w.b == kJigGround ? kGroundNode : w.b);
        }
        for (int b = 0; b < kJigCodeLines; ++b) {
            if (((jig_.wiredCode >> b) & 1) == 0) nets.Join(kDioPortFirstLine[0] + b, kGroundNode);
        }
    }
    for (int i = 0; i < dio_.shortCount; ++i) nets.Join(dio_.shortA[i], dio_.shortB[i]);

    const int net = nets.Find(line);
    if (nets.Find(kGroundNode) == net) return 0;
    bool stuckLow = false;
    bool stuckHigh = false;
    bool drivenLow = false;
    for (int other = 0; other < kDioLineCount; ++other) {
        if (nets.Find(other) != net) continue;
        if (dio_.stuck[other] == DioStuck::kLow) stuckLow = true;
        if (dio_.stuck[other] == DioStuck::kHigh) stuckHigh = true;
        if (dio_.output[other] && !dio_.latch[other]) drivenLow = true;
    }
    if (stuckLow) return 0;
    if (stuckHigh) return 1;
    // Driven high or only pulled up: high either way.
    return drivenLow ? 0 : 1;
}

uint16_t K5Model::DioPortLevels(int port) {
    uint16_t bits = 0;
    for (int b = 0; b < kDioPortWidth[port]; ++b) {
        const int line = kDioPortFirstLine[port] + b;
        int level = DioLevelLocked(line);
        if (dio_.lowGlitchReads[line] > 0) {
            --dio_.lowGlitchReads[line];
            level = 0;
        }
        if (level != 0) bits = static_cast<uint16_t>(bits | (1u << b));
    }
    return static_cast<uint16_t>(bits & PortLineBits(port));
}

void K5Model::ShortDioLines(int lineA, int lineB) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lineA < 0 || lineA >= kDioLineCount || lineB < 0 || lineB >= kDioLineCount) return;
    if (dio_.shortCount >= K5DioState::kMaxShorts) return;
    dio_.shortA[dio_.shortCount] = lineA;
    dio_.shortB[dio_.shortCount] = lineB;
    ++dio_.shortCount;
}

void K5Model::SetDioLineStuck(int line, DioStuck stuck) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line < 0 || line >= kDioLineCount) return;
    dio_.stuck[line] = stuck;
}

void K5Model::InjectDioLowGlitch(int line, int reads) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line < 0 || line >= kDioLineCount) return;
    dio_.lowGlitchReads[line] = reads;
}

void K5Model::ClearDioFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int line = 0; line < kDioLineCount; ++line) {
        dio_.stuck[line] = DioStuck::kNone;
        dio_.lowGlitchReads[line] = 0;
    }
    dio_.shortCount = 0;
}

int K5Model::DioLineLevel(int line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line < 0 || line >= kDioLineCount) return 0;
    return DioLevelLocked(line);
}

bool K5Model::DioLineIsOutput(int line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line < 0 || line >= kDioLineCount) return false;
    return dio_.output[line];
}

}  // namespace sim
