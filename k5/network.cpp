// Network tests: whether a WiFi module is fitted, the WiFi association and
// connection, the Ethernet connection that every later test then uses, and the
// stream check over it.
#include "k5/network.h"

#include <cmath>
#include <cstring>

#include "base/numbers.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "k5/test_functions.h"
#include "platform/console.h"
#include "platform/env.h"
#include "station/config.h"

namespace qdt {

namespace {

// Station option: functional-test station. The Ethernet test waits before it
// starts and verifies the connection through the interface register.
constexpr uint32_t kOptionFunctionalStation = 0x800000;

// WiFi registers.
constexpr int32_t kWiFiVersionRegister = 60008;  // f32
constexpr int32_t kWiFiSsidRegister = 49325;     // bytes
constexpr int32_t kWiFiPassRegister = 49350;     // bytes
// The name and the pass phrase each take 25 registers, so kWiFiTextBytes is 2 × 25 = 50 bytes per
// text.
constexpr int32_t kWiFiTextRegisters = 25;
constexpr size_t kWiFiTextBytes = 2 * kWiFiTextRegisters;
// AssociateWiFi writes address, subnet and gateway as two-register u32 values and the DHCP flag as
// one u16 register, all in one transaction with the apply write last.
constexpr int32_t kWiFiStaticAddressRegister = 49250;  // u32
constexpr int32_t kWiFiSubnetRegister = 49252;         // u32
constexpr int32_t kWiFiGatewayRegister = 49254;        // u32
constexpr int32_t kWiFiDhcpRegister = 49260;           // u16
constexpr int32_t kWiFiApplyRegister = 49400;          // u32
constexpr double kWiFiApply = 1.0;
constexpr int32_t kWiFiStatusRegister = 49450;   // u32
constexpr int32_t kWiFiAddressRegister = 49200;  // u32
// Read over a connection, this register tells which interface the request came in on;
// kInterfaceEthernet and kInterfaceWiFi decide whether a new connection is the one wanted.
constexpr int32_t kInterfaceRegister = 49600;    // u32
constexpr int32_t kRegister28 = 28;              // f32, read with the WiFi checks
constexpr int32_t kOneRegister = 1;
constexpr int32_t kTwoRegisters = 2;

// The status AssociateWiFi polls for; any other value keeps it polling until its budget runs out.
constexpr uint32_t kAssociatedStatus = 2900;
constexpr uint32_t kInterfaceEthernet = 11;
constexpr uint32_t kInterfaceWiFi = 12;
// Versions are compared as stored floats: 3.12f (about 3.1199998) passes and 3.11f fails, so the
// threshold sits just under 3.12.
constexpr double kMinWiFiVersion = 3.1199;

// WiFi budgets and waits.
constexpr int kAssociationAttempts = 5;
// Each association attempt waits kAssociationSettleMs and then polls up to kAssociationPolls times
// at kAssociationPollMs. A unit that never associates therefore costs 5 × (8000 + 30 × 1000) =
// 190000 ms.
constexpr int kAssociationPolls = 30;
constexpr int64_t kAssociationSettleMs = 8000;
constexpr int64_t kAssociationPollMs = 1000;
// The open loop makes kWiFiOpenPasses attempts, each after kWiFiOpenWaitMs. The read over WiFi is
// tried kWiFiReadTries times, with kWiFiReadWaitMs after every try, the successful one included.
constexpr int kWiFiOpenPasses = 20;
constexpr int64_t kWiFiOpenWaitMs = 1000;
constexpr int kWiFiReadTries = 20;
constexpr int64_t kWiFiReadWaitMs = 100;
constexpr int64_t kWiFiCloseWaitMs = 1000;

// Ethernet registers, settings, budgets and waits.
constexpr int32_t kEthernetAddressRegister = 49100;
constexpr double kEthernetSwitchOff = 0.0;
constexpr double kEthernetSwitchOn = 1.0;
constexpr int32_t kEthernetDhcpRegister = 49160;
// The further Ethernet settings after the DHCP flag (49161 on), written as they are.
constexpr int kEthernetFurtherSettings = 4;
constexpr double kEthernetFurtherValues[kEthernetFurtherSettings] = {2.0, 1.0, 2.0, 0.0};
// Ethernet_DHCP counts as set only strictly between these bounds: 0.995 and 1.005 give flag 1,
// while 0.99, 1.01, 0 and 2 give 0.
constexpr double kDhcpFlagLow = 0.99;
constexpr double kDhcpFlagHigh = 1.01;
// Taken only on a functional-test station, before the first open attempt.
constexpr int64_t kFunctionalStationStartMs = 10000;
// Twenty failing attempts reconfigure four times (attempts 5, 10, 15 and 20). They cost 20 × 1000
// + 4 × (1000 + 2000) = 32000 ms.
constexpr int kEthernetAttempts = 20;
constexpr int kReconfigureEvery = 5;
constexpr int64_t kSwitchOffSettleMs = 1000;
constexpr int64_t kSwitchOnSettleMs = 2000;
constexpr int64_t kEthernetAttemptWaitMs = 1000;
// Holds the longest dotted address, 15 characters, plus its terminator.
constexpr size_t kAddressTextSize = 32;

// Stream check.
constexpr int32_t kStreamScansPerRead = 100;
// One read returns kStreamScansPerRead scans of kStreamAddressCount values, which is 100 × 4 = 400
// doubles.
constexpr int32_t kStreamAddressCount = 4;
// The addresses go two per input, and StreamCheck configures input address / 2, so 0, 2, 4 and 30
// are inputs 0, 1, 2 and 15.
const int32_t kStreamAddresses[kStreamAddressCount] = {0, 2, 4, 30};
constexpr double kStreamScanRate = 1000.0;
// Fifty reads of 100 scans give the 5000 scans named in the success text.
constexpr int kStreamBlocks = 50;
constexpr int32_t kStreamRangeCode = 0;
constexpr int32_t kStreamResolution = 0;
constexpr int32_t kStreamThirdSetting = 0;
constexpr int32_t kStreamSettlingRegister = 4008;
constexpr float kStreamSettling = 10.0f;
// Positions in a scan, and the loop-back levels they must show.
constexpr int kScanInput0 = 0;
constexpr int kScanInput1 = 1;
// Positions follow kStreamAddresses: input 15 is the fourth address, hence position 3.
constexpr int kScanInput15 = 3;
constexpr double kInput1Low = 0.6;
constexpr double kInput1High = 0.65;
constexpr double kInput0Low = 3.7;
constexpr double kInput0High = 3.8;
constexpr double kInput15Low = -0.03;
constexpr double kInput15High = 0.03;

// Inclusive on both ends, so a value equal to a bound passes.
bool Within(double value, double low, double high) {
    return value >= low && value <= high;  // NaN is never within
}

// One transaction writing the first 50 bytes of a text buffer.
int32_t WriteWiFiText(int32_t handle, int32_t address, const char (&text)[kConfigTextSize]) {
    // The first 50 bytes of the buffer go into the frame data as they are, any line end included;
    // anything past them is not sent.
    FeedbackFrame frame;
    InitWriteFrame(&frame, address, kWiFiTextRegisters, kFrameBytes, 0);
    std::memcpy(frame.data, text, kWiFiTextBytes);
    return FeedbackTransaction(handle, 1, &frame);
}

// The association steps of the WiFi test. 0 when associated; 1 after a report.
int AssociateWiFi(TestContext* context, const char (&ssid)[kConfigTextSize],
                  const char (&pass)[kConfigTextSize], double address, double subnet,
                  double gateway, double dhcp) {
    Env* env = context->platform->env;
    Print(env, "WiFi Step");
    uint32_t status = 0;
    // Every attempt writes the name, the pass phrase and the settings again before applying, so
    // each retry sends a complete configuration.
    for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
        int32_t result = WriteWiFiText(context->handle, kWiFiSsidRegister, ssid);
        // The chain of result checks stops at the first refused write. A refusal ends the test at
        // once through ReportCommFailure and does not count as a failed attempt.
        if (result == 0) result = WriteWiFiText(context->handle, kWiFiPassRegister, pass);
        if (result == 0) {
            FeedbackFrame frames[5];
            InitWriteFrame(&frames[0], kWiFiStaticAddressRegister, kTwoRegisters, kFrameU32,
                           address);
            InitWriteFrame(&frames[1], kWiFiSubnetRegister, kTwoRegisters, kFrameU32, subnet);
            InitWriteFrame(&frames[2], kWiFiGatewayRegister, kTwoRegisters, kFrameU32, gateway);
            InitWriteFrame(&frames[3], kWiFiDhcpRegister, kOneRegister, kFrameU16, dhcp);
            InitWriteFrame(&frames[4], kWiFiApplyRegister, kTwoRegisters, kFrameU32, kWiFiApply);
            result = FeedbackTransaction(context->handle, 5, frames);
        }
        if (result != 0) return ReportCommFailure(context, result);
        // The fixed settle comes before the first poll. " 1" is printed once per attempt, so five
        // failing attempts show "WiFi Step 1 1 1 1 1".
        Wait(env, kAssociationSettleMs, "WiFi association settling");
        Print(env, " 1");
        for (int poll = 0; poll < kAssociationPolls; ++poll) {
            Wait(env, kAssociationPollMs, "WiFi association poll");
            result = ReadU32Register(context->handle, kWiFiStatusRegister, &status);
            if (result != 0) return ReportCommFailure(context, result);
            // Returns as soon as a poll reads the associated status, which is at the earliest 8000
            // + 1000 ms after the apply.
            if (status == kAssociatedStatus) return 0;
        }
    }
    // status still holds the last poll's value, which the message reports.
    context->EL = kStatusFatal;
    Format500(context->Msg, "Failed to Associate: %i", static_cast<int>(status));
    return 1;
}

}  // namespace

// Passes only units without WiFi. On a pass it sets only the message and leaves EL as it was.
int TestWiFiInstalled(TestContext* context) {
    if (context->hasWiFi) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "This test program is for units w/o WiFi.");
        return 1;
    }
    CopyText(context->Msg, "No WiFi module detected.");
    return 0;
}

int TestWiFi(TestContext* context) {
    Env* env = context->platform->env;
    // EL is set to passed first, so the non-Max return below is a pass that sets only the message.
    context->EL = kStatusPassed;
    if (!context->isMax) {
        CopyText(context->Msg, "WiFi is Max only.");
        return 0;
    }
    // Read Config File has made sure every key exists.
    char ssid[kConfigTextSize] = {};
    char pass[kConfigTextSize] = {};
    char address[kConfigTextSize] = {};
    double addressNumber = 0.0;
    double dhcp = 0.0;
    double subnet = 0.0;
    double gateway = 0.0;
    GetConfigText(&context->record, "SSID", ssid);
    GetConfigText(&context->record, "PASS", pass);
    // address holds the configured text and is opened as it stands when DHCP is off; with DHCP on,
    // every open pass overwrites it. The text and the number of a key are separate fields of the
    // record.
    GetConfigText(&context->record, "Wireless_IP", address);
    GetConfigNumber(&context->record, "Wireless_IP", &addressNumber);
    GetConfigNumber(&context->record, "Wireless_DHCP", &dhcp);
    GetConfigNumber(&context->record, "Wireless_SubNet", &subnet);
    GetConfigNumber(&context->record, "Wireless_Gateway", &gateway);

    float version = 0.0f;
    // Read over the current connection before anything is written, so a low version is refused
    // without touching the module's settings.
    int32_t result = ReadF32Register(context->handle, kWiFiVersionRegister, &version);
    if (result != 0) return ReportCommFailure(context, result);
    if (version < kMinWiFiVersion) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "WiFi Ver too low: %0.2f", version);
        return 1;
    }

    // On failure AssociateWiFi has already set EL and Msg.
    if (AssociateWiFi(context, ssid, pass, addressNumber, subnet, gateway, dhcp) != 0) return 1;

    // Associated: connect over WiFi; 1227 means the unit is not reachable yet.
    Print(env, " 2");
    Print(env, " 3");
    // Counting passes at the top makes exactly kWiFiOpenPasses opens: with 19 refusals the
    // twentieth open succeeds, and with 20 the next pass reports QDM_DEVICE_NOT_FOUND.
    for (int openPass = 0;; ++openPass) {
        if (openPass == kWiFiOpenPasses) return ReportCommFailure(context, QDM_DEVICE_NOT_FOUND);
        Print(env, " .");
        if (dhcp != 0.0) {
            uint32_t inUse = 0;
            result = ReadU32Register(context->handle, kWiFiAddressRegister, &inUse);
            if (result != 0) return ReportCommFailure(context, result);
            FormatText(address, sizeof address, "%i.%i.%i.%i", static_cast<int>(inUse >> 24),
                       static_cast<int>((inUse >> 16) & 0xFF),
                       static_cast<int>((inUse >> 8) & 0xFF), static_cast<int>(inUse & 0xFF));
        }
        Wait(env, kWiFiOpenWaitMs, "WiFi open wait");
        result = QDM_OpenS("QDM_dtK5", "QDM_ctTCP", address, &context->wifiHandle);
        if (result == 0) break;
        // Only not-found is retried. Any other open error, such as an address text that is no
        // address, ends the test on the first pass.
        if (result != QDM_DEVICE_NOT_FOUND) return ReportCommFailure(context, result);
    }

    Print(env, " 4");
    // Version and interface are read in one transaction over the new WiFi connection, which proves
    // that requests reach the unit through it.
    FeedbackFrame frames[3];
    InitReadFrame(&frames[0], kRegister28, kTwoRegisters, kFrameF32);
    InitReadFrame(&frames[1], kWiFiVersionRegister, kTwoRegisters, kFrameF32);
    InitReadFrame(&frames[2], kInterfaceRegister, kTwoRegisters, kFrameU32);
    // The wait follows every try, so even a first-try success adds 100 ms. After 20 failures the
    // last result is reported.
    for (int tries = 0; tries < kWiFiReadTries; ++tries) {
        result = FeedbackTransaction(context->wifiHandle, 3, frames);
        Wait(env, kWiFiReadWaitMs, "WiFi read wait");
        if (result == 0) break;
    }
    if (result != 0) return ReportCommFailure(context, result);
    const float wifiVersion = frames[1].asF32[0];
    // The interface register must name WiFi. A connection that reaches the unit another way fails
    // here even with a good version.
    if (frames[2].asU32[0] != kInterfaceWiFi) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Failed to connect to WiFi. %0.2f", wifiVersion);
        return 1;
    }
    // The version is checked a second time, now as read over the WiFi connection.
    if (wifiVersion < kMinWiFiVersion) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "WiFi Ver too low: %0.2f", wifiVersion);
        return 1;
    }
    Format500(context->Msg, "WiFi Good. Ver: %0.2f", wifiVersion);
    Print(env, " 5");
    Print(env, " 6");
    // The connection is closed after a fixed wait. context->handle is not changed here, so later
    // tests keep the connection they had.
    Wait(env, kWiFiCloseWaitMs, "WiFi close wait");
    Print(env, " 7");
    QDM_Close(context->wifiHandle);
    Print(env, " 8\r\n");
    return 0;
}

int32_t StreamCheck(Env* env, int32_t handle, char (&text)[kStreamCheckTextSize]) {
    Print(env, "S1 ");
    // The inputs and settling the stream is judged with; a refused one fails
    // the check as a library error. Stopping a stream that is not running is
    // not one.
    int32_t result = 0;
    // Each address is configured as input address / 2, single-ended. The check at the top of the
    // loop stops it after the first refusal.
    for (int32_t address : kStreamAddresses) {
        if (result != 0) break;
        result = ConfigureAnalogInput(
            handle, address / 2,
            {kStreamRangeCode, kStreamResolution, kSingleEnded, kStreamThirdSetting});
    }
    if (result == 0) result = WriteF32(handle, kStreamSettlingRegister, kStreamSettling);
    if (result == 0) {
        // A stream left running, for example by an earlier failed check, is stopped so that the
        // start below uses these settings; a stream that is not running is no error.
        result = QDM_eStreamStop(handle);
        if (result == QDM_STREAM_NOT_RUNNING) result = 0;
    }
    if (result != 0) {
        Format500(text, "Comm Error: %i ", result);
        return kStreamLibraryError;
    }

    // The rate goes to the start call by pointer, so it is a local copy of the constant.
    double rate = kStreamScanRate;
    result =
        QDM_eStreamStart(handle, kStreamScansPerRead, kStreamAddressCount, kStreamAddresses, &rate);
    // A stream that is already running is accepted as started.
    if (result != 0 && result != QDM_STREAM_ALREADY_RUNNING) {
        Format500(text, "Comm Error: %i ", result);
        return kStreamLibraryError;
    }
    // The checks take a scan as four consecutive values in kStreamAddresses order.
    double data[kStreamScansPerRead * kStreamAddressCount];
    for (int block = 0; block < kStreamBlocks; ++block) {
        int32_t deviceBacklog = 0;
        int32_t libraryBacklog = 0;
        result = QDM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog);
        if (result != 0) {
            Format500(text, "Comm Error: %i ", result);
            return kStreamLibraryError;
        }
        // Scan number block of this block.
        const double* scan = data + block * kStreamAddressCount;
        // Input 1 is checked first, so when several values are out, the outcome and the text name
        // input 1. Each failure returns with the stream still running.
        if (!Within(scan[kScanInput1], kInput1Low, kInput1High)) {
            Format500(text, "Bad Value CH0: %f", scan[kScanInput1]);
            return kStreamBadCh0;
        }
        if (!Within(scan[kScanInput0], kInput0Low, kInput0High)) {
            Format500(text, "Bad Value CH1: %f", scan[kScanInput0]);
            return kStreamBadCh1;
        }
        if (!Within(scan[kScanInput15], kInput15Low, kInput15High)) {
            Format500(text, "Bad Value CH3: %f", scan[kScanInput15]);
            return kStreamBadCh3;
        }
    }
    Print(env, "S2 ");
    // The stop's result becomes the outcome, so 0 means every block passed and the stream was
    // stopped.
    const int32_t stopped = QDM_eStreamStop(handle);
    Print(env, "S3 ");
    // Appends to whatever text already holds. TestEthernet passes it zeroed, which gives "5000
    // Stream Scans.".
    AppendFormat(text, sizeof text, "%i Stream Scans.", kStreamBlocks * kStreamScansPerRead);
    Print(env, "S4 ");
    return stopped;
}

// Opens a TCP connection at the address the unit reports over the current handle and checks it. On
// success the connection becomes the handle of every later test.
int TestEthernet(TestContext* context) {
    Env* env = context->platform->env;
    char streamText[kStreamCheckTextSize] = {};
    context->EL = kStatusPassed;
    double dhcpNumber = 0.0;
    GetConfigNumber(&context->record, "Ethernet_DHCP", &dhcpNumber);
    const double dhcpFlag = dhcpNumber > kDhcpFlagLow && dhcpNumber < kDhcpFlagHigh ? 1.0 : 0.0;
    const bool functionalStation = (context->options & kOptionFunctionalStation) != 0;
    // Only the functional station waits 10 s before the first attempt; other stations start at
    // once.
    if (functionalStation) Wait(env, kFunctionalStationStartMs, "Ethernet start wait");

    // The reconfiguration, prepared once and sent every fifth failed attempt.
    FeedbackFrame switchOff;
    InitWriteFrame(&switchOff, kEthernetSwitchRegister, kOneRegister, kFrameU16,
                   kEthernetSwitchOff);
    // The DHCP flag goes to kEthernetDhcpRegister and the four further values to the next four
    // registers, one u16 each.
    FeedbackFrame settings[5];
    InitWriteFrame(&settings[0], kEthernetDhcpRegister, kOneRegister, kFrameU16, dhcpFlag);
    for (int i = 0; i < kEthernetFurtherSettings; ++i) {
        InitWriteFrame(&settings[1 + i], kEthernetDhcpRegister + 1 + i, kOneRegister, kFrameU16,
                       kEthernetFurtherValues[i]);
    }
    FeedbackFrame switchOn;
    InitWriteFrame(&switchOn, kEthernetSwitchRegister, kOneRegister, kFrameU16, kEthernetSwitchOn);

    Print(env, "Eth Atempts:");
    int32_t ethernet = 0;
    int32_t opened = QDM_DEVICE_NOT_FOUND;
    // Attempts are numbered from 1, so attempt % 5 == 0 falls on the fifth, tenth, fifteenth and
    // twentieth failures.
    for (int attempt = 1; attempt <= kEthernetAttempts; ++attempt) {
        Print(env, " %i", attempt);
        double value = 0.0;
        // The address is read again over the current handle on every attempt, so an address the
        // unit takes up after a reconfiguration is used by the next open.
        int32_t result =
            QDM_eReadAddress(context->handle, kEthernetAddressRegister, QDM_UINT32, &value);
        if (result != 0) return ReportCommFailure(context, result);
        const uint32_t address = TruncateToU32(value);
        char text[kAddressTextSize];
        FormatText(text, sizeof text, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(address >> 24),
                   static_cast<unsigned short>((address >> 16) & 0xFF),
                   static_cast<unsigned short>((address >> 8) & 0xFF),
                   static_cast<unsigned short>(address & 0xFF));
        Print(env, " IP %s", text);
        opened = QDM_OpenS("QDM_dtK5", "QDM_ctTCP", text, &ethernet);
        // A successful open ends the loop before the reconfiguration check, so a unit that is
        // reachable on the fifth attempt is never reconfigured.
        if (opened == 0) break;
        // The order is switch off, write the settings, wait 1 s, switch on, wait 2 s. A refused
        // write ends the test with the original handle still in use.
        if (attempt % kReconfigureEvery == 0) {
            result = FeedbackTransaction(context->handle, 1, &switchOff);
            if (result == 0) result = FeedbackTransaction(context->handle, 5, settings);
            if (result == 0) {
                Wait(env, kSwitchOffSettleMs, "Ethernet switch-off settling");
                result = FeedbackTransaction(context->handle, 1, &switchOn);
            }
            if (result != 0) return ReportCommFailure(context, result);
            Wait(env, kSwitchOnSettleMs, "Ethernet switch-on settling");
        }
        // Every failed attempt waits 1 s more, reconfigured or not, the twentieth included.
        Wait(env, kEthernetAttemptWaitMs, "Ethernet attempt wait");
    }
    // After 20 failures the last open result is reported.
    if (opened != 0) return ReportCommFailure(context, opened);

    // From here the new connection is closed on every failing path: no later
    // test can reach it, and the USB connection stays the one in use.
    Print(env, "\r\nNew Set: ");
    Print(env, "1 ");
    Print(env, "2 ");
    double unused = 0.0;
    // Only the success of this first read over the new connection matters; its value is not looked
    // at.
    int32_t result = QDM_eReadAddress(ethernet, kEthernetAddressRegister, QDM_UINT32, &unused);
    if (result != 0) {
        QDM_Close(ethernet);
        return ReportCommFailure(context, result);
    }
    Print(env, "3 ");

    bool verified = false;
    // The functional station checks the interface register; every other station runs the stream
    // check.
    if (functionalStation) {
        Print(env, "10 ");
        FeedbackFrame frames[2];
        InitReadFrame(&frames[0], kInterfaceRegister, kTwoRegisters, kFrameU32);
        InitReadFrame(&frames[1], kSerialNumberRegister, kTwoRegisters, kFrameU32);
        result = FeedbackTransaction(ethernet, 2, frames);
        if (result != 0) {
            QDM_Close(ethernet);
            return ReportCommFailure(context, result);
        }
        Print(env, "11 ");
        // Passes only if the unit saw this request arrive over Ethernet.
        verified = frames[0].asU32[0] == kInterfaceEthernet;
        CopyText(context->Msg,
                 verified ? "Ethernet connection good." : "Could not verify connection.");
    } else {
        Print(env, "4 ");
        const int32_t outcome = StreamCheck(env, ethernet, streamText);
        Print(env, "5 ");
        // StreamCheck returns the stop's result after a full run and 1 to 4 on failure. Only 0 or
        // QDM_STREAM_ALREADY_RUNNING count as verified, and Msg takes the stream text either way.
        verified = outcome == 0 || outcome == QDM_STREAM_ALREADY_RUNNING;
        if (verified) Print(env, "6 ");
        CopyText(context->Msg, streamText);
    }
    // On failure the new connection is closed and ethernetHandle and handle stay as they were.
    if (!verified) {
        context->EL = kStatusFatal;
        QDM_Close(ethernet);
        return 1;
    }
    // Every later test talks to the unit over Ethernet; usbHandle keeps USB.
    context->ethernetHandle = ethernet;
    context->handle = ethernet;
    return 0;
}

}  // namespace qdt
