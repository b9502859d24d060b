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
    if (PyObject_HasAttrString(bias_value.ptr(), "__len__")) {
        const Py_ssize_t n = PyObject_Length(bias_value.ptr());
        if (n < 0) throw py::error_already_set();
        return n > 0;
    }
    const int truth = PyObject_IsTrue(bias_value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

void set(uint32_t* words, const FieldTable& table, std::string_view name, int64_t value) {
    const Field* f = find_field(table, name);
    if (!f) fail("[BUG] doamin " + std::string(name) + " error");
    pack(words, *f, value);
}

void put_head(uint32_t* words, const FieldTable& table, int64_t type_id, int64_t cmd_addr, int64_t ins_num) {
    set(words, table, "op_type", type_id);
    set(words, table, "next_addr_mode", 0);
    set(words, table, "addr_mode", 0);
    set(words, table, "clr_cache", 1);
    set(words, table, "next_cmd_addr", checked_add(cmd_addr, ins_num * UINT_SIZE));
}

void put_rescale(uint32_t* words, const FieldTable& table, const ScaleRequest& scales, bool use_bias,
                 py::handle attrs) {
    Rescale q{0, 0, 0, 0};
    encode_output(scales, q);
    if (use_bias) encode_bias(scales, op::get_number(attrs, "bias_scale"), q);
    set(words, table, "k", q.k);
    set(words, table, "scale_a_q", q.scale_a_q);
    set(words, table, "bias_k", q.bias_k);
    set(words, table, "scale_b_q", q.scale_b_q);
}

py::list word_list(const uint32_t* words, size_t n) {
    return to_list(words, n);
}

}  // namespace npu::instr::mac
