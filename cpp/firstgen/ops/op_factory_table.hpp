// The operator factory's table: each graph operation type the first generation compiles,
// the operator class that serves it, whether it is a type of the framework's graphs (false
// for the one type the compiler inserts itself), the usage note shown to the user and
// whether its output may be a view of its input's bytes (ir/view_form.hpp). Plain C++.
#pragma once

#include <string>
#include <vector>

#include "ir/view_form.hpp"

namespace npu::firstgen {

struct FactoryRow {
    const char* type;
    const char* op_class;
    bool is_tf_op;
    const char* note;
    // Skip: its input passed on (an Identity, a loop's Enter, a write into a tensor array,
    // whose output is the array); Whole: its input's values in another shape; Part: a range
    // of its input's block where the range is contiguous (a Split's or an Unpack's parts).
    ir::ViewForm view = ir::ViewForm::Copy;
};

// The rows in table order.
const std::vector<FactoryRow>& factory_rows();

// The row of `type` (null: no kind of the table; the steps the compiler makes of a kind,
// such as a Split's ports, have none).
const FactoryRow* factory_row(const std::string& type);

}  // namespace npu::firstgen
