// Hand-built graphs for the operator families' hook bodies, of every front end: IR
// operators linked as a compile links them, placed as the memory plan would place them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/instr_gen/field_table.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "ir/value_writes.hpp"

namespace graph_test {

using Words = std::vector<uint32_t>;

// An operator that keeps a compile-time value of its own, as every front end's base does.
class ValueOp : public npu::ir::Operator {
public:
    using npu::ir::Operator::Operator;
    bool has_value() override { return kept_; }
    std::vector<double> values() override { return values_; }
    void set_values(const npu::ir::ValueWriteKey&, std::vector<double> v) override {
        value_sized(static_cast<int64_t>(v.size()));
        values_ = std::move(v);
        kept_ = true;
    }

private:
    std::vector<double> values_;
    bool kept_ = false;
};

// The operators of one graph, owned here; each link keeps its operator alive while it lives.
// The reference chains of the views among them are kept in `chains`.
struct Graph {
    std::vector<std::unique_ptr<npu::ir::Operator>> ops;
    npu::ir::CompileGraph chains;

    // Takes `op` into the graph, its views' chains kept here.
    template <class Op>
    Op& add(std::unique_ptr<Op> op) {
        op->set_chain_graph(&chains);
        Op& ref = *op;
        ops.push_back(std::move(op));
        return ref;
    }

    // A tensor of `shape` at `data_addr` in the space of `io_type`, computed at run time.
    npu::ir::Operator& tensor(const std::string& name, npu::ir::Shape shape, int64_t data_addr,
                              const char* io_type = "") {
        auto op = std::make_unique<ValueOp>(name);
        op->shape_ = std::move(shape);
        op->data_addr = data_addr;
        op->io_type_ = io_type;
        return add(std::move(op));
    }
    // A constant of `shape` holding `values`, known at compile time.
    npu::ir::Operator& constant(const std::string& name, npu::ir::Shape shape, std::vector<double> values) {
        npu::ir::Operator& op = tensor(name, std::move(shape), 0, "const");
        npu::ir::write_values(op, std::move(values));
        op.is_content_prepared_ = op.is_resident_ = true;
        return op;
    }
    // `op`, reading `inputs` in order (and each of them read by it).
    static void link(npu::ir::Operator& op, const std::vector<npu::ir::Operator*>& inputs) {
        op.set_input_operators(inputs);
        for (npu::ir::Operator* in : inputs) {
            std::vector<npu::ir::Operator*> readers = in->output_operators();
            readers.push_back(&op);
            in->set_output_operators(readers);
        }
    }
    // Links and chains go first: they name operators this graph owns.
    ~Graph() {
        chains.clear_chains();
        for (auto& op : ops) {
            op->clear_alias_target();
            op->set_input_operators({});
            op->set_output_operators({});
        }
    }
};

// Field `f` of the command that starts at word `first`.
inline int64_t field(const Words& words, size_t first, const npu::instr::Field& f) {
    const uint64_t mask = (uint64_t{1} << (f.end - f.begin + 1)) - 1;
    return static_cast<int64_t>((words.at(first + f.word) >> f.begin) & mask);
}

}  // namespace graph_test
