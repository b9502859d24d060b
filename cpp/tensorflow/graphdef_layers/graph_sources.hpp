// Graph sources: inputs (Placeholder), constants (Const) and the operators that alias their
// single input (Identity): the hook bodies over the IR operator. Plain C++;
// bind_graph_sources.cpp registers the classes and reads a Const node's tensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/content_store.hpp"
#include "ir/operator.hpp"

namespace npu::ops {

// The input shape the driver feeds a Placeholder (looked up by its name) becomes its shape
// and fp16 size; None counts one element.
void placeholder_feed_shape(ir::Operator& op, const std::optional<ir::Shape>& shape);

// A Const node's "value" tensor, as the host edge reads it.
class ConstTensor {
public:
    virtual ~ConstTensor() = default;
    virtual ir::Shape dims() = 0;             // the declared shape
    virtual int64_t dtype() = 0;              // the TensorFlow type number
    virtual contents::Content content() = 0;  // the packed bytes (size 0: none)
    // The values of the typed list of `dtype`'s field, as numbers.
    virtual std::vector<double> typed_values(int64_t dtype) = 0;
    virtual void warn(const std::string& line) = 0;
};

// Decodes the tensor into the operator's shape and value. The declared shape is checked
// first, so a huge constant is refused before anything is decoded. Packed float32 content
// becomes the value as it is (a view of the content, unless misaligned; a content left in
// the model file is read when the value is first used).
void const_take_tensor(ir::Operator& op, ConstTensor& tensor);
// The shape (a scalar when none was declared) and its fp16 size.
bool const_gen_shape(ir::Operator& op);
void const_prepare_content(ir::Operator& op);

// The operator becomes a view of its first input (its chain kept in its chain graph) once
// every input has a shape; false before.
bool ref_skip_gen_shape(ir::Operator& op);

}  // namespace npu::ops
