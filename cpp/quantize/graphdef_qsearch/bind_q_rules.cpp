// Host edge of the Q rule, the weight fraction lengths and the zero state.
#include <cstdio>
#include <string>

#include "bind_qsearch.hpp"
#include "bind_values.hpp"
#include "q_rules.hpp"

namespace npu::qsearch {

// Stands outside the unnamed namespace because the shared header declares it for the other parts.
int64_t host_bits_q(py::handle abs_max, py::handle bits) { return bits_q(to_double(abs_max, "abs_max"), to_int(bits, "bits")); }

namespace {

py::list get_weight_Q(py::iterable weight_ops) {
    py::list q_list;
    for (py::handle h : weight_ops) {
        const OpView op(h);
        const py::object name = op.name_object();
        // Printed before the reduction, so a weight that fails there has already been named.
        print_line(str_of(name) + ": " + str_of(op.bits_object()));
        const HostExtremes e = extremes_of_host(op.value());
        const double abs_max = abs_max_of(e.range);
        const int64_t bits = op.bits();
        const int64_t q = bits_q(abs_max, bits);
        // A signed 8-bit value with 7 fraction bits spans -1 to 127/128. A Q of 6 or less means
        // the weights needed a wider range, at a coarser step.
        if (bits == 8 && q < 7) warn_8bit_weight(str_of(name), e.range);
        py::dict record;
        record["name"] = name;
        record["Q"] = q;
        // Integer weights give an int maximum, floating-point weights a float.
        record["max"] = plain_number(abs_max, e.floating);
        record["bits"] = op.bits_object();
        record["id"] = op.uid_object();
        q_list.append(record);
    }
    return q_list;
}

}  // namespace

py::list init_state(py::handle state_shapes) {
    py::module_ np = import("numpy");
    py::object get_shape_num = import_module("numeric_support").attr("get_shape_num");
    py::list out;
    // Each shape gets a fresh array, made flat with its element count and then reshaped. `zeros`
    // without a dtype gives float64.
    for (py::handle shape : py::reinterpret_borrow<py::iterable>(state_shapes))
        out.append(np.attr("zeros")(get_shape_num(shape)).attr("reshape")(shape));
    return out;
}

void bind_q_rules(py::module_& m) {
    m.def("get_bits_Q", &host_bits_q, py::arg("abs_max"), py::arg("bits"));
    m.def("get_weight_Q", &get_weight_Q, py::arg("weight_ops"));
    m.def("init_state", &init_state, py::arg("state_shapes"));
}

}  // namespace npu::qsearch
