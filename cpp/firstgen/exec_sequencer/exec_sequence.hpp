// The execution sequence of a first-generation operator list, as plain C++ over the typed
// operators: the list read into the analysis's nodes (sequence_analysis.hpp), the labels
// and next operators found, then every tail command linked to the next operator with
// commands along the path the device runs and the private firmware spliced in front of the
// operators that need it. The d100 driver runs `build_exec_sequence` on its running order;
// the host's `ExecSequencerManager` runs the same steps over its decorations
// (`link_command_chain` over a path of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/operator.hpp"
#include "firstgen/ops/operator_order.hpp"
#include "sequence_analysis.hpp"

namespace npu::firstgen {

// What the chain's links write through: the firmware placements of the compile and the
// native writer of its image.
struct ChainServices {
    const firmware::FirmwareRecords& records;
    const native::NativeWriter& writer;
};

// The analysis's nodes of `ops` (in list order): each operator's place in `order`, its
// links as positions of their first place in the list (NO_NODE for an operator outside
// it), labels empty, no next operator.
std::vector<SeqNode> sequence_nodes(const std::vector<Operator*>& ops, const OperatorOrder& order);

// The branch a Switch takes while compiling, its known `condition_branch`: an integer (or
// a truth value); anything else is a TypeError.
int64_t known_branch(Operator& op);

// The entry `k` of `size` entries as a host list reads it (a negative `k` counts from the
// end); an IndexError outside.
size_t list_entry(int64_t k, size_t size);

// Leads `prev` (or, without one, the public firmware block) into `op`'s private firmware
// block; the first time `op` is led into, also that block into `op`, `op` into the public
// reload and the reload into where `op` led before. `spliced` holds the operators spliced
// in already, so an operator after several predecessors is spliced once and never links
// to itself. Nothing for an operator without a private placement.
void splice_private_firmware(Operator* prev, Operator& op, PointerSet<const Operator>& spliced,
                             const ChainServices& services);

// A path through the running order, as `next_with_commands` and `link_command_chain` walk
// it. `Path` gives:
//   using Node = ...;                    a copyable, comparable handle of one operator's place
//   bool none(Node) const                no operator (the end of the path)
//   Node next(Node) const                the node that runs after it
//   Node port(Node, int64_t k) const     a Switch's output entry k (host list indexing)
//   Operator& op(Node) const             the operator
//
// The first node after `from` whose operator wrote commands: a Switch without commands
// goes on along its known branch. A cycle of operators without commands is refused. The
// walk keeps no set of the nodes it passed (most walks take one step or two, and a set
// would cost an allocation each): it keeps one node of the walk and moves it ahead at each
// power of two steps, so the walk meets it again within twice the cycle's length once it
// runs in a cycle (Brent's cycle detection).
template <class Path>
typename Path::Node next_with_commands(const Path& path, typename Path::Node from) {
    using Node = typename Path::Node;
    Node n = path.next(from);
    Node kept = n;
    size_t steps = 0, stride = 1;
    while (!path.none(n) && !path.op(n).writes_commands()) {
        Operator& op = path.op(n);
        n = op.type_ == std::string_view("Switch") ? path.port(n, known_branch(op)) : path.next(n);
        if (n == kept) fail("[BUG] the operators after " + path.op(from).name_ + " run in a cycle without commands");
        if (++steps == stride) {
            kept = n;
            stride *= 2;
            steps = 0;
        }
    }
    return n;
}

// Links the last command of `from`'s operator, when it wrote one, to the next operator with
// commands (to nothing at the end of the path).
template <class Path>
void link_to_next(const Path& path, typename Path::Node from) {
    Operator& op = path.op(from);
    if (!op.writes_commands()) return;
    const typename Path::Node n = next_with_commands(path, from);
    op.set_next_exec_addr(path.none(n) ? nullptr : &path.op(n), std::nullopt);
}

// The private firmware of the operator after `from` (and, for the first operator with
// commands, of `from`'s own) spliced into the chain.
template <class Path>
void splice_firmware_after(const Path& path, typename Path::Node from, bool is_first_op,
                           PointerSet<const Operator>& spliced, const ChainServices& services) {
    if (is_first_op) splice_private_firmware(nullptr, path.op(from), spliced, services);
    const typename Path::Node n = next_with_commands(path, from);
    if (!path.none(n)) splice_private_firmware(&path.op(from), path.op(n), spliced, services);
}

// Every operator of `nodes` (in list order) with commands linked to the next, then the
// private firmware spliced in (`spliced`: the operators spliced in already).
template <class Path>
void link_command_chain(const Path& path, const std::vector<typename Path::Node>& nodes,
                        PointerSet<const Operator>& spliced, const ChainServices& services) {
    for (const auto& n : nodes) link_to_next(path, n);
    // with no private placement nothing is spliced: the walk would find none for any operator
    // (and the links above met every failure a walk can meet)
    if (services.records.private_records().empty()) return;
    bool first = true;
    for (const auto& n : nodes) {
        if (!path.op(n).writes_commands()) continue;
        splice_firmware_after(path, n, first, spliced, services);
        first = false;
    }
}

// The path of `sequence_nodes` after the analysis: a node is a position in `ops`.
class NodePath {
public:
    using Node = int;
    NodePath(const std::vector<Operator*>& ops, const std::vector<SeqNode>& nodes) : ops_(ops), nodes_(nodes) {}
    bool none(Node n) const { return n == NO_NODE; }
    Node next(Node n) const { return nodes_[static_cast<size_t>(n)].next; }
    Node port(Node n, int64_t k) const {
        const std::vector<int>& outputs = nodes_[static_cast<size_t>(n)].outputs;
        return outputs[list_entry(k, outputs.size())];
    }
    Operator& op(Node n) const { return *ops_[static_cast<size_t>(n)]; }

private:
    const std::vector<Operator*>& ops_;
    const std::vector<SeqNode>& nodes_;
};

// The path of a list in which no operator steers the sequence: each node runs the one
// after it in the list, the last none.
class ListPath {
public:
    using Node = int;
    explicit ListPath(const std::vector<Operator*>& ops) : ops_(ops) {}
    bool none(Node n) const { return n == NO_NODE; }
    Node next(Node n) const { return static_cast<size_t>(n) + 1 < ops_.size() ? n + 1 : NO_NODE; }
    Node port(Node n, int64_t) const { fail("[BUG] " + op(n).name_ + " steers a list said to have no such operator"); }
    Operator& op(Node n) const { return *ops_[static_cast<size_t>(n)]; }

private:
    const std::vector<Operator*>& ops_;
};

// The whole sequence of `ops`, the final operator list in running order: nodes, labels,
// next operators, then the command chain linked and the private firmware spliced in. A
// list in which no operator steers the sequence (steers_sequence) runs in list order, and
// its chain is linked along the list without the analysis (whose nodes cost a copy of
// every operator's type, name and links).
void build_exec_sequence(const std::vector<Operator*>& ops, const OperatorOrder& order, const ChainServices& services);

}  // namespace npu::firstgen
