// "Serial Number" and "Ethernet MAC": read what the device reports and what its
// identity flash region holds, and on a station allowed to assign, write a new
// identity (from the serial preset or the test server) into that region. The
// device takes up a written identity only after a restart.
#include <cstring>

#include "base/byte_order.h"
#include "base/numbers.h"
#include "base/text.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "platform/console.h"
#include "run/catalogue.h"
#include "station/config.h"
#include "station/server.h"
#include "station/test_functions.h"

namespace qdt {

namespace {

constexpr uint32_t kDefaultSerial = 450010000;
constexpr uint32_t kErasedSerial = 0xFFFFFFFF;
constexpr uint32_t kLowestRegularSerial = 450010001;
constexpr uint32_t kFirstNewSerial = 450010002;
constexpr uint32_t kLastNewSerial = 460010000;
constexpr uint64_t kDefaultMac = 0x5A1D40002000ULL;
constexpr uint64_t kErasedMac = 0xFFFFFFFFFFFFULL;
constexpr uint64_t kMacMask = 0xFFFFFFFFFFFFULL;
constexpr uint64_t kMacLastWord = 0xFFFF;
// The maker's block: the upper 24 bits of the default MAC.
constexpr int kMacBlockShift = 24;
// The group (multicast) bit: the lowest bit of the first byte.
constexpr uint64_t kMacMulticastBit = 1ULL << 40;

constexpr int32_t kMacRegister = 60020;
constexpr int32_t kMacRegisterCount = 4;
// The MAC register's 8 bytes and the flash MAC record: two zero bytes, then the MAC.
constexpr int kMacOffsetInRecord = 2;

constexpr uint32_t kIdentityMarker = 0x7DE1BE08;
constexpr int32_t kIdentityReadBytes = 32;
constexpr int kIdentityZeroWordOffset = 4;
constexpr int kIdentitySerialOffset = 8;
constexpr int32_t kSerialRecordBytes = 12;
constexpr int32_t kMacRecordBytes = 8;
constexpr int kMacRecordOffset = 20;  // in the identity region
constexpr uint8_t kErasedByte = 0xFF;

// The six MAC bytes, most significant first, each "%02X." with the last full stop removed.
void MacText(uint64_t mac, char (&out)[64]) {
    out[0] = '\0';
    for (int shift = 40; shift >= 0; shift -= 8) {
        AppendFormat(out, sizeof out, shift > 0 ? "%02X." : "%02X",
                     static_cast<unsigned>((mac >> shift) & 0xFF));
    }
}

// True when mac can be a unit's assigned address: unicast, inside the maker's
// block and above the default (which also excludes the erased value).
bool MacCanBeAssigned(uint64_t mac) {
    return (mac & kMacMulticastBit) == 0 &&
           (mac >> kMacBlockShift) == (kDefaultMac >> kMacBlockShift) && mac > kDefaultMac &&
           mac != kErasedMac;
}

// The MAC in 8 bytes: two zero bytes, then the six bytes most significant first.
void PutMacRecord(uint8_t* bytes, uint64_t mac) {
    PutU16BE(bytes, 0);
    PutU16BE(bytes + kMacOffsetInRecord, static_cast<uint16_t>(mac >> 32));
    PutU32BE(bytes + kMacOffsetInRecord + 2, static_cast<uint32_t>(mac));
}

uint64_t GetMacRecord(const uint8_t* bytes) {
    return (static_cast<uint64_t>(GetU16BE(bytes + kMacOffsetInRecord)) << 32) |
           GetU32BE(bytes + kMacOffsetInRecord + 2);
}

// What the identity region's MAC record holds. The station programs the MAC
// with its two zero bytes still erased and programs them last, so a record
// without them is one cut short, unless an erase cut short took only them and
// left a whole value (erased bytes, if any, at its front). A record written
// in address order (by an earlier station, or with its page rewritten by a
// serial write) cut short ends in erased bytes: torn when that leaves a value
// no unit is given.
enum class MacRecordState { kErased, kWhole, kZeroBytesTorn, kTorn };

MacRecordState ClassifyMacRecord(const uint8_t* record) {
    bool erased = true;
    for (int i = 0; i < kMacRecordBytes; ++i) erased = erased && record[i] == kErasedByte;
    if (erased) return MacRecordState::kErased;
    const uint64_t mac = GetMacRecord(record);
    if (GetU16BE(record) == 0) {
        const bool endsErased = record[kMacRecordBytes - 1] == kErasedByte;
        return endsErased && !MacCanBeAssigned(mac) ? MacRecordState::kTorn
                                                    : MacRecordState::kWhole;
    }
    const bool lastWordErased = (mac & kMacLastWord) == kMacLastWord;
    return MacCanBeAssigned(mac) && !lastWordErased ? MacRecordState::kZeroBytesTorn
                                                    : MacRecordState::kTorn;
}

// Writes the MAC record: the value with the zero bytes erased, then the zero
// bytes, each read back. 0, or the first failing update's code (*difference
// set for kFlashReadBackDiffers).
int32_t WriteMacRecord(int32_t handle, uint64_t mac, FlashDifference* difference) {
    uint8_t record[kMacRecordBytes];
    PutMacRecord(record, mac);
    PutU16BE(record, 0xFFFF);
    const int32_t result = FlashUpdateChecked(handle, kIdentityKey, kMacRecordAddress,
                                              kMacRecordBytes, record, difference);
    if (result != 0) return result;
    const uint8_t zeros[kMacOffsetInRecord] = {0, 0};
    return FlashUpdateChecked(handle, kIdentityKey, kMacRecordAddress, kMacOffsetInRecord, zeros,
                              difference);
}

// Writes the serial record over what the region held (its first 32 bytes).
// Writing over an old serial erases the page, and its rewrite programs the MAC
// record's zero bytes before the MAC: a cut there would leave a torn MAC
// behind whole-looking zero bytes. So a whole MAC record has its zero bytes
// erased first and programmed again last, as the MAC write does.
int32_t WriteSerialRecord(int32_t handle, const uint8_t* held, const uint8_t* update,
                          FlashDifference* difference) {
    bool eraseNeeded = false;
    for (int i = 0; i < kSerialRecordBytes; ++i) {
        eraseNeeded = eraseNeeded || (update[i] & ~held[i]) != 0;
    }
    const bool guardMac =
        eraseNeeded && ClassifyMacRecord(held + kMacRecordOffset) == MacRecordState::kWhole;
    const uint8_t erased[kMacOffsetInRecord] = {kErasedByte, kErasedByte};
    const uint8_t zeros[kMacOffsetInRecord] = {0, 0};
    int32_t result = 0;
    if (guardMac) {
        result = FlashUpdateChecked(handle, kIdentityKey, kMacRecordAddress, kMacOffsetInRecord,
                                    erased, difference);
    }
    if (result == 0) {
        result = FlashUpdateChecked(handle, kIdentityKey, kSerialRecordAddress, kSerialRecordBytes,
                                    update, difference);
    }
    if (result == 0 && guardMac) {
        result = FlashUpdateChecked(handle, kIdentityKey, kMacRecordAddress, kMacOffsetInRecord,
                                    zeros, difference);
    }
    return result;
}

}  // namespace

int TestSerialNumber(TestContext* context) {
    Env* env = context->platform->env;
    context->EL = kStatusPassed;
    Print(env, "SN DB:");

    Print(env, " 1");
    uint8_t record[kIdentityReadBytes];
    std::memset(record, 0, sizeof record);
    // A failed read would leave zeros, read as a unit without a serial.
    const int32_t flashRead =
        FlashRead(context->handle, kIdentityKey, kSerialRecordAddress, kIdentityReadBytes, record);
    if (flashRead != 0) {
        ReportCommFailure(context, flashRead);
        return 1;
    }
    Print(env, " 2");
    const uint32_t flashSerial = GetU32LE(record + kIdentitySerialOffset);
    // A record is whole with its marker and zero word in place.
    const bool framed =
        GetU32LE(record) == kIdentityMarker && GetU32LE(record + kIdentityZeroWordOffset) == 0;

    Print(env, " 3");
    double value = 0.0;
    const int32_t read =
        QDM_eReadAddress(context->handle, kSerialNumberRegister, QDM_UINT32, &value);
    if (read != QDM_NOERROR) {
        ReportCommFailure(context, read);
        return 1;
    }
    Print(env, " 4");
    const uint32_t deviceSerial = TruncateToU32(value);
    context->serialNumber = deviceSerial;

    // A serial above the range ever handed out is what a write cut short leaves
    // (its high bytes still erased), and a serial without the marker and zero
    // word before it is what an erase cut short leaves (the page erases from
    // its start): the record is damaged, never the unit's serial, and is
    // replaced like a missing one.
    const bool damaged = flashSerial != kErasedSerial && (flashSerial > kLastNewSerial || !framed);
    if (damaged) {
        Print(env, " 17");
    } else if (flashSerial != kErasedSerial) {
        if (flashSerial != deviceSerial) {
            Print(env, " 5");
            context->EL = kStatusFatal;
            CopyText(context->Msg, "Power cycle the K5 and try again.");
            return 0;
        }
        if (deviceSerial >= kLowestRegularSerial) {
            Print(env, " 6");
            Format500(context->Msg, "Serial Number: %u", deviceSerial);
            return 0;
        }
    }
    // A unit that took up the damaged record reports its serial.
    const bool tookUpDamaged = damaged && deviceSerial == flashSerial;
    if (deviceSerial != kDefaultSerial && deviceSerial != kErasedSerial && !tookUpDamaged) {
        Print(env, " 16");
        context->EL = kStatusFatal;
        Format500(context->Msg, "Power cycle the K5 and try again. 2%u", deviceSerial);
        return 0;
    }
    if (damaged && (context->options & kOptionAssignSerial) == 0) {
        Print(env, " 7");
        context->EL = kStatusFatal;
        Format500(context->Msg, "Damaged SN record: %u", flashSerial);
        return 0;
    }
    if ((context->options & kOptionAssignSerial) == 0) {
        Print(env, " 7");
        context->EL = kStatusWarning;
        Format500(context->Msg, "Default Serial: %u", deviceSerial);
        return 0;
    }
    if ((context->options & kOptionTestServer) == 0) {
        Print(env, " 8");
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Must Report to Serialize");
        return 0;
    }

    Print(env, " 9");
    const bool preset = context->record.serialPreset.presetLoaded == 1;
    uint32_t newSerial = 0;
    int32_t request = 0;
    ServerReply reply;
    if (preset) {
        newSerial = static_cast<uint32_t>(context->record.serialPreset.presetSerial);
    } else {
        request = RequestSerial(&context->server, &newSerial, &reply);
    }
    Print(env, " 10");
    if (request != 0) {
        // No serial number came: the message shows why (the request's result
        // code, and what the server sent when that is the reason).
        Print(env, " 15");
        context->EL = kStatusFatal;
        Format500(context->Msg, "SN System Failure: %i", request);
        AppendServerText(context, request, reply);
        return 0;
    }
    if (newSerial < kFirstNewSerial || newSerial > kLastNewSerial) {
        Print(env, " 15");
        context->EL = kStatusFatal;
        Format500(context->Msg, "SN System Failure: %u", newSerial);
        return 0;
    }
    Print(env, " 11");

    uint8_t update[kSerialRecordBytes];
    PutU32LE(update, kIdentityMarker);
    PutU32LE(update + kIdentityZeroWordOffset, 0);
    PutU32LE(update + kIdentitySerialOffset, newSerial);
    Print(env, " 12");
    FlashDifference difference;
    const int32_t written = WriteSerialRecord(context->handle, record, update, &difference);
    if (written != 0) {
        Print(env, " 13");
        context->EL = kStatusFatal;
        Format500(context->Msg, "Failed to write SN (%u)", static_cast<unsigned>(written));
        AppendFlashDifference(context->Msg, sizeof context->Msg, written, difference);
        return 0;
    }
    Print(env, " 14");
    context->serialNumber = newSerial;
    context->EL = kStatusPassed;
    Format500(context->Msg, preset ? "Reused Serial: %u" : "New Serial: %u", newSerial);
    if (damaged) {
        char note[64];
        Format64(note, ", damaged record %u replaced", flashSerial);
        AppendText(context->Msg, sizeof context->Msg, note);
    }
    return 0;
}

int TestEthernetMAC(TestContext* context) {
    context->EL = kStatusPassed;
    FeedbackFrame frame;
    InitReadFrame(&frame, kMacRegister, kMacRegisterCount, kFrameBytes);
    const int32_t read = FeedbackTransaction(context->handle, 1, &frame);
    if (read != 0) {
        ReportCommFailure(context, read);
        return 1;
    }
    const uint64_t deviceMac = GetMacRecord(frame.data);
    char text[64];

    uint8_t identity[kIdentityReadBytes];
    const int32_t flashRead = FlashRead(context->handle, kIdentityKey, kSerialRecordAddress,
                                        kIdentityReadBytes, identity);
    if (flashRead != 0) {
        ReportCommFailure(context, flashRead);
        return 0;
    }
    const uint8_t* flashRecord = identity + kMacRecordOffset;
    const MacRecordState state = ClassifyMacRecord(flashRecord);
    const uint64_t flashMac = GetMacRecord(flashRecord);
    const uint32_t mayAssign = kOptionAssignMac | kOptionTestServer;
    const bool assigning = (context->options & mayAssign) == mayAssign;
    // What the unit took up at its last start came from this record (or it
    // took up nothing and reports the default).
    const bool fromRecord = deviceMac == flashMac || deviceMac == kDefaultMac;

    // A torn record is replaced where the station may assign, and is never
    // taken as the unit's MAC where it may not.
    const bool damaged = state == MacRecordState::kTorn && fromRecord;
    if (damaged && !assigning) {
        context->EL = kStatusFatal;
        MacText(flashMac, text);
        Format500(context->Msg, "Damaged MAC record: %s", text);
        return 0;
    }
    if (deviceMac == kDefaultMac || damaged) {
        if ((context->options & kOptionAssignMac) == 0) {
            context->EL = kStatusWarning;
            MacText(deviceMac, text);
            Format500(context->Msg, "Default MAC: %s", text);
            return 0;
        }
        if ((context->options & kOptionTestServer) == 0) {
            context->EL = kStatusFatal;
            CopyText(context->Msg, "Must Report to Update MAC");
            return 0;
        }
        uint64_t newMac = 0;
        int32_t request = 0;
        ServerReply reply;
        if (context->record.serialPreset.presetLoaded == 1) {
            newMac = context->record.serialPreset.presetMAC;
        } else {
            request = RequestMAC(&context->server, &newMac, &reply);
        }
        if (request != 0) {
            context->EL = kStatusFatal;
            CopyText(context->Msg, "Failed to get MAC from QDTS");
            AppendServerText(context, request, reply);
            return 0;
        }
        newMac &= kMacMask;
        MacText(newMac, text);
        // A value that would itself fail this test (the default, below it,
        // erased, multicast or outside the maker's block) is not written: the
        // device would keep an unusable identity.
        if (!MacCanBeAssigned(newMac)) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "MAC system failure: %s", text);
            return 0;
        }
        FlashDifference difference;
        const int32_t written = WriteMacRecord(context->handle, newMac, &difference);
        if (written != 0) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "Write Failed: %s", text);
            AppendFlashDifference(context->Msg, sizeof context->Msg, written, difference);
        } else {
            context->EL = kStatusPassed;
            Format500(context->Msg,
                      damaged ? "MAC Written: %s, damaged record replaced" : "MAC Written: %s",
                      text);
        }
        return 0;
    }

    MacText(deviceMac, text);
    if (!MacCanBeAssigned(deviceMac)) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "MAC system failure: %s", text);
        return 0;
    }
    // The value whole and its zero bytes lost to an erase cut short: the
    // record is completed with the value the unit reports.
    if (state == MacRecordState::kZeroBytesTorn && deviceMac == flashMac && assigning) {
        FlashDifference difference;
        const int32_t written = WriteMacRecord(context->handle, deviceMac, &difference);
        if (written != 0) {
            context->EL = kStatusFatal;
            Format500(context->Msg, "Write Failed: %s", text);
            AppendFlashDifference(context->Msg, sizeof context->Msg, written, difference);
            return 0;
        }
        Format500(context->Msg, "MAC: %s, damaged record mended", text);
        return 0;
    }
    Format500(context->Msg, "MAC: %s", text);
    return 0;
}

}  // namespace qdt
