// Matrix multiply, MatMul, MatMulBiasAdd and BatchMatMulV2 on the fc command: the hook
// bodies over the IR operator and the fields its shape step gives. Plain C++;
// bind_matmul.cpp registers the classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::ops {

// Whether the weight is a constant (laid out once, at compile time) or computed at run
// time (copied tile by tile into scratch), and a batched multiply's [R, K] view of its data.
struct MatMulFields {
    bool frozen_weight = true;
    std::optional<ir::Shape> data_shape;
};

// The shape rule over the [M, K] view of the data; false while an input has no shape.
bool matmul_gen_shape_of(ir::Operator& op, MatMulFields& f, const ir::Shape& data_shape);
// MatMul's and MatMulBiasAdd's shape step (the batch checked), and BatchMatMulV2's: data of
// rank n >= 2 times one [K, N] weight, the leading dimensions folded into rows.
bool matmul_gen_shape(ir::Operator& op, MatMulFields& f);
bool batch_matmul_gen_shape(ir::Operator& op, MatMulFields& f);
// The compile-time product of constant inputs, [rows, K] x [K, N] (+ bias): MatMul's rows
// are its data's, BatchMatMulV2's the folded ones.
void matmul_prepare_content(ir::Operator& op, bool has_biasadd);
void batch_matmul_prepare_content(ir::Operator& op, const MatMulFields& f);

// The request's shapes always; a constant weight laid out (with the bias when
// `has_biasadd`) by the lowering's weight layout over `weights`, recorded in `request`.
void matmul_update_weights(ir::Operator& op, const MatMulFields& f, const ir::Shape& data_shape, bool has_biasadd,
                           lower::WeightStore& weights, lower::RequestRecord& request);
// A run-time weight is copied tile by tile into scratch.
void matmul_acquire_tmp_size(ir::Operator& op, const MatMulFields& f);
// The fc command, behind the copies that bring a run-time weight into tile order; nothing
// for an operator that writes none. `rows` is the [M, K] view of the data the command reads.
void matmul_write_op_cmd(ir::Operator& op, const MatMulFields& f, const ir::Shape& rows, lower::WeightStore& weights,
                         lower::RequestRecord& request);
// The [M, K] view of the data the command reads: a batched multiply's folded rows, else the data's own.
const ir::Shape& matmul_rows(ir::Operator& op, const MatMulFields& f, bool batched);

int64_t matmul_weights_num(ir::Operator& op, bool has_biasadd);
// 2·M·K·N (+ N) over the [M, K] view of the data.
int64_t matmul_flops(ir::Operator& op, const ir::Shape& data_shape, bool has_biasadd);

}  // namespace npu::ops
