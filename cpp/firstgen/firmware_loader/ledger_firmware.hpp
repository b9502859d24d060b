// The firmware placement's services over an area ledger and a native writer: the NPU end
// the ledger holds, the library's firmware load from a directory, the space accounted in
// the ledger. Plain C++: the firmware loader places the process's firmware through them
// (its ledger the address manager's current one), a d100 compile its own.
#pragma once

#include <cstdint>
#include <string>

#include "firmware_placement.hpp"
#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"

namespace npu::firmware {

// `v` as a field of a native record; "[BUG] " naming `what` when it does not fit 32 bits.
int32_t native_int(int64_t v, const char* what);

class LedgerFirmware final : public FirmwareServices {
public:
    LedgerFirmware(firstgen::AddressBook& ledger, const native::NativeWriter& writer, std::string firmware_dir)
        : ledger_(ledger), writer_(writer), dir_(std::move(firmware_dir)) {}
    int64_t npu_end() override { return ledger_.ends().npu; }
    int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) override;
    void account(int64_t npu_size) override;

private:
    firstgen::AddressBook& ledger_;
    const native::NativeWriter& writer_;
    std::string dir_;
};

}  // namespace npu::firmware
