// The matrix multiply on the fc command, planned once for every front end: the batch
// limit of its rows, its request's shapes, the layout of a frozen weight (with its bias
// row, held to the compression limit), the scratch of a run-time weight and the command.
// Plain C++ over the IR operator and a small record its front end fills.
//
// The operator's inputs: 0 the data, 1 the second factor (a weight constant, or a tensor
// computed at run time), 2 the bias when the record says so. What the front end fills:
//   - `frozen_weight`: input 1 is a constant laid out at compile time (TensorFlow: its
//     value is known; PyTorch: a prepared, resident Const of no reference); false: the
//     factor is copied tile by tile into scratch at run time;
//   - `data`: the [M, K] view of the data the command reads, a batched multiply's leading
//     dimensions folded into the rows;
//   - `weight` and `order`: the second factor's matrix as the model holds it, "IO" [K, N]
//     (tf.matmul, torch.matmul) or "OI" [N, K] (nn.Linear), never transposed by the caller;
//   - `bias`: input 2 is laid into the frozen stream as one more input row;
//   - `record_on_reader`: the compression record is also kept on the operator (its
//     commands read it there, as nn.Linear's do), not only on the weight constant.
// The refusals whose words differ per front end come in MatMulTexts: the batch limit's
// (checked through limits::check) and the compression limit's (the weight layout counts
// the MAC-aligned weight, see lower::AlignedCount).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower::ops {

struct MatMulRecord {
    bool frozen_weight = true;
    Shape data;
    Shape weight;
    std::string order = "IO";
    bool bias = false;
    bool record_on_reader = false;
};

struct MatMulTexts {
    // The refusal of data of `rows` rows, more than the batch limit; none: no limit checked.
    std::function<std::string(int64_t rows)> over_batch;
    // The refusal of a weight to compress over the compression limit; none: no limit checked.
    OverLimitText over_compress_limit;
};

// The kind of stream a matrix multiply lays its weight out into, read in `order` ("OI" or
// "IO"): the key readers share a stream by (stream_key).
std::string matrix_stream_kind(const std::string& order);

// The [rows, last] view of a shape: every entry but the last folded into the rows (a shape
// of one entry is one row).
Shape as_rows(const Shape& shape);
// The second factor's matrix in the generator's order, [K, N].
Shape weight_matrix(const MatMulRecord& r);

// Data of more rows than the batch limit are refused in the front end's words.
void check_rows(int64_t rows, const MatMulTexts& texts);

// The request's shapes: "data_shape" [M, K], "weight_shape" as the model holds it,
// "weight_format" the order tag, "out_shape" [M, N].
void record_shapes(const MatMulRecord& r, RequestRecord& request);

// A frozen weight's layout for this reader, with the bias when the record has one: the
// weight constant's first reader lays it out (pruned, drawn and compressed by the compile's
// settings for the weight's name), a reader of the same stream shares it, any other lays
// out a copy of its own. Whether the compile compresses it, and the use.
struct MatMulWeight {
    bool compress = false;
    StreamUse use = StreamUse::LaysOut;
};
MatMulWeight lay_out_matmul_weight(ir::Operator& op, const MatMulRecord& r, const MatMulTexts& texts,
                                   WeightStore& weights);
// The same for any constant matrix `weight` [in `order`, as `shape`] that `op` reads, with
// `bias` laid in when given: the layout of an operator of several weights (a GRU's layers).
MatMulWeight lay_out_matrix_weight(ir::Operator& op, ir::Operator& weight, ir::Operator* bias, const Shape& shape,
                                   const std::string& order, bool record_on_reader, const OverLimitText& over_limit,
                                   WeightStore& weights);

// The scratch bytes of a run-time second factor's tile-ordered copy; 0 for a frozen one.
int64_t matmul_scratch_bytes(const ir::Operator& op, const MatMulRecord& r);

// The fc command (behind the copies that bring a run-time factor into tile order) as the
// operator's commands, recorded in `request`; nothing for an operator that writes none.
void write_matmul_commands(ir::Operator& op, const MatMulRecord& r, WeightStore& weights, RequestRecord& request);

// The values of the weight and (with `bias`) of the bias.
int64_t matmul_weight_count(const ir::Operator& op, bool bias);

// The fold of a product whose factors are known at compile time: `a` [rows, k] times `b`
// [k, n], row-major, in double precision as numpy computes it, plus `bias` when given (n
// values added to every row, or one value per element of the product). Factors or a bias of
// other sizes are an internal fault: the front end refuses them in its words first.
ir::Bulk matmul_values(const ir::Bulk& a, const ir::Bulk& b, int64_t rows, int64_t k, int64_t n,
                       const ir::Bulk* bias = nullptr);

// `pairs` such products one after another (a batched product whose operands' batches are
// equal): `a` holds `pairs` matrices [rows, k], `b` as many [k, n], the result as many
// [rows, n], each summed as matmul_values sums it.
ir::Bulk batched_matmul_values(const ir::Bulk& a, const ir::Bulk& b, int64_t pairs, int64_t rows, int64_t k,
                               int64_t n);

}  // namespace npu::lower::ops
