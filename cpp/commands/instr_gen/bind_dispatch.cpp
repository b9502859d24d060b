#include "bind_dispatch.hpp"

#include <string>

#include "command_descriptor.hpp"
#include "bind_request_check.hpp"
#include "bind_request_completion.hpp"
#include "bind_traffic.hpp"

namespace npu::instr::dispatch {
namespace {

enum class Entry { Command, Weights, TmpSize };

bool serves(const CommandDescriptor& kind, Entry entry) {
    switch (entry) {
        case Entry::Command: return true;
        case Entry::Weights: return kind.serves_weights;
        case Entry::TmpSize: return kind.serves_tmp_size;
    }
    return false;
}

// The kind that `entry` serves under `op_name`, or nullptr.
const CommandDescriptor* find_kind(py::handle op_name, Entry entry) {
    if (!PyUnicode_Check(op_name.ptr())) return nullptr;
    const CommandDescriptor* kind = kind_by_request_key(op_name.cast<std::string>());
    return kind && serves(*kind, entry) ? kind : nullptr;
}

// A new instance of the kind's class as the module holds it now (the host may replace it).
py::object instance(const py::module_& m, const CommandDescriptor& kind) {
    return m.attr(std::string(kind.class_name).c_str())();
}

}  // namespace

void bind(py::module_& m) {
    m.def("get_tmp_size", [m](py::object op_name, py::object attrs) {
        const CommandDescriptor* kind = find_kind(op_name, Entry::TmpSize);
        if (!kind) fail("[BUG] get_tmp_size can't find op: " + str_of(op_name));
        return instance(m, *kind).attr("get_tmp_size")(complete_request(*kind, in_generator_order(attrs)));
    }, py::arg("op_name"), py::arg("attrs"));

    // `traffic`: a record ({"read": {space: bytes}, "write": {...}}) that the bytes the
    // commands move are added to; the caller owns it (an operator, a compile).
    m.def("gen_op_cmd", [m](py::object op_name, py::object attrs, py::object traffic) {
        const CommandDescriptor* kind = find_kind(op_name, Entry::Command);
        if (!kind) fail("[BUG] gen_op_cmd can't find op: " + str_of(op_name));
        py::object request = complete_request(*kind, in_generator_order(attrs));
        check_request(*kind, request);
        py::object result = instance(m, *kind).attr("gen_cmd")(request);
        if (kind->traffic && !traffic.is_none()) traffic::add_to_record(traffic, kind->traffic(request, result));
        return result;
    }, py::arg("op_name"), py::arg("attrs"), py::kw_only(), py::arg("traffic") = py::none());

    m.def("update_weights", [m](py::object op_name, py::object attrs) {
        const CommandDescriptor* kind = find_kind(op_name, Entry::Weights);
        if (!kind) fail("[BUG] update_weights can't find op: " + str_of(op_name));
        return instance(m, *kind).attr("update_weights")(complete_weight_request(*kind, in_generator_order(attrs)));
    }, py::arg("op_name"), py::arg("attrs"));
}

}  // namespace npu::instr::dispatch
