/*
 * Connects the placement to the native firmware writer and the memory ledger, narrowing 64-bit
 * values to the writer's 32-bit fields on the way.
 */
#include "ledger_firmware.hpp"

#include <climits>

#include "common/errors.hpp"

namespace npu::firmware {

int32_t native_int(int64_t v, const char* what) {
    // Checked before the cast, which would otherwise silently turn 2147483648 into a negative
    // offset.
    if (v < INT32_MIN || v > INT32_MAX)
        fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
    return static_cast<int32_t>(v);
}

int64_t LedgerFirmware::load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) {
    // The writer gets the address of the caller's tail cell.
    native::CmdContent content{native_int(offset, "firmware offset"), native_int(append, "need_append"), &tail};
    return writer_.load_firmware(dir_, content, native_int(fw_id, "firmware id"));
}

void LedgerFirmware::account(int64_t npu_size) {
    firstgen::SizeRequest request;
    request.npu_size = npu_size;
    ledger_.assign(request);
}

}  // namespace npu::firmware
