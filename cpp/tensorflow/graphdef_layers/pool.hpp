// Pooling, MaxPool and AvgPool: the hook bodies over the IR operator and the pooling
// fields its node gives. Plain C++; bind_pool.cpp registers the classes.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"

namespace npu::ops {

// The node's attributes (NHWC order) and the zero rows and columns the shape step found.
struct PoolFields {
    std::string padding, data_format;
    ir::Shape ksize, strides;
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
};

// Non-overlapping windows that tile the input exactly, without padding: the output's
// shape, size and description; false while the input has no shape.
bool pool_gen_shape(ir::Operator& op, PoolFields& f);
int64_t pool_flops(const ir::Operator& op, const PoolFields& f);
// The hardware computes pooling: a compile-time input is refused.
void pool_prepare_content(const ir::Operator& op, const std::string& type);
// The commands of a MaxPool (`average` false; a 1 x 1 window is a copy of the whole
// tensor) or AvgPool, recorded in `request`; nothing for an operator that writes none.
void pool_write_op_cmd(ir::Operator& op, const PoolFields& f, bool average, lower::RequestRecord& request);

}  // namespace npu::ops
