// The operator factory's table: each graph operation type the first generation compiles,
// the operator class that serves it, whether it is a type of the framework's graphs (false
// for the one type the compiler inserts itself) and the usage note shown to the user.
// Plain C++.
#pragma once

#include <vector>

namespace npu::firstgen {

struct FactoryRow {
    const char* type;
    const char* op_class;
    bool is_tf_op;
    const char* note;
};

// The rows in table order.
const std::vector<FactoryRow>& factory_rows();

}  // namespace npu::firstgen
