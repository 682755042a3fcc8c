// Test bench for K5 test functions: a simulated K5 in-process, a fake clock,
// and the library initialised with the fake clock and its "USB" open landing on the model, so that
// a test function runs exactly as on the station (Open Dravlek included) with no sockets and no
// real waiting.
#pragma once

#include <gtest/gtest.h>

#include "dravlekm/QDM.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/transport.h"
#include "platform/fake_platform.h"
#include "run/context.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace qdt {
namespace testing_util {

class SimulatedK5Test : public ::testing::Test {
  protected:
    void SetUp() override {
        transports.usb = &transport;
        qdm::Initialise(qdm_test::LendingOptions(&transports, &env));
    }
    void TearDown() override {
        qdm::Initialise(qdm::LibraryOptions{});
        if (context.handle > 0) QDM_Close(context.handle);
        if (context.usbHandle > 0 && context.usbHandle != context.handle) {
            QDM_Close(context.usbHandle);
        }
    }

    // Opens a handle on the model into context.handle and usbHandle without
    // running Open Dravlek.
    void OpenDevice() {
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &context.handle));
        context.usbHandle = context.handle;
    }

    FakeEnv env;
    // The run's serial ports: a test attaches its meter.
    FakeSerialSystem serial;
    Platform platform = PlatformWith(&env, nullptr, &serial);
    sim::K5Model model{&env};
    sim::ModelTransport transport{&model};
    // The library's devices: transport on USB, what a test lends on the network.
    qdm_test::LentTransports transports;
    TestContext context = EmptyContext(&platform);
};

}  // namespace testing_util
}  // namespace qdt
