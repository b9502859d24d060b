// What the MAC-array commands share at the host edge: the geometry and switches read from
// the module and the configuration, the presence of a bias, and packing the head and
// rescale fields of a request (the plain parts are mac_params.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pyhost.hpp"
#include "field_table.hpp"
#include "mac_params.hpp"

namespace npu::instr::mac {

// The generator's MAC-array constants, read from the module at every call.
Geometry geometry();
// A module constant of the generator (TRANS_ROW_UNIT_16BIT, MAC_NUM, ...).
int64_t module_constant(const char* name);

// Config.DATA_COMPRESS_ENABLE, read at every call: true selects the 8-bit column unit.
bool data_compress_enabled();
int64_t col_unit_by_switch(const Geometry& g);

// A bias is present when `bias_value` is given and holds at least one value. Commands
// and weight layouts both use this test, so a command adds a bias exactly when its
// laid-out weight stream carries one.
bool has_bias(py::handle bias_value);

// Packs `value` into field `name` of `table` in `words`.
void set(uint32_t* words, const FieldTable& table, std::string_view name, int64_t value);

// The head every MAC-array command starts with: `op_type`, both mode fields 0,
// `clr_cache` 1 and `next_cmd_addr` just past the command's `ins_num` words.
void put_head(uint32_t* words, const FieldTable& table, int64_t type_id, int64_t cmd_addr, int64_t ins_num);

// The rescale fields: `k`/`scale_a_q` always, `bias_k`/`scale_b_q` from the request's
// "bias_scale" when the command adds a bias (zero otherwise).
void put_rescale(uint32_t* words, const FieldTable& table, const ScaleRequest& scales, bool use_bias,
                 py::handle attrs);

// The host's list of a command's words.
py::list word_list(const uint32_t* words, size_t n);

}  // namespace npu::instr::mac
