// One writer per lowered form into the request record an operator's commands were written
// from (ir/request_record.hpp, what a host reads as the operator's `_cmd_attrs`), and the
// step that records a hook's request on its operator. Plain C++.
#pragma once

#include <cstdint>
#include <optional>

#include "ir/operator.hpp"
#include "ir/request_record.hpp"
#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "lowering/pooling.hpp"
#include "lowering/transpose.hpp"

namespace npu::lower {

using ir::RequestRecord;

namespace records {

inline void record(RequestRecord& a, const ScalarForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("scalar", f.scalar);
    a.set("calc_type", f.calc_type);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const BinaryForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("calc_type", f.calc_type);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const SquaredDifferenceForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("shape", f.shape);
    a.set("tmp_addr", f.tmp_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const ActivationForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("calc_type", f.calc_type);
    if (f.relu_max_value >= 0) a.set("relu_max_value", f.relu_max_value);
    a.set("shape", f.shape);
}
inline void record(RequestRecord& a, const PReluForm& f) {
    a.set("data0_addr", f.data_addr);
    a.set("data1_addr", f.slope_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("calc_type", "PRelu");
    a.set("relu_max_value", 0);
    a.set("shape", f.shape);
}
inline void record(RequestRecord& a, const BatchNormForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("data2_addr", f.data2_addr);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const McuForm& f) {
    a.set("cmd_addr", f.cmd_addr);
    a.set("mcu_struct_addr", f.mcu_struct_addr);
    a.set("mcu_type_id", f.mcu_type_id);
}
inline void record(RequestRecord& a, const TransposeStep& t) {
    a.set("data_addr", t.data_addr);
    a.set("out_addr", t.out_addr);
    a.set("cmd_addr", t.cmd_addr);
    a.set("batch", t.batch);
    a.set("total_row", t.total_row);
    a.set("total_col", t.total_col);
}

inline void record_bias_widths(RequestRecord& a, int64_t data_channel, int64_t out_channel, int64_t data_width,
                               int64_t out_width) {
    a.set("data_channel_bias_width", data_channel);
    a.set("out_channel_bias_width", out_channel);
    a.set("data_width_bias_width", data_width);
    a.set("out_width_bias_width", out_width);
}
inline void record(RequestRecord& a, const CopyForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("shape", f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}
inline void record(RequestRecord& a, const PoolForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("pool_height", f.pool_height);
    a.set("pool_width", f.pool_width);
    if (f.average) a.set("pool_h_w", f.pool_h_w);
    a.set("pool_mode", f.mode());
    a.set("shape", f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}
inline void record(RequestRecord& a, const MatMulForm& f) {
    if (f.frozen_weight) a.set("weight_len", f.weight_len);
    else a.set("tmp_addr", f.tmp_addr);
    a.set("frozen_weight", f.frozen_weight);
    a.set("weight_addr", f.weight_addr);
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("data_shape", f.data_shape);
    a.set("weight_shape", f.weight_shape);
    a.set("out_shape", f.out_shape);
}

// The scale and bias of a compressed weight stream (none: nothing), as the request of the
// command that reads it names them.
inline void record_compression(RequestRecord& a, const std::optional<ir::CompressionRecord>& info) {
    if (!info) return;
    a.set("scale", info->scale_f16);
    a.set("bias", info->bias_f16);
}

}  // namespace records

// A hook body that records its request (`body(record)`), run for `op`: what it recorded is
// written into the operator's request record once the body has run to its end (a body
// that fails leaves the record as it was).
template <class Body>
void write_recorded(ir::Operator& op, Body body) {
    RequestRecord request;
    body(request);
    op.request_record.merge(request);
}

}  // namespace npu::lower
