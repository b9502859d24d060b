// The lowered forms as a host reads them: each typed form written into an operator's
// request record (`_cmd_attrs`, a dict) under the names of the command generator's
// requests, one writer per form, for every front end. Host edge, header-only.
#pragma once

#include "host/python_host.hpp"
#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "lowering/pooling.hpp"
#include "lowering/transpose.hpp"

namespace npu::lower::records {

// A request record as the dict it must be.
inline py::dict record_dict(const py::object& record) {
    if (!PyDict_Check(record.ptr())) fail_type("_cmd_attrs must be a dict");
    return py::reinterpret_borrow<py::dict>(record);
}

inline void record(py::dict& a, const lower::ScalarForm& f) {
    a["data_addr"] = f.data_addr;
    a["scalar"] = f.scalar;
    a["calc_type"] = f.calc_type;
    a["shape"] = to_list(f.shape);
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
}
inline void record(py::dict& a, const lower::BinaryForm& f) {
    a["data0_addr"] = f.data0_addr;
    a["data1_addr"] = f.data1_addr;
    a["calc_type"] = f.calc_type;
    a["shape"] = to_list(f.shape);
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
}
inline void record(py::dict& a, const lower::SquaredDifferenceForm& f) {
    a["data0_addr"] = f.data0_addr;
    a["data1_addr"] = f.data1_addr;
    a["shape"] = to_list(f.shape);
    a["tmp_addr"] = f.tmp_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
}
inline void record(py::dict& a, const lower::ActivationForm& f) {
    a["data_addr"] = f.data_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
    a["calc_type"] = f.calc_type;
    if (f.relu_max_value >= 0) a["relu_max_value"] = f.relu_max_value;
    a["shape"] = to_list(f.shape);
}
inline void record(py::dict& a, const lower::PReluForm& f) {
    a["data0_addr"] = f.data_addr;
    a["data1_addr"] = f.slope_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
    a["calc_type"] = "PRelu";
    a["relu_max_value"] = 0;
    a["shape"] = to_list(f.shape);
}
inline void record(py::dict& a, const lower::BatchNormForm& f) {
    a["data0_addr"] = f.data0_addr;
    a["data1_addr"] = f.data1_addr;
    a["data2_addr"] = f.data2_addr;
    a["shape"] = to_list(f.shape);
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
}
inline void record(py::dict& a, const lower::McuForm& f) {
    a["cmd_addr"] = f.cmd_addr;
    a["mcu_struct_addr"] = f.mcu_struct_addr;
    a["mcu_type_id"] = f.mcu_type_id;
}
inline void record(py::dict& a, const lower::TransposeStep& t) {
    a["data_addr"] = t.data_addr;
    a["out_addr"] = t.out_addr;
    a["cmd_addr"] = t.cmd_addr;
    a["batch"] = t.batch;
    a["total_row"] = t.total_row;
    a["total_col"] = t.total_col;
}

inline void record_bias_widths(py::dict& a, int64_t data_channel, int64_t out_channel, int64_t data_width,
                               int64_t out_width) {
    a["data_channel_bias_width"] = data_channel;
    a["out_channel_bias_width"] = out_channel;
    a["data_width_bias_width"] = data_width;
    a["out_width_bias_width"] = out_width;
}
inline void record(py::dict& a, const lower::CopyForm& f) {
    a["data_addr"] = f.data_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
    a["shape"] = to_list(f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}
inline void record(py::dict& a, const lower::PoolForm& f) {
    a["data_addr"] = f.data_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
    a["pool_height"] = f.pool_height;
    a["pool_width"] = f.pool_width;
    if (f.average) a["pool_h_w"] = f.pool_h_w;
    a["pool_mode"] = f.mode();
    a["shape"] = to_list(f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}

inline void record(py::dict& a, const lower::MatMulForm& f) {
    if (f.frozen_weight) a["weight_len"] = f.weight_len;
    else a["tmp_addr"] = f.tmp_addr;
    a["frozen_weight"] = f.frozen_weight;
    a["weight_addr"] = f.weight_addr;
    a["data_addr"] = f.data_addr;
    a["out_addr"] = f.out_addr;
    a["cmd_addr"] = f.cmd_addr;
    a["data_shape"] = to_list(f.data_shape);
    a["weight_shape"] = to_list(f.weight_shape);
    a["out_shape"] = to_list(f.out_shape);
}
// The scale and bias of a compressed weight stream (a CompressInfo, or None: nothing), as
// the request of the command that reads it names them.
inline void record_compression(py::dict& a, const py::object& info) {
    if (info.is_none()) return;
    a["scale"] = info.attr("scale_f16");
    a["bias"] = info.attr("bias_f16");
}

}  // namespace npu::lower::records
