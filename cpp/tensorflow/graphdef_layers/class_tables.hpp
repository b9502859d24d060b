// The operator classes of the module, in creation order, as class descriptions.
#pragma once

#include <vector>

#include "class_builder.hpp"

namespace npu::graphdef {

// Placeholder, Const and the aliasing pass-through operators.
std::vector<ClassDescription> graph_source_classes();
// The operator families: binary, matrix, arithmetic, activation, join, slice, reduce,
// shape, transpose, convolution, pooling, unary, split, conversion, layout, batch norm.
std::vector<ClassDescription> family_classes();

// Shared member bodies.
py::object input_op(py::handle self, size_t index);
py::list input_shapes(py::handle self);
int64_t element_count(py::handle shape);  // get_shape_num, with None counting as one element
std::string text_of(py::handle obj);

}  // namespace npu::graphdef
