// The fused operators of the rewrite rules, made for the core tests as plain operators.
#pragma once

#include <string>
#include <vector>

#include "firstgen/ops/operator.hpp"
#include "firstgen/rewrite_rules/softmax_log_rules.hpp"
#include "ir/compile_graph.hpp"

namespace npu::firstgen::testing {

// Makes the fused operators as plain operators of their types, the axis in "softmax_axis",
// as the catalogue's classes take it; keeps what it was asked for.
struct Maker final : rewrite::FusedMaker {
    ir::CompileGraph& owner;
    std::vector<std::string> made;
    explicit Maker(ir::CompileGraph& o) : owner(o) {}
    ir::OpRef make(rewrite::Fused cls, const std::string& name, const ExtraValue& axis) override {
        const char* types[] = {"SoftmaxAndLogBefore", "SoftmaxAndLog", "SoftmaxAndLogMcu"};
        Operator& op = owner.make<Operator>(name);
        op.type_ = types[static_cast<int>(cls)];
        op.extra_attr_.set("softmax_axis", axis);
        made.push_back(rewrite::class_name(cls));
        return ir::OpRef(&op);
    }
};

}  // namespace npu::firstgen::testing
