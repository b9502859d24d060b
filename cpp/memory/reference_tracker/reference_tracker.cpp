#include "reference_tracker.hpp"

#include "common/identity_list.hpp"

namespace npu::reference {

namespace {

py::dict ref_ops(py::handle self) { return self.attr("ref_ops").cast<py::dict>(); }

// The chain of `op`, or null when `op` never registered.
py::object chain_of(const py::dict& chains, py::handle op) {
    PyObject* chain = PyDict_GetItemWithError(chains.ptr(), op.ptr());
    if (!chain) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(chain);
}

// The reference mode of an operator of the model; an operator of another front end
// (any host object) gives it as its `ref_mode` attribute.
ir::RefMode mode_of(py::handle op) {
    if (const ir::Operator* typed = ir_operator_of(op)) return typed->ref_mode;
    return ref_mode_of(op.attr("ref_mode"));
}

bool mode_is(py::handle op, ir::RefMode mode) { return mode_of(op) == mode; }

// Points an IR operator's alias target at `target`'s IR operator (none clears it).
void set_alias_target(py::handle op, py::handle target) {
    if (ir::Operator* alias = ir_operator_of(op)) {
        if (ir::Operator* owner = ir_operator_of(target)) alias->set_alias_target(owner);
        else alias->clear_alias_target();
    }
}

}  // namespace

void init(py::object self) { self.attr("ref_ops") = py::dict(); }

void add_op(py::object self, py::object op, py::object input_op) {
    py::dict chains = ref_ops(self);
    py::list chain;
    chain.append(input_op);
    if (py::object farther = chain_of(chains, input_op))
        for (py::handle entry : as_list(farther, "reference chain")) chain.append(entry);
    chains[op] = chain;
    set_alias_target(op, input_op);
}

py::object get_target_op(py::object self, py::object op) {
    py::object chain = chain_of(ref_ops(self), op);
    return chain ? py::object(chain[py::int_(-1)]) : py::object(py::none());
}

py::object get_prev_target_op(py::object self, py::object op) {
    py::object chain = chain_of(ref_ops(self), op);
    return chain ? py::object(chain[py::int_(0)]) : py::object(py::none());
}

py::object get_target_shape_op(py::object self, py::object op, const StopModes& modes) {
    py::object chain = chain_of(ref_ops(self), op);
    if (!chain) return py::none();
    for (py::handle entry : as_list(chain, "reference chain"))
        if (mode_is(entry, modes.value_ref) || mode_is(entry, modes.opti_value_ref))
            return py::reinterpret_borrow<py::object>(entry);
    return chain[py::int_(0)];
}

py::object get_target_attribute_op(py::object self, py::object op, const StopModes& modes) {
    py::object chain = chain_of(ref_ops(self), op);
    if (!chain) return py::none();
    for (py::handle entry : as_list(chain, "reference chain"))
        if (mode_is(entry, modes.opti_value_ref)) return py::reinterpret_borrow<py::object>(entry);
    return chain[py::int_(0)];
}

py::list get_ref_ops(py::object self, py::object op) {
    py::list out;
    for (auto entry : ref_ops(self))
        if (contains_identical(as_list(entry.second, "reference chain"), op)) out.append(entry.first);
    return out;
}

int64_t get_value_mode_ref_num(py::object self, py::object target_op, const StopModes& modes) {
    int64_t count = 0;
    for (auto entry : ref_ops(self))
        if (contains_identical(as_list(entry.second, "reference chain"), target_op) &&
            (mode_is(entry.first, modes.value_ref) || mode_is(entry.first, modes.opti_value_ref)))
            ++count;
    return count;
}

void replace_op(py::object self, py::object dst_op, py::object src_op) {
    py::dict chains = ref_ops(self);
    for (auto entry : chains) {
        py::list chain = as_list(entry.second, "reference chain");
        replace_first_identical(chain, src_op, dst_op);
        if (chain.size() > 0 && chain[0].ptr() == dst_op.ptr()) set_alias_target(entry.first, dst_op);
    }
    if (py::object chain = chain_of(chains, src_op)) {
        set_alias_target(dst_op, py::list(chain).size() > 0 ? py::object(chain[py::int_(0)]) : py::object(py::none()));
        set_alias_target(src_op, py::none());
        chains[dst_op] = chain;  // the same list object; an existing dst key keeps its place
        if (PyDict_DelItem(chains.ptr(), src_op.ptr()) != 0) throw py::error_already_set();
    }
}

}  // namespace npu::reference
