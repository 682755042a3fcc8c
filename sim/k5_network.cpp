// Network side of the simulated K5: the WiFi module's settings, association and
// address, the Ethernet interface's address, switch and settings, and the
// interface register that tells which interface a request came in on.
#include <cstring>

#include "platform/env.h"
#include "sim/k5_model.h"
#include "sim/register_words.h"

namespace sim {

namespace {

constexpr int64_t kNanosPerMs = 1000000;

// The unit takes a name or pass phrase up to its first NUL, CR or LF: a text
// taken from a settings line may carry its line end.
void TakeText(const uint16_t* words, char* out) {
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

void K5Model::DefineNetwork() {
    core_.Add(kWiFiVersionRegister, 2, RegisterType::kF32, kAccessRead, [this](RegisterIo& io) {
        F32ToWords(network_.wifiVersion, io.words);
        return 0;
    });
    core_.Add(kWiFiSsidRegister, kWiFiTextRegisters, RegisterType::kBytes, kAccessReadWrite,
              nullptr, [this](const RegisterIo& io) {
                  TakeText(io.words, network_.ssid);
                  ++network_.ssidWrites;
                  return 0;
              });
    core_.Add(kWiFiPassRegister, kWiFiTextRegisters, RegisterType::kBytes, kAccessReadWrite,
              nullptr, [this](const RegisterIo& io) {
                  TakeText(io.words, network_.pass);
                  ++network_.passWrites;
                  return 0;
              });
    core_.Add(kWiFiStaticAddressRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiSubnetRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiGatewayRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.Add(kWiFiDhcpRegister, 1, RegisterType::kU16, kAccessReadWrite);
    // Applying takes up the settings written so far and starts an association.
    core_.Add(kWiFiApplyRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  if (U32FromWords(io.words) != kWiFiApplyCommand) return 0;
                  uint16_t dhcp = 0;
                  registers_.GetU16(kWiFiDhcpRegister, &dhcp);
                  uint32_t address = 0;
                  registers_.GetU32(kWiFiStaticAddressRegister, &address);
                  ++network_.applies;
                  network_.applied = true;
                  network_.appliedDhcp = dhcp != 0;
                  network_.appliedStaticAddress = address;
                  network_.associateAtNanos =
                      qdt::GetEnv()->NowNanos() + network_.associationDelayMs * kNanosPerMs;
                  return 0;
              });
    core_.Add(kWiFiStatusRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(WiFiStatusLocked(), io.words);
        return 0;
    });
    // The address in use: 0 until associated; with DHCP the next address handed out.
    core_.Add(kWiFiAddressRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        uint32_t address = 0;
        if (WiFiStatusLocked() == kWiFiStatusAssociated) {
            if (network_.appliedDhcp) {
                address = network_.dhcpAddresses[network_.dhcpNext];
                if (network_.dhcpNext < network_.dhcpAddressCount - 1) ++network_.dhcpNext;
            } else {
                address = network_.appliedStaticAddress;
            }
        }
        network_.lastWiFiAddress = address;
        U32ToWords(address, io.words);
        return 0;
    });
    core_.Add(kInterfaceRegister, 2, RegisterType::kU32, kAccessRead, [](RegisterIo& io) {
        const int32_t tag = io.context != nullptr ? io.context->interfaceTag : kInterfaceTagUsb;
        uint32_t code = kInterfaceCodeUsb;
        if (tag == kInterfaceTagEthernet) code = kInterfaceCodeEthernet;
        if (tag == kInterfaceTagWiFi) code = kInterfaceCodeWiFi;
        U32ToWords(code, io.words);
        return 0;
    });

    core_.Add(kEthernetAddressRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(network_.ethernetAddress, io.words);
        return 0;
    });
    // Switching on after a switch-off takes up the settings: a reconfiguration.
    core_.Add(kEthernetSwitchRegister, 1, RegisterType::kU16, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  if (io.words[0] == 0) {
                      network_.ethernetOn = false;
                      return 0;
                  }
                  if (!network_.ethernetOn) {
                      ++network_.ethernetReconfigurations;
                      std::memcpy(network_.appliedEthernetSettings, network_.ethernetSettings,
                                  sizeof network_.ethernetSettings);
                      network_.ethernetLinkUp = true;
                  }
                  network_.ethernetOn = true;
                  return 0;
              });
    for (int i = 0; i < kEthernetSettingCount; ++i) {
        core_.Add(static_cast<uint16_t>(kEthernetSettingsRegister + i), 1, RegisterType::kU16,
                  kAccessReadWrite, nullptr, [this, i](const RegisterIo& io) {
                      network_.ethernetSettings[i] = io.words[0];
                      return 0;
                  });
    }

    // After a restart the Ethernet interface is on and the WiFi module
    // associates again with the settings it took up.
    core_.OnRestart([this] {
        network_.ethernetOn = true;
        if (network_.applied) {
            network_.associateAtNanos =
                qdt::GetEnv()->NowNanos() + network_.associationDelayMs * kNanosPerMs;
        }
    });
}

uint32_t K5Model::WiFiStatusLocked() const {
    if (!identity_.WiFiFitted() || !network_.applied) return kWiFiStatusIdle;
    if (network_.faults.wifiNeverAssociates ||
        qdt::GetEnv()->NowNanos() < network_.associateAtNanos) {
        return kWiFiStatusAssociating;
    }
    if (network_.accessPointSsid[0] != '\0' &&
        (std::strcmp(network_.ssid, network_.accessPointSsid) != 0 ||
         std::strcmp(network_.pass, network_.accessPointPass) != 0)) {
        return kWiFiStatusNoAccessPoint;
    }
    return kWiFiStatusAssociated;
}

bool K5Model::InterfaceUpLocked(int32_t interfaceTag) const {
    switch (interfaceTag) {
        case kInterfaceTagEthernet:
            return network_.ethernetOn && network_.ethernetLinkUp &&
                   !network_.faults.ethernetUnreachable;
        case kInterfaceTagWiFi:
            return WiFiStatusLocked() == kWiFiStatusAssociated;
        default:
            return true;
    }
}

bool K5Model::InterfaceUp(int32_t interfaceTag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return InterfaceUpLocked(interfaceTag);
}

bool K5Model::AcceptConnection(const RequestContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t* refusals = nullptr;
    if (context.interfaceTag == kInterfaceTagEthernet) {
        ++network_.ethernetOpens;
        refusals = &network_.faults.ethernetRefuseOpens;
    } else if (context.interfaceTag == kInterfaceTagWiFi) {
        ++network_.wifiOpens;
        refusals = &network_.faults.wifiRefuseOpens;
    } else {
        return true;
    }
    if (!InterfaceUpLocked(context.interfaceTag)) return false;
    if (*refusals > 0) {
        --*refusals;
        return false;
    }
    return true;
}

void K5Model::SetWiFiVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.wifiVersion = version;
}

void K5Model::SetWiFiAccessPoint(const char* ssid, const char* pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    CopyBounded(network_.accessPointSsid, ssid);
    CopyBounded(network_.accessPointPass, pass);
}

void K5Model::SetWiFiAssociationDelay(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.associationDelayMs = ms > 0 ? ms : 0;
}

void K5Model::SetWiFiDhcpAddresses(const uint32_t* addresses, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (addresses == nullptr || count < 1) return;
    if (count > kMaxDhcpAddresses) count = kMaxDhcpAddresses;
    for (int i = 0; i < count; ++i) network_.dhcpAddresses[i] = addresses[i];
    network_.dhcpAddressCount = count;
    network_.dhcpNext = 0;
}

void K5Model::SetEthernetAddress(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.ethernetAddress = address;
}

void K5Model::SetNetworkFaults(const K5NetworkFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.faults = faults;
    network_.ethernetLinkUp = !faults.ethernetDownUntilReconfigured;
}

K5NetworkState K5Model::NetworkState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_;
}

}  // namespace sim
