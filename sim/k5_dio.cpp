// Digital lines of the simulated K5: registers, nets and the jig's wiring.
#include "sim/k5_dio.h"

namespace sim {

namespace {

// Node of the ground net in the net computation.
constexpr int kGroundNode = kDioLineCount;
// The extra node past the last line stands for ground, so nets has one slot per line plus ground.
constexpr int kNodeCount = kDioLineCount + 1;

// Low bits for the port's width; for example port 3 with width 3 gives 0x7, which clears any bit
// above its last line.
uint16_t PortLineBits(int port) {
    return static_cast<uint16_t>((1u << kDioPortWidth[port]) - 1);
}

// Union-find over the lines and ground. Find halves the path as it walks, and Join links one root
// under the other.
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

// Each line gets its own state register. Each port gets state, direction and mask registers. The
// line and port state registers share the same latches and output flags.
K5Dio::K5Dio(DeviceCore& core, const K5Jig& jig) : jig_(jig) {
    for (int line = 0; line < kDioLineCount; ++line) {
        core.Add(
            static_cast<uint16_t>(kDioLineStateBase + line), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, line](RegisterIo& io) {
                // Reads the level the net resolves to, not the line's latch, so a line driven high
                // but tied to ground reads 0.
                io.words[0] = static_cast<uint16_t>(Level(line));
                return 0;
            },
            // Writing a line's own state makes it an output at that level; the
            // port's write mask does not apply.
            [this, line](const RegisterIo& io) {
                state_.latch[line] = io.words[0] != 0;
                state_.output[line] = true;
                return 0;
            });
    }
    for (int port = 0; port < kDioPortCount; ++port) {
        const int first = kDioPortFirstLine[port];
        const int width = kDioPortWidth[port];
        core.Add(
            static_cast<uint16_t>(kDioPortStateBase + port), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, port](RegisterIo& io) {
                io.words[0] = PortLevels(port);
                return 0;
            },
            [this, port, first, width](const RegisterIo& io) {
                // Only latches change here; the line's direction stays as it was. Bits set in the
                // port's mask keep their old latch.
                for (int b = 0; b < width; ++b) {
                    if ((state_.mask[port] >> b) & 1) continue;
                    state_.latch[first + b] = ((io.words[0] >> b) & 1) != 0;
                }
                return 0;
            });
        core.Add(
            static_cast<uint16_t>(kDioPortDirectionBase + port), 1, RegisterType::kU16,
            kAccessReadWrite,
            [this, first, width](RegisterIo& io) {
                // Direction bits are built from the per-line output flags, so writes through a
                // line's own register show up here too.
                uint16_t bits = 0;
                for (int b = 0; b < width; ++b) {
                    if (state_.output[first + b]) bits = static_cast<uint16_t>(bits | (1u << b));
                }
                io.words[0] = bits;
                return 0;
            },
            [this, port, first, width](const RegisterIo& io) {
                // Masked bits keep their direction, just as masked latches do in the state write.
                for (int b = 0; b < width; ++b) {
                    if ((state_.mask[port] >> b) & 1) continue;
                    state_.output[first + b] = ((io.words[0] >> b) & 1) != 0;
                }
                return 0;
            });
        core.Add(
            static_cast<uint16_t>(kDioPortMaskBase + port), 1, RegisterType::kU16, kAccessReadWrite,
            [this, port](RegisterIo& io) {
                io.words[0] = state_.mask[port];
                return 0;
            },
            [this, port](const RegisterIo& io) {
                // Only the low eight bits are kept, which covers the widest port of eight lines.
                state_.mask[port] = static_cast<uint16_t>(io.words[0] & kDioPortBits);
                return 0;
            });
    }
    // Runs once at construction and again on every restart; faults are not touched.
    Reset();
    core.OnRestart([this] { Reset(); });
}

// Power-up: every line an input with its latch low and no write mask. Faults
// are physical and stay.
void K5Dio::Reset() {
    for (int line = 0; line < kDioLineCount; ++line) {
        state_.output[line] = false;
        state_.latch[line] = false;
    }
    for (uint16_t& m : state_.mask) m = 0;
}

int K5Dio::Level(int line) const {
    // Nets are rebuilt on every call from the jig's wiring, its code and the injected shorts, so a
    // change to any of them applies on the next read.
    Nets nets;
    if (jig_.Attached()) {
        for (int i = 0; i < kJigWireCount; ++i) {
            if (!jig_.WireIntact(i)) continue;
            const JigWire& w = kJigWires[i];
            nets.Join(w.a, w.b == kJigGround ? kGroundNode : w.b);
        }
        for (int b = 0; b < kJigCodeLines; ++b) {
            if (((jig_.WiredCode() >> b) & 1) == 0) {
                nets.Join(kDioPortFirstLine[0] + b, kGroundNode);
            }
        }
    }
    for (int i = 0; i < state_.shortCount; ++i) nets.Join(state_.shortA[i], state_.shortB[i]);

    const int net = nets.Find(line);
    // Ground decides first: a grounded net reads 0 even if a line on it is stuck high or driven
    // high.
    if (nets.Find(kGroundNode) == net) return 0;
    bool stuckLow = false;
    bool stuckHigh = false;
    bool drivenLow = false;
    // Scans every line on the net; a stuck low beats a stuck high, and either beats a low driver.
    for (int other = 0; other < kDioLineCount; ++other) {
        if (nets.Find(other) != net) continue;
        if (state_.stuck[other] == DioStuck::kLow) stuckLow = true;
        if (state_.stuck[other] == DioStuck::kHigh) stuckHigh = true;
        if (state_.output[other] && !state_.latch[other]) drivenLow = true;
    }
    if (stuckLow) return 0;
    if (stuckHigh) return 1;
    // Driven high or only pulled up: high either way.
    return drivenLow ? 0 : 1;
}

// Not const, because it counts down glitch reads.
uint16_t K5Dio::PortLevels(int port) {
    uint16_t bits = 0;
    for (int b = 0; b < kDioPortWidth[port]; ++b) {
        const int line = kDioPortFirstLine[port] + b;
        int level = Level(line);
        // Each port read uses up one glitch read per line and forces that bit low; LineLevel uses
        // Level directly, so it neither sees nor uses up glitches.
        if (state_.lowGlitchReads[line] > 0) {
            --state_.lowGlitchReads[line];
            level = 0;
        }
        if (level != 0) bits = static_cast<uint16_t>(bits | (1u << b));
    }
    return static_cast<uint16_t>(bits & PortLineBits(port));
}

void K5Dio::ShortLines(int lineA, int lineB) {
    if (lineA < 0 || lineA >= kDioLineCount || lineB < 0 || lineB >= kDioLineCount) return;
    // Shorts past kMaxShorts are dropped without notice.
    if (state_.shortCount >= K5DioState::kMaxShorts) return;
    state_.shortA[state_.shortCount] = lineA;
    state_.shortB[state_.shortCount] = lineB;
    ++state_.shortCount;
}

void K5Dio::SetLineStuck(int line, DioStuck stuck) {
    if (line < 0 || line >= kDioLineCount) return;
    state_.stuck[line] = stuck;
}

void K5Dio::InjectLowGlitch(int line, int reads) {
    if (line < 0 || line >= kDioLineCount) return;
    // Replaces any remaining count; it does not add to it.
    state_.lowGlitchReads[line] = reads;
}

// Latches, directions and masks are kept; only the faults are cleared.
void K5Dio::ClearFaults() {
    for (int line = 0; line < kDioLineCount; ++line) {
        state_.stuck[line] = DioStuck::kNone;
        state_.lowGlitchReads[line] = 0;
    }
    state_.shortCount = 0;
}

int K5Dio::LineLevel(int line) const {
    if (line < 0 || line >= kDioLineCount) return 0;
    return Level(line);
}

bool K5Dio::LineIsOutput(int line) const {
    if (line < 0 || line >= kDioLineCount) return false;
    return state_.output[line];
}

}  // namespace sim
