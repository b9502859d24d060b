// What the MAC-array commands share at the host edge: the geometry and switches read from
// the module and the configuration, the presence of a bias, and packing the head and
// rescale fields of a request (the plain parts are mac_params.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/python_host.hpp"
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

// The rescale factors of a request: the output factor always, the bias factor from the
// request's "bias_scale" when the command adds a bias (zero otherwise).
Rescale rescale_of(const ScaleRequest& scales, bool use_bias, py::handle attrs);

// The host's list of a command's words.
py::list word_list(const uint32_t* words, size_t n);

}  // namespace npu::instr::mac
