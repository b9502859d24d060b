// The compile graph: the operators of one compile in running order, which of them alias
// another's tensor, and the tensor dependency maps (what each operator reads, who reads
// each operator). Plain C++, one owner per piece of state:
//   - the order is the graph's list of counted links;
//   - an alias's target is the operator's own link (Operator::alias_target); the graph
//     keeps which operators are registered as aliases, in registration order, and walks
//     the targets for every chain query;
//   - the dependency maps are the graph's, keyed by operator in insertion order.
// Operators built in C++ alone are adopted (`adopt`, `make`) and owned by the graph;
// operators a host object stands for are kept alive by the graph's links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ir/operator.hpp"

namespace npu::ir {

// Lists of operators keyed by operator, in the order the keys were first added.
// Removing a key leaves an empty slot behind (a null key) instead of shifting every later
// entry and its index: the slots are dropped in one pass when they make up half the
// entries or when the entries are listed, so a removal costs constant time on average.
class OpListMap {
public:
    // The list under `key`, or null when `key` is none.
    const std::vector<OpRef>* find(const Operator& key) const;
    std::vector<OpRef>* find(const Operator& key);
    // The list under `key`, made empty when `key` is new.
    std::vector<OpRef>& at(Operator& key);
    // Removes `key` and its list; false when it was none.
    bool erase(const Operator& key);
    size_t size() const { return index_.size(); }
    void clear();
    const std::vector<std::pair<OpRef, std::vector<OpRef>>>& entries() const {
        compact();
        return entries_;
    }
    // The lists may be edited in place; the keys stay as they are.
    template <class F>
    void for_each_list(F f) {
        compact();
        for (auto& entry : entries_) f(entry.second);
    }

private:
    // Drops the slots of removed keys and renumbers the index.
    void compact() const;

    // Both change when the slots of removed keys are dropped, which changes no content.
    mutable std::vector<std::pair<OpRef, std::vector<OpRef>>> entries_;
    mutable std::unordered_map<const Operator*, size_t> index_;
};

class CompileGraph {
public:
    CompileGraph() = default;
    CompileGraph(const CompileGraph&) = delete;
    CompileGraph& operator=(const CompileGraph&) = delete;
    ~CompileGraph();

    // ---- operators and their order
    // Takes an operator built in C++ and appends it to the order.
    Operator& adopt(std::unique_ptr<Operator> op);
    template <class T, class... Args>
    T& make(Args&&... args) {
        return static_cast<T&>(adopt(std::make_unique<T>(std::forward<Args>(args)...)));
    }
    void append(Operator& op);
    void insert_before(const Operator& anchor, Operator& op);
    void insert_after(const Operator& anchor, Operator& op);
    // Takes `op` out of the order (its links and map entries stay).
    void remove(const Operator& op);
    // The order becomes `ops`, each at most once (the operators are adopted by no one).
    void assign_order(const std::vector<Operator*>& ops);
    // Takes every operator of `gone` out of the order, the rest keeping theirs.
    void remove_all(const std::unordered_set<const Operator*>& gone);
    // `replacement` takes `old_op`'s place in the order, in its neighbours' links, as an
    // alias target and in the dependency maps.
    void replace(Operator& old_op, Operator& replacement);
    std::vector<Operator*> order() const { return operators_of(order_); }
    size_t size() const { return order_.size(); }
    bool contains(const Operator& op) const { return find(op) != npos; }
    size_t index_of(const Operator& op) const;

    // `consumer` reads `producer`'s tensor: appended to the consumer's inputs and the producer's outputs.
    static void link(Operator& producer, Operator& consumer);

    // ---- alias chains
    // `op` aliases `target`'s tensor (in `op`'s reference mode).
    void add_alias(Operator& op, Operator& target);
    bool is_alias(const Operator& op) const { return alias_set_.count(&op) != 0; }
    // The chain of `op`: its target, the target's target, ..., ending with the root; empty
    // when `op` is no alias.
    std::vector<Operator*> alias_chain(const Operator& op) const;
    Operator* alias_root(const Operator& op) const;    // the chain's end, or null
    Operator* alias_nearest(const Operator& op) const;  // the target itself, or null
    // The first of the chain whose shape is its own (ValueRef or OptiValueRef), else the nearest.
    Operator* shape_target(const Operator& op) const;
    // The first of the chain that keeps its own value (OptiValueRef), else the nearest.
    Operator* value_target(const Operator& op) const;
    // The registered aliases whose chain passes through `target`, in registration order.
    std::vector<Operator*> aliases_through(const Operator& target) const;
    // How many of those alias its value (ValueRef or OptiValueRef).
    int64_t value_alias_count(const Operator& target) const;
    // `replacement` takes `old_op`'s place in every chain and as a registered alias.
    void replace_alias(Operator& replacement, Operator& old_op);
    const std::vector<OpRef>& aliases() const { return aliases_; }

    // ---- dependency maps
    // `op` reads `dep`'s tensor.
    void add_dependency(Operator& op, Operator& dep);
    std::vector<Operator*> producers(const Operator& op) const;
    std::vector<Operator*> readers(const Operator& op) const;
    size_t reader_count(const Operator& op) const;
    // Takes one entry of `reader` out of `op`'s readers.
    void drop_reader(const Operator& op, const Operator& reader);
    // Folds the alias `src` into the operator it reads, `dst`, in both maps.
    void merge(Operator& dst, Operator& src);
    const OpListMap& dependency_map() const { return deps_; }
    const OpListMap& reader_map() const { return readers_; }
    OpListMap& dependency_map() { return deps_; }
    OpListMap& reader_map() { return readers_; }

    // Both maps from the links of the operators in order, each alias then folded into
    // the root of its chain.
    void build_dependencies();
    // Takes out of the order every operator that nobody reads and that keeps its own
    // tensor and is no model output, then its producers that lose their last reader,
    // and so on; returns them in the order they went.
    std::vector<Operator*> remove_unread();

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t find(const Operator& op) const;
    size_t checked_index(const Operator& op, const char* what) const;
    void release_all();

    std::vector<std::unique_ptr<Operator>> owned_;
    std::vector<OpRef> order_;
    std::vector<OpRef> aliases_;
    std::unordered_set<const Operator*> alias_set_;
    OpListMap deps_, readers_;
};

}  // namespace npu::ir
