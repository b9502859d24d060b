// The tensor dependency maps as the shared passes reach them: what each operator reads,
// and who reads each operator. Plain C++. A compile graph answers them from its own maps
// (`GraphDependencies`); a driver's host edge answers them from the tracker it was given.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"

namespace npu::memory {

class DependencyMaps {
public:
    virtual ~DependencyMaps() = default;
    // `op` reads `input`'s tensor.
    virtual void add(ir::Operator& op, ir::Operator& input) = 0;
    // Folds the alias `alias` into the operator whose tensor it holds, `target`.
    virtual void merge(ir::Operator& target, ir::Operator& alias) = 0;
    // The merges of `merges` (target, alias) one after another.
    virtual void merge_all(const std::vector<std::pair<ir::Operator*, ir::Operator*>>& merges) {
        for (const auto& [target, alias] : merges) merge(*target, *alias);
    }
    virtual std::vector<ir::Operator*> producers(const ir::Operator& op) = 0;
    virtual size_t reader_count(const ir::Operator& op) = 0;
    // Takes one entry of `reader` out of `op`'s readers.
    virtual void drop_reader(const ir::Operator& op, const ir::Operator& reader) = 0;
};

// The maps a compile graph keeps.
class GraphDependencies : public DependencyMaps {
public:
    explicit GraphDependencies(ir::CompileGraph& graph) : graph_(graph) {}
    void add(ir::Operator& op, ir::Operator& input) override { graph_.add_dependency(op, input); }
    void merge(ir::Operator& target, ir::Operator& alias) override { graph_.merge(target, alias); }
    void merge_all(const std::vector<std::pair<ir::Operator*, ir::Operator*>>& merges) override {
        graph_.merge_all(merges);
    }
    std::vector<ir::Operator*> producers(const ir::Operator& op) override { return graph_.producers(op); }
    size_t reader_count(const ir::Operator& op) override { return graph_.reader_count(op); }
    void drop_reader(const ir::Operator& op, const ir::Operator& reader) override { graph_.drop_reader(op, reader); }

private:
    ir::CompileGraph& graph_;
};

}  // namespace npu::memory
