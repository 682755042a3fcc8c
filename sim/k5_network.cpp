// Network side of the simulated K5: the WiFi module's settings, association and
// address, the Ethernet interface's address, switch and settings, and the
// interface register that tells which interface a request came in on.
#include "sim/k5_network.h"

#include <cstring>

#include "base/byte_order.h"
#include "platform/env.h"
#include "sim/register_words.h"

namespace sim {

namespace {

constexpr int64_t kNanosPerMs = 1000000;

// The unit takes a name or pass phrase up to its first NUL, CR or LF: a text
// taken from a settings line may carry its line end.
void TakeText(const uint16_t* words, char* out) {
    // Each register word is laid out big-endian, so word 0x4142 becomes the bytes 'A' then 'B'; at
    // most kWiFiTextBytes characters are kept, and out needs one byte more for the NUL written
    // after them.
    uint8_t bytes[kWiFiTextBytes];
    for (int i = 0; i < kWiFiTextRegisters; ++i) qdt::PutU16BE(bytes + 2 * i, words[i]);
    int length = 0;
    while (length < kWiFiTextBytes && bytes[length] != '\0' && bytes[length] != '\r' &&
           bytes[length] != '\n') {
        out[length] = static_cast<char>(bytes[length]);
        ++length;
    }
    out[length] = '\0';
}

// Copies at most kWiFiTextBytes characters and always terminates; a null text yields an empty
// string, which for the access-point name means any name is accepted.
void CopyBounded(char* out, const char* text) {
    size_t length = 0;
    if (text != nullptr) {
        while (length < static_cast<size_t>(kWiFiTextBytes) && text[length] != '\0') {
            out[length] = text[length];
            ++length;
        }
    }
    out[length] = '\0';
}

}  // namespace

K5Network::K5Network(DeviceCore& core, const K5Identity& identity)
    : core_(core), identity_(identity) {
    // The version is not stored in a register; each read converts the current state value, so
    // SetWiFiVersion shows up on the next read.
    core_.Add(kWiFiVersionRegister, 2, RegisterType::kF32, kAccessRead, [this](RegisterIo& io) {
        F32ToWords(state_.wifiVersion, io.words);
        return 0;
    });
    // Only a write handler is given; each write replaces the stored name with the text up to its
    // first NUL, CR or LF and counts the write, even when the text is unchanged.
    core_.Add(kWiFiSsidRegister, kWiFiTextRegisters, RegisterType::kBytes, kAccessReadWrite,
              nullptr, [this](const RegisterIo& io) {
                  TakeText(io.words, state_.ssid);
                  ++state_.ssidWrites;
                  return 0;
              });
    core_.Add(kWiFiPassRegister, kWiFiTextRegisters, RegisterType::kBytes, kAccessReadWrite,
              nullptr, [this](const RegisterIo& io) {
                  TakeText(io.words, state_.pass);
                  ++state_.passWrites;
                  return 0;
              });
    // These plain registers only hold what the station writes; nothing takes them up until an
    // apply command reads them back.
    core_.Add(kWiFiStaticAddressRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiSubnetRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiGatewayRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiDhcpRegister, 1, RegisterType::kU16, kAccessReadWrite);
    // Applying takes up the settings written so far and starts an association.
    core_.Add(kWiFiApplyRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  // Any value other than the apply command is accepted and ignored, so the write
                  // still succeeds.
                  if (U32FromWords(io.words) != kWiFiApplyCommand) return 0;
                  uint16_t dhcp = 0;
                  // DHCP and the static address come from the register map as last written, so
                  // they must be written before the apply; later writes have no effect until the
                  // next apply.
                  core_.Registers().GetU16(kWiFiDhcpRegister, &dhcp);
                  uint32_t address = 0;
                  core_.Registers().GetU32(kWiFiStaticAddressRegister, &address);
                  ++state_.applies;
                  state_.applied = true;
                  state_.appliedDhcp = dhcp != 0;
                  state_.appliedStaticAddress = address;
                  // With the default delay of 3000 ms this is now plus 3,000,000,000 ns; applying
                  // again restarts the wait.
                  state_.associateAtNanos =
                      core_.Clock().NowNanos() + state_.associationDelayMs * kNanosPerMs;
                  return 0;
              });
    core_.Add(kWiFiStatusRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(WiFiStatus(), io.words);
        return 0;
    });
    // The address in use: 0 until associated; with DHCP the next address handed out.
    core_.Add(kWiFiAddressRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        uint32_t address = 0;
        // Before association the register reads 0 and the DHCP list does not advance. With three
        // DHCP addresses, successive associated reads serve the first, second, third, third and so
        // on.
        if (WiFiStatus() == kWiFiStatusAssociated) {
            if (state_.appliedDhcp) {
                address = state_.dhcpAddresses[state_.dhcpNext];
                if (state_.dhcpNext < state_.dhcpAddressCount - 1) ++state_.dhcpNext;
            } else {
                address = state_.appliedStaticAddress;
            }
        }
        // Recorded on every read, including a 0 read while not associated.
        state_.lastWiFiAddress = address;
        U32ToWords(address, io.words);
        return 0;
    });
    core_.Add(kInterfaceRegister, 2, RegisterType::kU32, kAccessRead, [](RegisterIo& io) {
        // A request without a context counts as USB, and so does any tag that is neither Ethernet
        // nor WiFi.
        const int32_t tag = io.context != nullptr ? io.context->interfaceTag : kInterfaceTagUsb;
        uint32_t code = kInterfaceCodeUsb;
        if (tag == kInterfaceTagEthernet) code = kInterfaceCodeEthernet;
        if (tag == kInterfaceTagWiFi) code = kInterfaceCodeWiFi;
        U32ToWords(code, io.words);
        return 0;
    });

    core_.Add(kEthernetAddressRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(state_.ethernetAddress, io.words);
        return 0;
    });
    // Switching on after a switch-off takes up the settings: a reconfiguration.
    core_.Add(kEthernetSwitchRegister, 1, RegisterType::kU16, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  // Switching off leaves the link state alone, so a held-down link stays down
                  // until a later switch-on.
                  if (io.words[0] == 0) {
                      state_.ethernetOn = false;
                      return 0;
                  }
                  // Only an off-to-on transition copies the settings and brings the link up, which
                  // also clears a link held down by ethernetDownUntilReconfigured; a nonzero write
                  // while already on changes nothing.
                  if (!state_.ethernetOn) {
                      ++state_.ethernetReconfigurations;
                      std::memcpy(state_.appliedEthernetSettings, state_.ethernetSettings,
                                  sizeof state_.ethernetSettings);
                      state_.ethernetLinkUp = true;
                  }
                  state_.ethernetOn = true;
                  return 0;
              });
    // Each settings register stores into its own slot (i is captured by value); the values take
    // effect only at the next reconfiguration through the switch register.
    for (int i = 0; i < kEthernetSettingCount; ++i) {
        core_.Add(static_cast<uint16_t>(kEthernetSettingsRegister + i), 1, RegisterType::kU16,
                  kAccessReadWrite, nullptr, [this, i](const RegisterIo& io) {
                      state_.ethernetSettings[i] = io.words[0];
                      return 0;
                  });
    }

    // After a restart the Ethernet interface is on and the WiFi module
    // associates again with the settings it took up.
    core_.OnRestart([this] {
        // The link state is not touched here, so a link held down by a fault stays down across a
        // restart.
        state_.ethernetOn = true;
        // Settings taken up before the restart are kept; only the association timer restarts, so
        // the status reads associating for the delay again.
        if (state_.applied) {
            state_.associateAtNanos =
                core_.Clock().NowNanos() + state_.associationDelayMs * kNanosPerMs;
        }
    });
}

uint32_t K5Network::WiFiStatus() const {
    // The checks run in order: idle, then associating, then a name or pass mismatch, so a wrong
    // pass phrase is reported only once the delay has passed.
    if (!identity_.WiFiFitted() || !state_.applied) return kWiFiStatusIdle;
    if (state_.faults.wifiNeverAssociates || core_.Clock().NowNanos() < state_.associateAtNanos) {
        return kWiFiStatusAssociating;
    }
    // Both the name and the pass phrase must match exactly; an empty access-point name skips the
    // comparison.
    if (state_.accessPointSsid[0] != '\0' &&
        (std::strcmp(state_.ssid, state_.accessPointSsid) != 0 ||
         std::strcmp(state_.pass, state_.accessPointPass) != 0)) {
        return kWiFiStatusNoAccessPoint;
    }
    return kWiFiStatusAssociated;
}

bool K5Network::InterfaceUp(int32_t interfaceTag) const {
    switch (interfaceTag) {
        case kInterfaceTagEthernet:
            return state_.ethernetOn && state_.ethernetLinkUp && !state_.faults.ethernetUnreachable;
        case kInterfaceTagWiFi:
            return WiFiStatus() == kWiFiStatusAssociated;
        default:
            // USB and any unknown tag are always reachable.
            return true;
    }
}

bool K5Network::AcceptConnection(const RequestContext& context) {
    int32_t* refusals = nullptr;
    if (context.interfaceTag == kInterfaceTagEthernet) {
        // Opens are counted before any check, so refused opens are included.
        ++state_.ethernetOpens;
        refusals = &state_.faults.ethernetRefuseOpens;
    } else if (context.interfaceTag == kInterfaceTagWiFi) {
        ++state_.wifiOpens;
        refusals = &state_.faults.wifiRefuseOpens;
    } else {
        return true;
    }
    // The refusal countdown is used up only while the interface is up; with wifiRefuseOpens at 2
    // and the module associated, the first two opens are refused and the third is accepted.
    if (!InterfaceUp(context.interfaceTag)) return false;
    if (*refusals > 0) {
        --*refusals;
        return false;
    }
    return true;
}

void K5Network::SetWiFiVersion(float version) {
    state_.wifiVersion = version;
}

void K5Network::SetWiFiAccessPoint(const char* ssid, const char* pass) {
    CopyBounded(state_.accessPointSsid, ssid);
    CopyBounded(state_.accessPointPass, pass);
}

void K5Network::SetWiFiAssociationDelay(int64_t ms) {
    // Negative delays clamp to 0; the new delay applies from the next apply or restart.
    state_.associationDelayMs = ms > 0 ? ms : 0;
}

void K5Network::SetWiFiDhcpAddresses(const uint32_t* addresses, int count) {
    // Null or empty input keeps the previous list; more than kMaxDhcpAddresses addresses are
    // truncated, and the next read serves the first address again.
    if (addresses == nullptr || count < 1) return;
    if (count > kMaxDhcpAddresses) count = kMaxDhcpAddresses;
    for (int i = 0; i < count; ++i) state_.dhcpAddresses[i] = addresses[i];
    state_.dhcpAddressCount = count;
    state_.dhcpNext = 0;
}

void K5Network::SetEthernetAddress(uint32_t address) {
    state_.ethernetAddress = address;
}

void K5Network::SetFaults(const K5NetworkFaults& faults) {
    state_.faults = faults;
    // The link follows the fault at once: clearing ethernetDownUntilReconfigured brings the link
    // up without a reconfiguration.
    state_.ethernetLinkUp = !faults.ethernetDownUntilReconfigured;
}

}  // namespace sim
