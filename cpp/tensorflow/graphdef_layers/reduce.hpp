// Reductions, Sum and Mean: the hook bodies over the IR operator and the fields the shape
// step decides. Plain C++; bind_reduce.cpp registers the classes.
//
// A reduction runs as a chain of Reduce passes, one per folded run of axes (no axis: a
// copy); with constant inputs its value is numpy's, summed in numpy's order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::ops {

struct ReduceFields {
    std::optional<bool> keep_dims;  // none until the node's attribute is read
    // The input folded around the reduced axes and the axes of that shape, last pass first
    // (both empty: no axis, a copy).
    ir::Shape reduce_shape, reduce_indices;
};

// The output shape (the reduced axes dropped, or kept as 1 with keep_dims) and the passes.
// Inputs: the data and its axes, known at compile time. False while an input has no shape.
bool reduce_gen_shape(ir::Operator& op, ReduceFields& f);
// numpy's sum or mean (`type` "Sum" or "Mean") of the input's value, when that is known.
void reduce_prepare_content(ir::Operator& op, const std::string& type);
// Each pass but the last leaves its result behind the previous pass's room in scratch.
void reduce_acquire_tmp_size(ir::Operator& op, const ReduceFields& f);
void reduce_write_op_cmd(ir::Operator& op, const ReduceFields& f);
int64_t reduce_op_flops(const ir::Operator& op);

// The sums of `values` (row-major in `shape`) over the ascending, distinct `axes`, in
// numpy's order of additions (pairwise along a reduced innermost run), so they equal its
// results bit for bit.
std::vector<double> numpy_sum(const std::vector<double>& values, const ir::Shape& shape, const ir::Shape& axes);

}  // namespace npu::ops
