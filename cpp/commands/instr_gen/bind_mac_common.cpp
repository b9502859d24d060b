/*
 * Turns the module constants, the compression switch and a request's bias and scales into plain
 * values for the command builders and weight layouts. Geometry and switch are looked up afresh at
 * each call, so a changed value takes effect at the next one. A Python error raised by a truth or
 * length test is passed on as a C++ exception.
 */
#include "bind_mac_common.hpp"

#include <cmath>
#include <cstdio>

#include "command_stream.hpp"
#include "mcu_time_cmd.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "mac_params.hpp"

namespace npu::instr::mac {

int64_t module_constant(const char* name) {
    return to_int(import("npu_compiler.d180.instr_gen").attr(name), name);
}

Geometry geometry() {
    py::module_ m = import("npu_compiler.d180.instr_gen");
    return {to_int(m.attr("ROW_UNIT"), "ROW_UNIT"), to_int(m.attr("COL_UNIT_16BIT"), "COL_UNIT_16BIT"),
            to_int(m.attr("COL_UNIT_8BIT"), "COL_UNIT_8BIT")};
}

bool data_compress_enabled() {
    py::object flag = config_attr("DATA_COMPRESS_ENABLE");
    const int truth = PyObject_IsTrue(flag.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

int64_t col_unit_by_switch(const Geometry& g) { return data_compress_enabled() ? g.col_unit_8bit : g.col_unit_16bit; }

bool has_bias(py::handle bias_value) {
    if (bias_value.is_none()) return false;
    // Length is tried before truth because the truth of a NumPy array with several elements raises
    // an error. It also makes [0.0] a bias, since it holds one value, while an empty list is none;
    // a bare 0 falls through to the truth test and counts as none.
    if (PyObject_HasAttrString(bias_value.ptr(), "__len__")) {
        const Py_ssize_t n = PyObject_Length(bias_value.ptr());
        if (n < 0) throw py::error_already_set();
        return n > 0;
    }
    const int truth = PyObject_IsTrue(bias_value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

Rescale rescale_of(const ScaleRequest& scales, bool use_bias, py::handle attrs) {
    Rescale q{0, 0, 0, 0};
    encode_output(scales, q);
    // bias_scale is read only when a bias is added, so a request without one may omit the key.
    if (use_bias) encode_bias(scales, op::get_number(attrs, "bias_scale"), q);
    return q;
}

py::list word_list(const uint32_t* words, size_t n) {
    return to_list(words, n);
}

}  // namespace npu::instr::mac
