// Network side of the simulated K5: the WiFi module (access-point settings,
// association, DHCP or static address, firmware version), the Ethernet
// interface (address in use, switch and settings), which interface a request
// came in on, and the faults of these and of the stream. See sim/README.md.
#pragma once

#include <cstdint>

#include "sim/adu.h"
#include "sim/device_core.h"
#include "sim/k5_identity.h"

namespace sim {

// Interface tags of the unit's endpoints (the server's listeners and the
// in-process transports). They equal the codes register 49600 reports.
constexpr int32_t kInterfaceTagUsb = 0;
constexpr int32_t kInterfaceTagEthernet = 11;
constexpr int32_t kInterfaceTagWiFi = 12;

// WiFi registers.
constexpr uint16_t kWiFiVersionRegister = 60008;        // f32, read
constexpr uint16_t kWiFiSsidRegister = 49325;           // 25 registers of bytes
constexpr uint16_t kWiFiPassRegister = 49350;           // 25 registers of bytes
constexpr uint16_t kWiFiTextRegisters = 25;             // 50 bytes
constexpr uint16_t kWiFiStaticAddressRegister = 49250;  // u32
constexpr uint16_t kWiFiSubnetRegister = 49252;         // u32
constexpr uint16_t kWiFiGatewayRegister = 49254;        // u32
constexpr uint16_t kWiFiDhcpRegister = 49260;           // u16, 0 = static address
constexpr uint16_t kWiFiApplyRegister = 49400;          // u32: 1 applies the settings
constexpr uint16_t kWiFiStatusRegister = 49450;         // u32, read
constexpr uint16_t kWiFiAddressRegister = 49200;        // u32, read: address in use
constexpr uint32_t kWiFiApplyCommand = 1;

// Association status (49450).
constexpr uint32_t kWiFiStatusIdle = 0;  // no settings applied since power-up
constexpr uint32_t kWiFiStatusAssociated = 2900;
constexpr uint32_t kWiFiStatusAssociating = 2901;
constexpr uint32_t kWiFiStatusNoAccessPoint = 2903;  // no access point with that name and pass

// Interface register: the interface the request came in on.
constexpr uint16_t kInterfaceRegister = 49600;  // u32, read
constexpr uint32_t kInterfaceCodeUsb = 0;
constexpr uint32_t kInterfaceCodeEthernet = 11;
constexpr uint32_t kInterfaceCodeWiFi = 12;

// Ethernet registers.
constexpr uint16_t kEthernetAddressRegister = 49100;   // u32, read: address in use
constexpr uint16_t kEthernetSwitchRegister = 48003;    // u16: 0 off, else on
constexpr uint16_t kEthernetSettingsRegister = 49160;  // u16 each, 49160..49164
constexpr int kEthernetSettingCount = 5;

// Addresses the unit reports until a scenario sets others: the loopback
// addresses the simulated bench serves its Ethernet and WiFi interfaces on.
constexpr uint32_t kDefaultEthernetAddress = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kDefaultWiFiDhcpAddress = 0x7F000003;  // 127.0.0.3
constexpr float kDefaultWiFiVersion = 3.20f;
constexpr int64_t kDefaultAssociationDelayMs = 3000;

constexpr int kWiFiTextBytes = 2 * kWiFiTextRegisters;
constexpr int kMaxDhcpAddresses = 8;

// Network and stream faults a scenario switches on.
struct K5NetworkFaults {
    bool wifiNeverAssociates = false;
    // The next N in-process opens over WiFi / Ethernet are refused (1227). A
    // served interface refuses by not listening, which only the states below do.
    int32_t wifiRefuseOpens = 0;
    int32_t ethernetRefuseOpens = 0;
    // The Ethernet interface stays down until it is switched off and on again
    // (a reconfiguration through 48003).
    bool ethernetDownUntilReconfigured = false;
    // The Ethernet interface never comes up.
    bool ethernetUnreachable = false;
    // The stream reports streamBadVolts for this analog input (-1: none).
    int32_t streamBadInput = -1;
    double streamBadVolts = 0.0;
    // After this many scans the stream delivers nothing more, though it reports
    // itself running (0: never stalls).
    int64_t streamStallAfterScans = 0;
};

struct K5NetworkState {
    // WiFi module.
    float wifiVersion = kDefaultWiFiVersion;
    // Access point in range; an empty name takes any name and pass phrase.
    char accessPointSsid[kWiFiTextBytes + 1] = {};
    char accessPointPass[kWiFiTextBytes + 1] = {};
    int64_t associationDelayMs = kDefaultAssociationDelayMs;
    uint32_t dhcpAddresses[kMaxDhcpAddresses] = {kDefaultWiFiDhcpAddress};
    int dhcpAddressCount = 1;
    int dhcpNext = 0;  // the next 49200 read serves this one (the last one stays)
    // What the station wrote and the unit took up.
    char ssid[kWiFiTextBytes + 1] = {};  // the name as written, up to its first NUL
    char pass[kWiFiTextBytes + 1] = {};
    int32_t ssidWrites = 0;
    int32_t passWrites = 0;
    int32_t applies = 0;
    bool applied = false;
    bool appliedDhcp = false;
    uint32_t appliedStaticAddress = 0;
    int64_t associateAtNanos = 0;
    uint32_t lastWiFiAddress = 0;  // last address 49200 served
    int32_t wifiOpens = 0;         // in-process opens over WiFi, refused ones included
    // Ethernet.
    uint32_t ethernetAddress = kDefaultEthernetAddress;
    bool ethernetOn = true;
    bool ethernetLinkUp = true;  // false while a fault holds it down
    uint16_t ethernetSettings[kEthernetSettingCount] = {};
    uint16_t appliedEthernetSettings[kEthernetSettingCount] = {};
    int32_t ethernetReconfigurations = 0;  // switch-ons after a switch-off
    int32_t ethernetOpens = 0;
    K5NetworkFaults faults;
};

// Every method is called with the unit's lock held. WiFi works only with the
// module fitted, which the identity tells.
class K5Network {
  public:
    K5Network(DeviceCore& core, const K5Identity& identity);

    void SetWiFiVersion(float version);
    // The access point in range: association needs this name and pass phrase
    // (an empty or null name takes any).
    void SetWiFiAccessPoint(const char* ssid, const char* pass);
    // Time from applying the WiFi settings (49400) to association.
    void SetWiFiAssociationDelay(int64_t ms);
    // Addresses DHCP hands out, one per read of 49200; the last one stays.
    void SetWiFiDhcpAddresses(const uint32_t* addresses, int count);
    // The Ethernet address in use (49100).
    void SetEthernetAddress(uint32_t address);
    // Replaces the network and stream faults (countdowns restart from now).
    void SetFaults(const K5NetworkFaults& faults);
    const K5NetworkFaults& Faults() const { return state_.faults; }
    // What the unit has been told and has taken up, with its faults.
    const K5NetworkState& State() const { return state_; }
    // Whether the interface is reachable now: Ethernet switched on with its
    // link up, WiFi associated; USB always.
    bool InterfaceUp(int32_t interfaceTag) const;
    // An in-process open over an interface: refused while it is down or while
    // a refusal fault counts down.
    bool AcceptConnection(const RequestContext& context);

  private:
    uint32_t WiFiStatus() const;

    DeviceCore& core_;
    const K5Identity& identity_;
    K5NetworkState state_;
};

}  // namespace sim
