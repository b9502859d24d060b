// MCUCmd and TimeCmd: requests read from the host; the kinds' descriptors.
#include "bind_command_stream.hpp"
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_mcu_time.hpp"

namespace npu::instr {
namespace {

// The integers are all read before the stream is started, so a bad attribute fails before any word
// is built. The instance isn't used, and the stream goes to the host through to_host.
void bind_mcu(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object, py::object attrs) {
        const int64_t cmd_addr = int_item(attrs, "cmd_addr");
        const int64_t struct_addr = int_item(attrs, "mcu_struct_addr");
        const int64_t type_id = int_item(attrs, "mcu_type_id");
        CommandStream out;
        build_mcu_cmd(out, cmd_addr, struct_addr, type_id);
        return to_host(out);
    }, py::arg("attrs"));
}

// Follows the same pattern as the MCU binder, with an identifier as the sole operand beside the
// command address.
void bind_time(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object, py::object attrs) {
        const int64_t cmd_addr = int_item(attrs, "cmd_addr");
        const int64_t time_id = int_item(attrs, "time_id");
        CommandStream out;
        build_time_cmd(out, cmd_addr, time_id);
        return to_host(out);
    }, py::arg("attrs"));
}

// MCU and TIME move no tensor data: no traffic counter.
CommandDescriptor control_kind(int order, std::string_view key, std::string_view class_name,
                               std::string_view count_attr, int ins_num, const FieldTable& table, ClassBinder bind) {
    // With no counter set, gen_op_cmd skips its accounting step, and a traffic record passed with
    // such a command comes back unchanged.
    CommandDescriptor d;
    d.order = order;
    d.request_key = key;
    d.class_name = class_name;
    d.family = Family::Control;
    // The descriptor keeps a pointer to the table, so the argument has to outlive it; the tables
    // passed below are namespace-level objects, and a temporary would leave the pointer dangling.
    d.table = &table;
    d.count_attr = count_attr;
    d.ins_num = ins_num;
    d.init = Init::Nothing;
    d.domain = Domain::Passed;
    d.bind = bind;
    return d;
}
// The order and the number before the table differ per kind, while control_kind supplies what the
// two share; a further control kind needs its own binder, table and unused order.
const KindRegistration mcu_kind(control_kind(28, "MCU", "MCUCmd", "MCU_INS_NUM", 4, tables::MCU, &bind_mcu));
const KindRegistration time_kind(control_kind(29, "TIME", "TimeCmd", "TIME_INS_NUM", 3, tables::TIME, &bind_time));

}  // namespace
}  // namespace npu::instr
