// What the operator families share on the host: shapes as the host reads them, the one
// store of the weights, and the registration entry of each family file (views register
// their chains through ir::make_view). Host edge.
#pragma once

#include <functional>
#include <string>

#include "tensorflow/graphdef_layers/bind_op_class.hpp"
#include "tensorflow/graphdef_layers/bind_operator_base.hpp"
#include "tensorflow/graphdef_layers/bind_module_names.hpp"
#include "lowering/bind_weights.hpp"
#include "tensorflow/graphdef_layers/compute_support.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"

namespace npu::ops {

inline py::object shape_to_host(const std::optional<Shape>& shape) {
    return shape ? py::object(to_list(*shape)) : py::object(py::none());
}

// Runs `read`; any failure is printed as "parse error: " and the error's host
// representation (its kind and quoted message: "KeyError('axis')"), and
// the fields read before it keep their values.
inline void reading_reported(const std::function<void()>& read) {
    try {
        read();
    } catch (py::error_already_set& e) {
        print_line("parse error: " + py::repr(e.value()).cast<std::string>());
    } catch (const Error& e) {
        // The error as the host would raise it, so the line reads alike either way.
        const py::object error = py::reinterpret_borrow<py::object>(host::exception_type(e.kind()))(e.what());
        print_line("parse error: " + py::repr(error).cast<std::string>());
    }
}

// The store of the TensorFlow operators' weights: the one of every front end, over the IR's
// value fields; the lines its layout prints go to the host.
inline lower::WeightStore& graphdef_weights() { return lower::host_value_weights(); }

// The family files' registration entries, called in creation order by the module.
NPU_INIT void bind_factory(py::module_& m);
NPU_INIT void bind_graph_sources(py::module_& m);
NPU_INIT void bind_mcu_binary(py::module_& m);
NPU_INIT void bind_pow(py::module_& m);
NPU_INIT void bind_matmul(py::module_& m);
NPU_INIT void bind_arithmetic(py::module_& m);
NPU_INIT void bind_activation(py::module_& m);
NPU_INIT void bind_join(py::module_& m);
NPU_INIT void bind_slice(py::module_& m);
NPU_INIT void bind_reduce(py::module_& m);
NPU_INIT void bind_shape_ops(py::module_& m);
NPU_INIT void bind_conv(py::module_& m);
NPU_INIT void bind_pool(py::module_& m);
NPU_INIT void bind_unary(py::module_& m);
NPU_INIT void bind_split(py::module_& m);
NPU_INIT void bind_copy(py::module_& m);
NPU_INIT void bind_layout(py::module_& m);
NPU_INIT void bind_normalization(py::module_& m);

}  // namespace npu::ops

// A hook of class `cls` whose body is not built yet: NotImplementedError("cls.hook").
#define NPU_PENDING_HOOK(ret, cls, hook) \
    ret hook() override { ::npu::ops::pending(#cls "." #hook); }

// The fields most family constructors set, in their order: inputs, device, type.
#define NPU_NPU_OP(inputs, type)  \
    do {                          \
        input_num_ = (inputs);    \
        device_ = "npu";          \
        type_ = (type);           \
    } while (0)
