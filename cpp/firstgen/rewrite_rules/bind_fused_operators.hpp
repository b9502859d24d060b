// The fused softmax-and-log operators as the host's operator module makes them: its class
// of each (`npu_compiler.d100.ops`), called with the name and the attribute list [axis]
// that its constructor reads the softmax axis from. Host edge, header-only: the rewrite
// rules' module and the d100 driver make them with this same code.
#pragma once

#include <string>

#include "firstgen/ops/bind_extra_attrs.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "host/python_host.hpp"
#include "softmax_log_rules.hpp"

namespace npu::firstgen::rewrite {

class HostFusedOperators final : public FusedMaker {
public:
    HostFusedOperators() : ops_(import("npu_compiler.d100.ops")) {}
    ir::OpRef make(Fused cls, const std::string& name, const ExtraValue& axis) override {
        py::list attrs;
        attrs.append(extra_to_host(axis));
        py::object made = ops_.attr(class_name(cls))(py::str(name), attrs);
        return ir::OpRef(&operator_of(made));
    }

private:
    py::module_ ops_;
};

}  // namespace npu::firstgen::rewrite
