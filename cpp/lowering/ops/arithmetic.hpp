// Binary arithmetic, planned once for every front end: the expansion of a small operand by
// a matrix multiply before the element-wise or per-channel command that reads it. Plain C++.
//
// A small operand that one command cannot read as it stands (an ElementWise form whose
// small operand holds one value per row of the output, a TensorVector form whose one value
// is computed at run time) is first spread over the output: its [batch, 1] elements times
// the frozen [1, out] row of ones (lower::lay_out_ones_row), into scratch. The expansion's
// rows are held to the batch limit (limits::check): one fc command takes at most 255.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/matmul.hpp"

namespace npu::lower::ops {

struct Expansion {
    int64_t batch = 0, out = 0;
};
// The expansion of operator `op`'s small operand of `small_shape` for the command form
// `form` ("ElementWise": the small operand spread over the output's trailing dimensions;
// "TensorVector": its one element repeated along the last one) over the output of
// `out_shape`. A small operand the form cannot expand is refused with `bad_shape` (the
// front end's words); more rows than the batch limit with one "[ERROR] " line naming the
// operator and the limit.
Expansion expansion_of(const ir::Operator& op, const std::string& form, const Shape& small_shape,
                       const Shape& out_shape, const std::string& bad_shape);

// The expansion's fc command: the small operand at `small_addr` times the row of ones
// (`ones_len` values at `ones_addr`) into `out_addr`.
MatMulForm expansion_form(const Expansion& e, int64_t small_addr, int64_t ones_addr, int64_t ones_len, int64_t out_addr);

// The bytes of the expanded operand.
int64_t expansion_bytes(const Expansion& e);

}  // namespace npu::lower::ops
