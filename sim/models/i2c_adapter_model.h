// Model of the unit's plain I2C adapters /dev/i2c-0 .. /dev/i2c-2 (Linux i2c-dev).
//
// Each adapter answers I2C_RDWR (0x0707): the messages of one combined transfer, flattened as
// sim/ioctl_wire.h documents. A message to an address where no chip answers is not
// acknowledged: the transfer stops there and the request fails with ENXIO (earlier messages
// have taken effect, as on the wire). On /dev/i2c-2 the TCA6424A expander answers at 0x23 (the
// same chip that /dev/tca6424a drives); the other two adapters carry no chip this board models.
//
// Every acknowledged message is kept in a transfer log (address, flags, the bytes on the wire)
// for tests.
#pragma once

#include "sim/device_model.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned long I2C_MODEL_RDWR = 0x0707;
constexpr uint16_t I2C_MODEL_M_RD = 0x0001;

struct I2cWireMessage {
    uint16_t addr;
    uint16_t flags;
    std::vector<uint8_t> bytes;
};

class I2cAdapterModel : public DeviceModel {
  public:
    I2cAdapterModel(Board &board, int bus)
        : DeviceModel(board), path_("/dev/i2c-" + std::to_string(bus)), bus_(bus) {}

    const char *path() const override { return path_.c_str(); }
    SimResult ioctl(unsigned long request, std::vector<uint8_t> &arg) override;

    const std::vector<I2cWireMessage> &transfer_log() const { return log_; }

  private:
    std::string path_;
    int bus_;
    std::vector<I2cWireMessage> log_;
};
