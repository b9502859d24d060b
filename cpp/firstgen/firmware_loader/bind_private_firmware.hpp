// An operator's private firmware, placed from another module: the `firmware_loader` module
// hands out its placement (FirmwareLoader.write_priv_firmware for one operator, need_append
// 0) as a capsule, which the operator base calls after the operator wrote its commands.
// Host edge, header-only.
#pragma once

#include "host/shared_instance_host.hpp"

namespace npu::firmware {

struct PrivateFirmware {
    void (*write)(py::handle op);
};

inline constexpr SharedInstance<PrivateFirmware> kPrivateFirmware{
    "npu_compiler.d100.firmware_loader", "_private_firmware", "npu_compiler.d100.firmware_loader.PrivateFirmware"};

// Places `op`'s private firmware, as FirmwareLoader.write_priv_firmware(op) does.
inline void write_private_firmware(py::handle op) {
    static PrivateFirmware* placement = &shared_instance(kPrivateFirmware);
    placement->write(op);
}

}  // namespace npu::firmware
