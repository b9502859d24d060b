// Command generation: every operator's words one after another in the CMD space, and the
// end of the chain on the model's last command.
#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

void generate_cmd(py::object self) {
    py::object planner = self.attr("_memory_planner");
    const int64_t word_bytes = to_int(name("UINT_SIZE"), "UINT_SIZE");
    py::object last_cmd_op;
    for (py::handle op : items(self.attr("_ops"))) {
        py::setattr(op, "cmd_addr", planner.attr("get_addr")("CMD"));
        op.attr("write_op_cmd")();
        const int64_t words = static_cast<int64_t>(py::len(op.attr("cmd")));
        if (words > 0) {
            planner.attr("alloc_cmd_mem")(words * word_bytes);
            last_cmd_op = py::reinterpret_borrow<py::object>(op);
        }
    }
    if (!last_cmd_op)
        fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    name("instr_gen").attr("set_last_cmd")(last_cmd_op.attr("cmd_type"), last_cmd_op.attr("cmd"), true);
}

}  // namespace

void bind_commands(py::handle cls) { def_method(cls, "generate_cmd", &generate_cmd); }

}  // namespace npu::graphdef_driver
