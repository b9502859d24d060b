// The firmware placement from another module: the `firmware_loader` module owns the
// process's firmware records (firmware_records.hpp) and the placement of an operator's
// private firmware (need_append 0, as FirmwareLoader.write_priv_firmware(op) places it)
// and of the public firmware, and hands them out: the operator base places its firmware
// after it wrote its commands; a compile driver clears the records and places the public
// firmware. Host edge, header-only.
#pragma once

#include "firmware_records.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firmware {

struct FirmwarePlacement {
    void (*write_private)(const FirmwareRequest& op);
    void (*write_public)();
};

inline constexpr SharedInstance<FirmwarePlacement> kFirmwarePlacement{
    "npu_compiler.d100.firmware_loader", "_firmware_placement", "npu_compiler.d100.firmware_loader.FirmwarePlacement"};
inline constexpr SharedInstance<FirmwareRecords> kFirmwareRecords{
    "npu_compiler.d100.firmware_loader", "_firmware_records", "npu_compiler.d100.firmware_loader.FirmwareRecords"};

inline FirmwarePlacement& firmware_placement() {
    static FirmwarePlacement* placement = &shared_instance(kFirmwarePlacement);
    return *placement;
}

// Places the private firmware `op` asks for, if any.
inline void write_private_firmware(const FirmwareRequest& op) { firmware_placement().write_private(op); }

// Places the public firmware (FirmwareLoader.write_pub_firmware).
inline void write_public_firmware() { firmware_placement().write_public(); }

// The records FirmwareLoader shows.
inline FirmwareRecords& firmware_records() {
    static FirmwareRecords* records = &shared_instance(kFirmwareRecords);
    return *records;
}

}  // namespace npu::firmware
