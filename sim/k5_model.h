// The simulated K5: a register device (sim/register_device.h) made of its
// features as components (identity, settings, jig, digital lines, analog side,
// converter and calibration, network, stream; their graph is in sim/README.md).
// The model builds and wires them, keeps the unit's restart bookkeeping, faults
// and counters, and answers the device hooks. One model serves in-process
// (ModelTransport), over TCP (ModbusServer) and in the simulated bench. Every
// public operation takes the model's lock; callers reach the components
// through With(), under the same lock, so a server thread may drive the unit
// while a test thread inspects it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>

#include "sim/k5_analog.h"
#include "sim/k5_calibration.h"
#include "sim/k5_dio.h"
#include "sim/k5_identity.h"
#include "sim/k5_jig.h"
#include "sim/k5_network.h"
#include "sim/k5_settings.h"
#include "sim/k5_stream.h"
#include "sim/register_device.h"

namespace sim {

// Register addresses. Digital line 5 is the jig's test-chain source select.
constexpr uint16_t kChainSourceSelectRegister = 2005;
constexpr uint16_t kTransferSizeRegister = 49900;    // two u16; 512 first: 256-byte writes
constexpr uint16_t kSoftResetRegister = 61994;       // u32: any write restarts the unit
constexpr uint16_t kRestartCommandRegister = 61996;  // u32: the restart word restarts it
constexpr uint32_t kRestartWord = 0x51440020;

// How long the unit answers nothing after a restart, unless a test sets other times.
constexpr int64_t kDefaultSoftResetDowntimeMs = 500;
constexpr int64_t kDefaultRestartDowntimeMs = 3000;

// A transfer size (49900) that lets the unit take 256-byte flash writes.
constexpr uint16_t kLargeTransferSize = 512;

// Flash region keys.
constexpr uint32_t kWebPagesKey = 0x9D40C71A;
constexpr uint32_t kFirmwareImageKey = 0xF3C57E21;
constexpr uint32_t kFirmwareInfoKey = 0x27E8C41B;
constexpr uint32_t kRecoveryInfoKey = 0x470D2C95;
constexpr uint32_t kRecoveryImageKey = 0x4A81E60C;
constexpr uint32_t kAuxInfoKey = 0x6B0D1E97;
constexpr uint32_t kAuxImageKey = 0x1D63B09F;
constexpr uint32_t kIdentityKey = 0xE17C0D39;
constexpr uint32_t kCalibrationKey = 0x3B0F92C4;
constexpr uint32_t kManufacturingKey = 0xC96A4F0B;
constexpr uint32_t kCalibrationLogKey = 0x8E5F16D0;

// The K5's flash map (nested pages override the area around them).
extern const FlashRegion kK5FlashRegions[];
extern const size_t kK5FlashRegionCount;

// Faults a test switches on: the common ones (sim/register_device.h) and the
// K5's own. A countdown field N > 0 makes the Nth such event from now fail
// once (1 = the next one); it counts down to 0 and stays off.
struct K5Faults : DeviceFaults {
    int32_t busyWindowReadAt = 0;  // flash window read answers 2358
    bool busyEveryWindowRead = false;
    // Every program command into this page fails (-1: none).
    int64_t failWritePage = -1;
    // From that request on the unit is gone (unplugged): every request drops
    // its connection and nothing is done.
    int32_t goneFrom = 0;
    // The Nth request that arrives over Ethernet finds the unit off Ethernet
    // (its cable pulled): that request and every later one over Ethernet drop
    // their connection and the interface stops listening; USB and WiFi stay.
    int32_t ethernetGoneAt = 0;
    bool ethernetGone = false;
    // Reads of this input's volts (register 2n) answer NaN: the Nth from now,
    // or every one (-1: no input).
    int32_t nanVoltsInput = -1;
    int32_t nanVoltsAt = 0;
    bool nanVoltsEvery = false;
    // Writes of this register are refused with "illegal data value" and store
    // nothing (-1: none): its refuseWriteFrom-th write from now and every later
    // one (1: every write).
    int32_t refuseWriteRegister = -1;
    int32_t refuseWriteFrom = 1;
};

// What the model has seen since construction or the last ResetCounters().
struct K5Counters {
    uint32_t transactions = 0;    // request ADUs received
    uint32_t readHolding = 0;     // function 3 requests handled
    uint32_t writeMultiple = 0;   // function 16 requests handled
    uint32_t writeSingle = 0;     // function 6 requests handled
    uint32_t feedback = 0;        // function 76 requests handled
    uint32_t otherFunctions = 0;  // requests answered "illegal function"
    uint32_t exceptions = 0;      // replies in either exception form
    uint32_t feedbackFrames = 0;  // frames of well-formed function 76 requests
    uint32_t flashErases = 0;     // erase commands, refused ones included
    uint32_t flashWriteChunks = 0;
    uint32_t windowReads = 0;
    uint32_t keyWrites = 0;
    uint32_t droppedConnections = 0;  // by fault or a request without a header
    uint32_t unanswered = 0;          // requests left without reply by fault
    uint32_t restarts = 0;            // soft resets and restart commands
    uint32_t refusedWhileDown = 0;    // requests that arrived while the unit restarted
};

// The K5's components as With() hands them out, under the model's lock (their
// roles and graph are in sim/README.md).
template <bool kConst>
struct K5PartsOf {
    template <typename T>
    using Ref = typename std::conditional<kConst, const T&, T&>::type;
    Ref<K5Identity> identity;
    Ref<K5Settings> settings;
    Ref<K5Jig> jig;
    Ref<K5Dio> dio;
    Ref<K5Analog> analog;
    Ref<K5Calibration> calibration;
    Ref<K5Network> network;
    Ref<K5Stream> stream;
};
using K5Parts = K5PartsOf<false>;
using K5ConstParts = K5PartsOf<true>;

class K5Model : public RegisterDevice {
  public:
    // A unit whose timers run on clock (the station's Env), which must outlive it.
    explicit K5Model(qdt::Env* clock);

    // Replaces the fault switches (countdowns restart from now).
    void SetFaults(const K5Faults& faults);
    K5Faults Faults() const;
    K5Counters Counters() const;
    void ResetCounters();

    // Restarts the unit as its firmware does: every open connection is dropped,
    // requests get no answer (the connection is closed) for downtimeMs on the
    // station clock (the Env it was made with), and then the restart hooks run, so that the
    // unit takes up what its flash holds. In-process callers (connection 0) are
    // not dropped, only refused while the unit is down.
    void Restart(int64_t downtimeMs);
    // Downtimes of a soft reset (61994) and of the restart word (61996).
    void SetRestartDowntimes(int64_t softResetMs, int64_t restartWordMs);
    // True while the unit is down after a restart.
    bool Restarting() const;

    // Firmware images (the model itself): the transfer size reported in 49900;
    // a first value of 512 lets the unit take 256-byte flash writes.
    void SetTransferSize(uint16_t first, uint16_t second);
    // The unit's analog side exactly nominal: converter, no noise or residuals,
    // chain source, DACs and current sources (for tests that need exact levels).
    void SetIdealAnalog();

    // The device hooks: whether the interface is reachable now (Ethernet
    // switched on with its link up, WiFi associated, USB always), and an
    // in-process open over an interface (refused while it is down or while a
    // refusal fault counts down).
    bool InterfaceUp(int32_t interfaceTag) override;
    bool AcceptConnection(const RequestContext& context) override;

    // Runs fn(parts) with the model's lock held and returns what it returns:
    // the one way to set up and inspect the unit's features. fn must not call
    // back into the model (the lock is not recursive).
    template <typename Fn>
    auto With(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        K5Parts parts{identity_, settings_, jig_, dio_, analog_, calibration_, network_, stream_};
        return fn(parts);
    }
    template <typename Fn>
    auto With(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const K5ConstParts parts{identity_, settings_,    jig_,     dio_,
                                 analog_,   calibration_, network_, stream_};
        return fn(parts);
    }

  private:
    // Request handling shared with the K6 (sim/register_device.h).
    bool Admit(const RequestContext& context, AduAction* action) override;
    void OnDropped() override { ++counters_.droppedConnections; }
    void OnUnanswered() override { ++counters_.unanswered; }
    void OnServed(const FunctionCounts& counts) override;
    int32_t CheckProgram(uint32_t address) override;
    uint32_t ProgramChunkLimit() const override;
    int32_t WindowReadFault() override;

    // The model's own registers: transfer size, flash commands, restarts.
    void DefineRegisters();
    // Plain stand-ins for the start-up registers the station writes when it opens
    // the device, added after every component's registers for those still missing.
    void DefineStartupRegisters();
    // The NaN fault on reads of an input's volts (K5Faults).
    bool NanVoltsFault(int input);
    // A write the refuse-write fault refuses: kResultIllegalValue, else 0.
    int32_t WriteRefusedFault(uint16_t address);

    // Restart bookkeeping; called with the lock held.
    void RestartLocked(int64_t downtimeMs);
    // Finishes a restart whose downtime is over (the core's restart hooks run).
    // Returns false while the unit is down.
    bool UnitUp();
    // True when the connection was opened before the last restart (and forgets it).
    bool StaleConnection(int32_t connectionId);

    // The components, each built on the base's core with the ones it uses. They
    // are built in this order, so each comes after everything it uses.
    K5Identity identity_;
    K5Settings settings_;
    K5Jig jig_;
    K5Dio dio_;
    K5Analog analog_;
    K5Calibration calibration_;
    K5Network network_;
    K5Stream stream_;

    K5Faults faults_;
    K5Counters counters_;
    uint32_t generation_ = 0;  // restarts so far
    bool restartPending_ = false;
    int64_t upAtNanos_ = 0;
    int64_t softResetDowntimeMs_ = kDefaultSoftResetDowntimeMs;
    int64_t restartDowntimeMs_ = kDefaultRestartDowntimeMs;
    std::map<int32_t, uint32_t> connectionGeneration_;
};

}  // namespace sim
