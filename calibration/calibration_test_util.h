// Test bench for the calibration-station tests: the simulated K5 on its jig and
// the simulated meter on "COM1" reading what the jig puts across it, both in
// process with the fake clock, and the station memory cleared.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "base/byte_order.h"
#include "calibration/cal_constants.h"
#include "device/flash.h"
#include "device/registers.h"
#include "platform/fake_serial.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"
#include "sim/meter_model.h"

namespace qdt {
namespace testing_util {

class CalibrationBenchTest : public SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        serial.Attach("COM1", &meter);
        meter.SetLevelSource([this] {
            return model.With([&](sim::K5Parts& parts) { return parts.analog.MeterInputVolts(); });
        });
        model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
        OpenDevice();
        context.options = kCalibrationStationOptions;
        // The jig constants as Read Test Jig Info leaves them for the default jig.
        const double constants[6] = {sim::kDefaultRailPlusDivider, sim::kDefaultRailMinusDivider,
                                     sim::kDefault200uAResistor,   sim::kDefault10uAResistor,
                                     sim::kDefaultSupplyShunt,     sim::kDefaultBiasShunt};
        for (int i = 0; i < 6; ++i) context.jigValues[i] = static_cast<float>(constants[i]);
        Edition(true);
    }

    void Edition(bool isMax) {
        model.With([&](sim::K5Parts& parts) { parts.identity.SetEdition(isMax, false); });
        context.isMax = isMax;
    }

    // The meter reads the jig's level plus extra(k) at its kth reading (from 0).
    void MeterAdds(const std::function<double(int)>& extra) {
        meterReadings = 0;
        meter.SetLevelSource([this, extra] {
            return model.With([&](sim::K5Parts& parts) { return parts.analog.MeterInputVolts(); }) +
                   extra(meterReadings++);
        });
    }
    // The meter reads only values(k), whatever the jig does.
    void MeterReads(const std::function<double(int)>& values) {
        meterReadings = 0;
        meter.SetLevelSource([this, values] { return values(meterReadings++); });
    }

    // Restarts the unit so that it takes up its calibration record.
    void RestartUnit() {
        model.Restart(0);
        env.Advance(1);
        // The first request after the downtime finds it up.
        ASSERT_EQ(0, WriteF32(context.handle, 30014, 0.0f));
    }

    void ReadRecord(uint8_t* record) {
        ASSERT_EQ(0, model.ReadFlash(kCalibrationAddress, record, kCalRecordSize));
    }

    // Stores the record that calibrates this unit exactly and restarts it.
    void StoreExactCalibration() {
        model.With([&](sim::K5Parts& parts) { parts.calibration.StoreExactCalibration(); });
        RestartUnit();
    }
    // Replaces one word of the stored record and restarts the unit.
    void ChangeRecordWord(int index, float value) {
        uint8_t record[kCalRecordSize];
        ReadRecord(record);
        PutF32BE(record + kCalWordSize * index, value);
        ASSERT_EQ(0, model.WriteFlash(kCalibrationAddress, record, kCalRecordSize));
        RestartUnit();
    }

    sim::MeterModel meter{&env};
    int meterReadings = 0;
};

}  // namespace testing_util
}  // namespace qdt
