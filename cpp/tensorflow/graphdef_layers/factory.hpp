// The operator factory's table: each operation type the TensorFlow front end compiles, the
// operator class that serves it, whether it is a type of the framework's graphs (false for
// the types only the compiler creates) and its support note. Plain C++; bind_factory.cpp
// makes the host's OpsFactory from it.
#pragma once

#include <string>
#include <vector>

namespace npu::ops {

struct OpTypeRow {
    const char* type;
    const char* op_class;
    bool is_tf_op;
    const char* note;  // with the engines' limits as {names} (common/hardware_limits.hpp)
};

// The rows in table order: the graph operation types, then the types only the compiler creates.
const std::vector<OpTypeRow>& op_type_rows();

// The row's note with the engines' limits written in; a note of several lines joins them
// with one line feed.
std::string support_note(const OpTypeRow& row);

}  // namespace npu::ops
