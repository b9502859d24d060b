// Split and its per-port view SubSplit: the hook bodies over the IR operator and the
// fields its node gives. A Split keeps its parts one after another in one buffer, its
// shape the part count followed by the part shape; the graph builder places a SubSplit
// behind every output port, a view of its part. Plain C++; bind_split.cpp registers the
// classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ir/operator.hpp"

namespace npu::ops {

// The node's part count, and the axis as input 0 gives it (may be negative; none until
// the shape step read it).
struct SplitFields {
    std::optional<int64_t> num_split, dim;
};

// What a SubSplit view keeps: the output port of the Split it stands for.
struct SubSplitPort {
    int64_t aux = 0;
};

// The part count and the axis (non-negative, of the data shape `data`) as the shape step
// settled them; a step called before it is refused.
int64_t split_parts(const ir::Operator& op, const SplitFields& f);
size_t split_axis(const ir::Operator& op, const SplitFields& f, const ir::Shape& data);

// Input 0 (the axis, known at compile time) and input 1 (the data): the shape [parts,
// part shape...]; a split whose parts are whole runs of the data (every dimension before
// the axis holds one element) becomes a view of it. False while an input has no shape.
bool split_gen_shape(ir::Operator& op, SplitFields& f);
void split_prepare_content(ir::Operator& op, const SplitFields& f);
// One Copy request per port view (each output, a SubSplit): the part's rows into its
// place in the buffer. Nothing for a Split that is a value or a view.
void split_write_op_cmd(ir::Operator& op, const SplitFields& f);

// The view of part `port` of the Split it reads: the part's shape, `port` parts into the
// Split's buffer.
bool sub_split_gen_shape(ir::Operator& op, const SubSplitPort& p);
void sub_split_prepare_content(ir::Operator& op, const SubSplitPort& p);

}  // namespace npu::ops
