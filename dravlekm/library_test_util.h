// Tests give the library their devices through its initialisation, as a
// program gives it its platform: LentTransports lends in-process transports
// to the opens that name them, and ScopedLibrary initialises the library for
// a test and restores its start afterwards.
#pragma once

#include <cstdint>

#include "dravlekm/QDM.h"
#include "dravlekm/library.h"
#include "dravlekm/transport.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace qdm_test {

// The "USB" device is usb (when set); a network open of a listed address gets
// that address's transport, of any other address finds nothing, as an address
// where nothing answers. The transports must outlive the handles opened on them.
class LentTransports : public qdm::TransportFactory {
  public:
    static constexpr int kMaxAddresses = 8;

    qdm::Transport* usb = nullptr;

    // Lends transport to opens of the dotted address; nullptr stops lending it.
    // False for an address that is not dotted IPv4, or with no room left.
    bool Lend(const char* address, qdm::Transport* transport) {
        uint32_t ipv4 = 0;
        if (address == nullptr || !qdt::ParseIpv4(address, &ipv4)) return false;
        Entry* entry = Find(ipv4);
        if (transport == nullptr) {
            if (entry != nullptr) *entry = entries_[--count_];
            return true;
        }
        if (entry == nullptr) {
            if (count_ == kMaxAddresses) return false;
            entry = &entries_[count_++];
            entry->ipv4 = ipv4;
        }
        entry->transport = transport;
        return true;
    }
    void Clear() { count_ = 0; }

    int32_t Make(const qdm::DeviceAddress& address, const qdm::ConnectionSettings&,
                 qdm::HandleTransport* made) override {
        qdm::Transport* transport = usb;
        if (!address.usb) {
            const Entry* entry = Find(address.ipv4);
            transport = entry != nullptr ? entry->transport : nullptr;
        }
        if (transport == nullptr) return QDM_DEVICE_NOT_FOUND;
        made->transport = transport;
        return QDM_NOERROR;
    }

  private:
    struct Entry {
        uint32_t ipv4;
        qdm::Transport* transport;
    };
    Entry* Find(uint32_t ipv4) {
        for (int i = 0; i < count_; ++i) {
            if (entries_[i].ipv4 == ipv4) return &entries_[i];
        }
        return nullptr;
    }
    Entry entries_[kMaxAddresses] = {};
    int count_ = 0;
};

// Initialises the library for a scope; its end restores the library's start.
class ScopedLibrary {
  public:
    explicit ScopedLibrary(const qdm::LibraryOptions& options) { qdm::Initialise(options); }
    ~ScopedLibrary() { qdm::Initialise(qdm::LibraryOptions{}); }
    ScopedLibrary(const ScopedLibrary&) = delete;
    ScopedLibrary& operator=(const ScopedLibrary&) = delete;
};

// Options whose opens go to transports.
inline qdm::LibraryOptions LendingOptions(qdm::TransportFactory* transports,
                                          qdt::Env* env = nullptr) {
    qdm::LibraryOptions options;
    options.transports = transports;
    options.env = env;
    return options;
}

// Initialises the library with env as the stream reads' clock and the given
// stream time-out, then opens *handle on transport: 0 or the open's error.
inline int32_t OpenWithStreamTimeout(qdm::Transport* transport, qdt::Env* env,
                                     int32_t streamTimeoutMs, int32_t* handle) {
    qdm::LibraryOptions options;
    options.env = env;
    options.settings.streamTimeoutMs = streamTimeoutMs;
    qdm::Initialise(options);
    return qdm::OpenTransport(transport, handle);
}

// Closes handle and restores the library's start.
inline void CloseAndRestore(int32_t handle) {
    QDM_Close(handle);
    qdm::Initialise(qdm::LibraryOptions{});
}

}  // namespace qdm_test
