// The compile graph: the operators of one compile in running order, which of them alias
// another's tensor, and the tensor dependency maps (what each operator reads, who reads
// each operator). Plain C++, one owner per piece of state:
//   - the order is the graph's list of counted links;
//   - the reference chains are the graph's, keyed by the registered alias in
//     registration order; an alias's target (Operator::alias_target, what its fields
//     forward through) is its chain's first entry, set by the graph alone;
//   - the dependency maps are the graph's, keyed by operator in insertion order.
// Operators built in C++ alone are adopted (`adopt`, `make`) and owned by the graph;
// operators a host object stands for are kept alive by the graph's links.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/pointer_map.hpp"
#include "ir/operator.hpp"

namespace npu::ir {

// Values keyed by operator, in the order the keys were first added.
// Removing a key leaves an empty slot behind (a null key) instead of shifting every later
// entry and its index: the slots are dropped in one pass when they make up half the
// entries or when the entries are listed, so a removal costs constant time on average.
template <class Value>
class KeyedMap {
public:
    using Entry = std::pair<OpRef, Value>;
    // The value under `key`, or null when `key` is none.
    const Value* find(const Operator& key) const {
        const size_t* at = index_.find(&key);
        return at ? &entries_[*at].second : nullptr;
    }
    Value* find(const Operator& key) {
        const size_t* at = index_.find(&key);
        return at ? &entries_[*at].second : nullptr;
    }
    // The value under `key`, a new default value at the end of the order when `key` is new.
    Value& at(Operator& key) {
        const auto [at, added] = index_.insert(&key, entries_.size());
        if (!added) return entries_[*at].second;
        entries_.emplace_back(OpRef(&key), Value{});
        return entries_.back().second;
    }
    // Removes `key` and its value; false when it was none.
    bool erase(const Operator& key) {
        const size_t* at = index_.find(&key);
        if (!at) return false;
        Entry& entry = entries_[*at];
        index_.erase(&key);
        entry.first.reset();
        Value().swap(entry.second);
        if (2 * index_.size() < entries_.size()) compact();
        return true;
    }
    size_t size() const { return index_.size(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    const std::vector<Entry>& entries() const {
        compact();
        return entries_;
    }
    // The values may be edited in place; the keys stay as they are.
    template <class F>
    void for_each_value(F f) {
        compact();
        for (Entry& entry : entries_) f(entry.second);
    }
    template <class F>
    void for_each_list(F f) {
        for_each_value(f);
    }

private:
    // Drops the slots of removed keys and renumbers the index.
    void compact() const {
        if (index_.size() == entries_.size()) return;
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return !entry.first; }),
                       entries_.end());
        for (size_t i = 0; i < entries_.size(); ++i) index_.assign(entries_[i].first.get(), i);
    }

    // Both change when the slots of removed keys are dropped, which changes no content.
    mutable std::vector<Entry> entries_;
    mutable PointerMap<const Operator, size_t> index_;
};

// Lists of operators keyed by operator: the dependency maps.
using OpListMap = KeyedMap<std::vector<OpRef>>;

// One link of a reference chain: an operator the chain reaches and the rest of the chain
// behind it, with the chain's farthest operator from here. A link never changes once
// made: an alias that registers behind another shares that one's links (one new link
// however long the chain), and a change of a chain (its alias registering again, a
// replacement, an edit by the host) makes new links in front of the ones it keeps, so a
// chain that shares links keeps what it had.
struct ChainLink {
    ChainLink(Operator& op, std::shared_ptr<const ChainLink> next);
    ChainLink(const ChainLink&) = delete;
    ChainLink& operator=(const ChainLink&) = delete;
    ~ChainLink();  // a long run of links goes without a recursion per link

    OpRef op;
    std::shared_ptr<const ChainLink> next;
    Operator* root;  // the farthest operator of the chain from this link
};
using ChainLinks = std::shared_ptr<const ChainLink>;

// A reference chain: the operators an alias reaches, nearest first (the operator it
// aliased when it registered, then that operator's chain as it stood at that moment,
// ending with the farthest). Registering the target again later leaves it as it is; only
// a replacement edits it in place. It is shared, so a holder of the chain (the host's
// view) follows it when a replacement moves it to another operator.
class AliasChain {
public:
    const ChainLinks& links() const { return links_; }
    // The entries as a list, nearest first, for the host's view: made from the links when
    // those changed since.
    const std::vector<OpRef>& listed() const;
    // The list to edit in place; CompileGraph::chain_edited then makes the links of it.
    std::vector<OpRef>& edit();

    Operator* alias = nullptr;  // the registered operator it belongs to; null once it belongs to none

private:
    friend class CompileGraph;
    void set_links(ChainLinks links) {
        links_ = std::move(links);
        listed_current_ = false;
        edited_ = false;
    }

    ChainLinks links_;
    mutable std::vector<OpRef> listed_;
    mutable bool listed_current_ = true;  // listed_ holds the links' entries
    bool edited_ = false;                  // listed_ was edited: the links are to be made of it
};
using AliasChainMap = KeyedMap<std::shared_ptr<AliasChain>>;

class CompileGraph {
public:
    CompileGraph() = default;
    CompileGraph(const CompileGraph&) = delete;
    CompileGraph& operator=(const CompileGraph&) = delete;
    ~CompileGraph();

    // ---- the compile's settings: set once per compile by its driver, handed to every
    // operator of the order (and to each that enters it later); none until then
    void set_context(std::shared_ptr<const GraphContext> context);
    const GraphContext* context() const { return context_.get(); }

    // ---- operators and their order
    // Takes an operator built in C++ and appends it to the order; its reference chain, if
    // it becomes a view, is kept here.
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
    void remove_all(const PointerSet<const Operator>& gone);
    // `replacement` takes `old_op`'s place in the order, in its neighbours' links, as an
    // alias target and in the dependency maps.
    void replace(Operator& old_op, Operator& replacement);
    std::vector<Operator*> order() const { return operators_of(order_); }
    const std::vector<OpRef>& order_links() const { return order_; }
    // A mark of the order as it stands: every edit of the order gives it a new one, never
    // given before in this process (by any graph), so a holder of a copy of the order can
    // tell whether it still is the order without reading it.
    uint64_t order_stamp() const { return order_stamp_; }
    size_t size() const { return order_.size(); }
    bool contains(const Operator& op) const { return in_order_.contains(&op); }
    size_t index_of(const Operator& op) const;

    // `consumer` reads `producer`'s tensor: appended to the consumer's inputs and the producer's outputs.
    static void link(Operator& producer, Operator& consumer);

    // ---- alias chains
    // `op` aliases `target`'s tensor: its chain becomes `target` followed by a copy of the
    // chain `target` has now, replacing any chain `op` had (an earlier key keeps its place).
    void add_alias(Operator& op, Operator& target);
    // `op`'s chain becomes `chain` as given, nearest first.
    void set_alias_chain(Operator& op, const std::vector<Operator*>& chain);
    bool is_alias(const Operator& op) const { return chains_.find(op) != nullptr; }
    // The chain of `op`; empty when `op` is no alias.
    std::vector<Operator*> alias_chain(const Operator& op) const;
    // The chain object of `op` (its holder follows it through replacements); null when none.
    std::shared_ptr<AliasChain> shared_chain(const Operator& op) const;
    // After `chain`'s list was edited in place (AliasChain::edit): its links are made of
    // it, and its alias's target follows the first entry.
    void chain_edited(AliasChain& chain);
    Operator* alias_root(const Operator& op) const;    // the chain's end, or null
    Operator* alias_nearest(const Operator& op) const;  // the chain's first entry, or null
    // The first of the chain whose shape is its own (ValueRef or OptiValueRef), else the nearest.
    Operator* shape_target(const Operator& op) const;
    // The first of the chain that keeps its own value (OptiValueRef), else the nearest.
    Operator* value_target(const Operator& op) const;
    // The registered aliases whose chain contains `target`, in registration order.
    std::vector<Operator*> aliases_through(const Operator& target) const;
    // How many of those alias its value (ValueRef or OptiValueRef); each counts once.
    int64_t value_alias_count(const Operator& target) const;
    // `replacement` takes `old_op`'s place: the first entry naming `old_op` in every chain,
    // and `old_op`'s chain itself (the same object; a new key goes to the end of the order).
    void replace_alias(Operator& replacement, Operator& old_op);
    // The registered aliases, in registration order.
    std::vector<Operator*> aliases() const;
    const AliasChainMap& chain_map() const { return chains_; }
    // Calls `visit` once for every link of every chain, the links chains share once.
    template <class Visit>
    void for_each_chain_link(Visit visit) const;
    // Drops every chain (the host's cycle collector clearing the owner).
    void clear_chains();
    // Drops the order, the chains and the maps, keeping the operators the graph owns (the
    // host's cycle collector clearing the graph's host object).
    void clear_links();

    // ---- dependency maps
    // `op` reads `dep`'s tensor.
    void add_dependency(Operator& op, Operator& dep);
    std::vector<Operator*> producers(const Operator& op) const;
    std::vector<Operator*> readers(const Operator& op) const;
    size_t reader_count(const Operator& op) const;
    // Takes one entry of `reader` out of `op`'s readers.
    void drop_reader(const Operator& op, const Operator& reader);
    // Folds the alias `src` into the operator it reads, `dst`, in both maps: `dst` takes
    // over what `src` reads and who reads it, each list naming `dst` where it named `src`
    // (alias_merge.cpp).
    void merge(Operator& dst, Operator& src);
    // The merges of `merges` (target, alias) one after another, each as `merge` does it.
    // A list the batch edits is searched through an index made once for the batch, so
    // the batch costs the entries it moves, however long the lists (an operator read by
    // thousands of aliases).
    void merge_all(const std::vector<std::pair<Operator*, Operator*>>& merges);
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
    void order_edited() { order_stamp_ = new_stamp(); }
    // An operator entering the order takes the compile's settings.
    void entered(Operator& op) const {
        if (context_) op.set_graph_context(context_);
    }
    static uint64_t new_stamp();

    // Fails when `op` aliasing `target` would make a reference chain a cycle.
    static void check_alias(const Operator& op, const Operator& target);
    // Stores `links` as the chain of `op` and points `op`'s target at its first entry.
    void store_chain(Operator& op, ChainLinks links);

    std::vector<std::unique_ptr<Operator>> owned_;
    std::vector<OpRef> order_;  // each edit of it calls order_edited()
    PointerSet<const Operator> in_order_;  // the operators of order_, for the membership test
    uint64_t order_stamp_ = new_stamp();
    AliasChainMap chains_;
    OpListMap deps_, readers_;
    std::shared_ptr<const GraphContext> context_;
};

// Makes `op` a zero-copy view of `target`'s tensor, `offset_bytes` into its storage: `op`'s
// reference chain, `target` followed by `target`'s chain, registered in `op`'s chain graph
// (Operator::chain_graph), and its reference mode `mode`. An operator with no chain graph
// is refused, naming it; so is a view that would close a cycle of chains.
void make_view(Operator& op, Operator& target, RefMode mode, int64_t offset_bytes = 0);

template <class Visit>
void CompileGraph::for_each_chain_link(Visit visit) const {
    PointerSet<const ChainLink> seen;
    for (const auto& entry : chains_.entries())
        for (const ChainLink* l = entry.second->links().get(); l && seen.insert(l); l = l->next.get()) visit(*l);
}

}  // namespace npu::ir
