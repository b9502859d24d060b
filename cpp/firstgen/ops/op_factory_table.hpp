// The operator factory's table: each graph operation type the first generation compiles,
// the operator class that serves it, whether it is a type of the framework's graphs (false
// for the one type the compiler inserts itself), the usage note shown to the user and
// whether its output may be a view of its input's bytes (ir/view_form.hpp). Plain C++.
#pragma once

#include <optional>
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
// such as a Split's ports, have none: they are no kinds a graph may name).
const FactoryRow* factory_row(const std::string& type);

// A kind of step the compiler makes of a graph's kind (a Split's ports, an arithmetic's
// second step, the channel-order copies of a pooling) and whether its output is a view of
// its input's bytes: Skip for a step that takes its input's block over and finishes its
// values there (an arithmetic's, a division's, a softmax's or a log's last step, a loop's
// wait, a Switch's port), Part for a Split's port. These are kept apart from the factory's
// rows, which are the kinds a graph may name.
struct StepRow {
    const char* type;
    ir::ViewForm view = ir::ViewForm::Copy;
};

// The rows in table order (ascending type id).
const std::vector<StepRow>& step_rows();

// The view column of `type`, from the factory's row or the step's; none for a type neither
// table holds.
std::optional<ir::ViewForm> view_form_of(const std::string& type);

}  // namespace npu::firstgen
