// Host edge of the Q rule, the weight fraction lengths and the zero state.
#include <string>

#include "bind_torch_qsearch.hpp"
#include "quantize/graphdef_qsearch/bind_values.hpp"
#include "quantize/graphdef_qsearch/q_rules.hpp"

namespace npu::torch_qsearch {

// Converts Python arguments to plain C++ values, lets the core Q rule work on them and returns
// Python objects. Weight operators pass one at a time from their value's extremes to a Q and a
// record. The zero state instead goes through attributes of the Python module, so module.cpp must
// set torch and get_shape_num before init_state is called.
py::object torch() { return import_module("torch_qsearch").attr("torch"); }

namespace {

int64_t get_bits_Q(py::handle abs_max, py::handle bits) {
    return qsearch::bits_q(to_double(abs_max, "abs_max"), to_int(bits, "bits"));
}

// One record per weight operator, in the given order, each announced by "name: bits".
py::list get_weight_Q(py::iterable weight_ops) {
    py::list q_list;
    for (py::handle h : weight_ops) {
        const OpView op(h);
        print_line(op.name() + ": " + std::to_string(op.bits()));
        const qsearch::HostExtremes e = qsearch::extremes_of_host(op.value());
        const double abs_max = qsearch::abs_max_of(e.range);
        const int64_t q = qsearch::bits_q(abs_max, op.bits());
        // An 8-bit weight with Q 6 warns and one with Q 7 does not; either way the record keeps
        // the computed Q.
        if (op.bits() == 8 && q < 7) qsearch::warn_8bit_weight(op.name(), e.range);
        py::dict record;
        record["name"] = op.name_object();
        record["Q"] = q;
        record["max"] = qsearch::plain_number(abs_max, e.floating);
        record["bits"] = op.bits_object();
        record["id"] = op.uid_object();
        record["op_type"] = py::str(op.type());
        q_list.append(record);
    }
    return q_list;
}

}  // namespace

py::list init_state(py::handle state_shapes) {
    py::object get_shape_num = import_module("torch_qsearch").attr("get_shape_num");
    py::object zeros = torch().attr("zeros");
    py::list out;
    // view needs matching element counts, so for a shape of [2, 3] get_shape_num has to give 6.
    for (py::handle shape : py::reinterpret_borrow<py::iterable>(state_shapes))
        out.append(zeros(get_shape_num(shape)).attr("view")(shape));
    return out;
}

void bind_q_rules(py::module_& m) {
    m.def("get_bits_Q", &get_bits_Q, py::arg("abs_max"), py::arg("bits"));
    m.def("get_weight_Q", &get_weight_Q, py::arg("weight_ops"), py::pos_only());
    m.def("init_state", &init_state, py::arg("state_shapes"));
}

}  // namespace npu::torch_qsearch
