// The execution sequence on hand-built first-generation operators, as the d100 driver runs
// it: the tail commands linked along the path the device runs (past operators without
// commands, through a Switch's known branch), the private firmware spliced in, read back
// from the stand-in library's image; and the device-following planner's groups.
#include <optional>
#include <string>
#include <vector>

#include "firstgen/exec_sequencer/exec_sequence.hpp"
#include "firstgen/group_planner/device_planner.hpp"
#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/operator.hpp"
#include "ir/compile_graph.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {

// Operators in list (and running) order, each placed in the compile's order; `command`
// gives one its MCU command at the NPU end.
struct Chain {
    ir::CompileGraph owner;
    std::vector<Operator*> ops;
    Operator& add(const std::string& name, const std::string& type, std::vector<Operator*> inputs = {}) {
        Operator& op = owner.make<McuOp>(name);
        op.type_ = type;
        for (Operator* in : inputs) ir::CompileGraph::link(*in, op);
        op.place_in_order(nullptr, Position::After);
        ops.push_back(&op);
        return op;
    }
    static void command(Operator& op) {
        op.type_id_ = 41;
        op.size_ = 8;
        op.shape_ = ir::Shape{4};
        op.exe_info_ = "exe";
        op.confirm_cpu_addr_type();
        op.write_op_cmd(true);
        REQUIRE(op.writes_commands());
    }
};

// A compile against the stand-in library (64 bytes of common area) and its chain, declared
// first: it outlives the compile, whose order links its operators.
struct ChainCompile {
    Chain g;
    CompileServices compile;
    std::optional<OpServicesScope> scope;
    std::optional<Image> image;
    ChainCompile() {
        compile.book.at = AreaEnds{0, 0, 64, 0};
        scope.emplace(&compile);
        image.emplace(standin());
    }
    // Builds the sequence of `g`, then checks that the commands of `a`, `b` and `c` run in
    // that order: each one's next-command offset, in the operator and in the image's words,
    // names the next one's commands, and the last one's names none. Returns the words.
    std::vector<uint32_t> check_linked(Operator& a, Operator& b, Operator& c, firmware::FirmwareRecords& records);
};

// The next-command word of the command at `offset` in the image's NPU area.
int32_t next_word(const std::vector<uint32_t>& cmd, int64_t offset) {
    return static_cast<int32_t>(cmd.at(static_cast<size_t>(offset / 4 + 1)));
}

std::vector<uint32_t> ChainCompile::check_linked(Operator& a, Operator& b, Operator& c,
                                                firmware::FirmwareRecords& records) {
    build_exec_sequence(g.ops, compile.graph.running_order(), {records, standin()});
    CHECK(a.next_cmd_offset_ == b.addr_para_.npu_offs);
    CHECK(b.next_cmd_offset_ == c.addr_para_.npu_offs);
    CHECK(c.next_cmd_offset_ == -1);
    standin().flush();
    std::vector<uint32_t> cmd = read_words(image->path("cmd"));
    CHECK(next_word(cmd, a.tail_cmd_offset()) == b.addr_para_.npu_offs);
    CHECK(next_word(cmd, b.tail_cmd_offset()) == c.addr_para_.npu_offs);
    return cmd;
}

}  // namespace

TEST_CASE_FIXTURE(ChainCompile, "tail commands link past operators without commands and through a Switch's known branch") {
    Operator& a = g.add("a", "Relu");
    Operator& view = g.add("view", "Reshape", {&a});
    Operator& b = g.add("b", "Relu", {&view});
    Operator& sw = g.add("sw", "Switch", {&b});
    g.add("s0", "Switch_1", {&sw});
    Operator& s1 = g.add("s1", "Switch_1", {&sw});
    Operator& c = g.add("c", "Relu", {&s1});
    for (Operator* op : {&a, &b, &c}) Chain::command(*op);
    sw.extra_attr_.set("condition_branch", int64_t{1});

    firmware::FirmwareRecords records;
    check_linked(a, b, c, records);

    // a branch that is no integer is refused where it is read
    sw.extra_attr_.set("condition_branch", std::string("1"));
    CHECK_FAILS_WITH(build_exec_sequence(g.ops, compile.graph.running_order(), {records, standin()}), ErrorKind::Type,
                     "condition_branch must be an integer, not 'str'");
    // a branch past the Switch's ports as a host list reads it
    sw.extra_attr_.set("condition_branch", int64_t{2});
    CHECK_FAILS_WITH(build_exec_sequence(g.ops, compile.graph.running_order(), {records, standin()}), ErrorKind::Index,
                     "list index out of range");
}

TEST_CASE_FIXTURE(ChainCompile, "a list that nothing steers links its tail commands along the list, past operators without commands") {
    Operator& a = g.add("a", "Relu");
    Operator& view = g.add("view", "Reshape", {&a});
    Operator& squeeze = g.add("squeeze", "Squeeze", {&view});
    Operator& b = g.add("b", "Relu", {&squeeze});
    Operator& c = g.add("c", "Relu", {&a});  // reads a, runs after b
    Operator& tail = g.add("tail", "Reshape", {&c});
    for (Operator* op : {&a, &b, &c}) Chain::command(*op);
    (void)tail;

    firmware::FirmwareRecords records;
    const std::vector<uint32_t> cmd = check_linked(a, b, c, records);
    CHECK(next_word(cmd, c.tail_cmd_offset()) == -1);
}

namespace {

// A path through operators by a table of next positions (NO_NODE ends it).
struct TablePath {
    using Node = int;
    const std::vector<Operator*>& ops;
    std::vector<int> next_of;
    bool none(Node n) const { return n == NO_NODE; }
    Node next(Node n) const { return next_of.at(static_cast<size_t>(n)); }
    Node port(Node, int64_t) const { FAIL("no Switch on this path"); return NO_NODE; }
    Operator& op(Node n) const { return *ops.at(static_cast<size_t>(n)); }
};

}  // namespace

TEST_CASE("a walk to the next operator with commands refuses a cycle of operators without, however long") {
    // node 0, then `lead` nodes, then a cycle of `cycle` nodes, none of them with commands
    struct Case {
        int lead, cycle;
    };
    Chain g;  // outlives the compile, whose order links its operators
    CompileServices compile;
    OpServicesScope scope(&compile);
    for (const Case& k : {Case{0, 1}, Case{0, 2}, Case{1, 1}, Case{3, 1}, Case{2, 5}, Case{7, 13}, Case{30, 64}}) {
        CAPTURE(k.lead);
        CAPTURE(k.cycle);
        g.ops.clear();
        const int n = 1 + k.lead + k.cycle;
        for (int i = 0; i < n; ++i) g.add("op" + std::to_string(i), "Reshape");
        std::vector<int> next(static_cast<size_t>(n));
        for (int i = 0; i + 1 < n; ++i) next[static_cast<size_t>(i)] = i + 1;
        next[static_cast<size_t>(n - 1)] = 1 + k.lead;  // the cycle's last node leads to its first
        const TablePath path{g.ops, next};
        CHECK_FAILS_WITH(next_with_commands(path, 0), ErrorKind::Assertion,
                         "[BUG] the operators after op0 run in a cycle without commands");
    }
}

TEST_CASE_FIXTURE(ChainCompile, "a walk to the next operator with commands passes any run of operators without and stops at the end") {
    for (int run : {0, 1, 2, 3, 4, 7, 8, 9, 100}) {
        CAPTURE(run);
        g.ops.clear();
        const int n = 2 + run;
        for (int i = 0; i < n; ++i) g.add("op" + std::to_string(i), "Reshape");
        Chain::command(*g.ops.back());
        std::vector<int> next(static_cast<size_t>(n), NO_NODE);
        for (int i = 0; i + 1 < n; ++i) next[static_cast<size_t>(i)] = i + 1;
        TablePath path{g.ops, next};
        CHECK(next_with_commands(path, 0) == n - 1);
        // the same run leading nowhere
        path.next_of[static_cast<size_t>(n - 2)] = NO_NODE;
        CHECK(next_with_commands(path, 0) == NO_NODE);
    }
}

TEST_CASE("private firmware is spliced in front of its operator once, the reload leading where the operator led") {
    Chain blocks;  // stand-ins for the firmware blocks: one command each
    Chain g;       // both outlive the compile, whose order links their operators
    CompileServices compile;
    compile.book.at = AreaEnds{0, 0, 64, 0};
    OpServicesScope scope(&compile);
    Image image(standin());
    Operator& pub = blocks.add("PUB", "Fw");
    Operator& priv = blocks.add("P", "Fw");
    Operator& reload = blocks.add("R", "Fw");
    Operator& priv2 = blocks.add("P2", "Fw");
    Operator& reload2 = blocks.add("R2", "Fw");
    for (Operator* op : blocks.ops) Chain::command(*op);
    const auto placement = [](Operator& block, Operator& back) {
        return firmware::PrivatePlacement{block.addr_para_.npu_offs, static_cast<int32_t>(block.tail_cmd_offset()),
                                          back.addr_para_.npu_offs, static_cast<int32_t>(back.tail_cmd_offset())};
    };

    Operator& first = g.add("first", "Relu");
    Operator& second = g.add("second", "Relu", {&first});
    Operator& last = g.add("last", "Relu", {&second});
    for (Operator* op : g.ops) Chain::command(*op);
    for (int64_t k = 0; k < 3; ++k) g.ops[static_cast<size_t>(k)]->uid = 100 + k;  // the records' keys

    firmware::FirmwareRecords records;
    records.set(first.uid, placement(priv, reload));
    // the first operator's firmware follows the public block, which this compile lacks
    CHECK_FAILS_WITH(build_exec_sequence(g.ops, compile.graph.running_order(), {records, standin()}), ErrorKind::Assertion,
                     "[BUG] public firmware info is None");

    records.set_public(firmware::PublicPlacement{pub.addr_para_.npu_offs, static_cast<int32_t>(pub.tail_cmd_offset())});
    records.set(last.uid, placement(priv2, reload2));
    build_exec_sequence(g.ops, compile.graph.running_order(), {records, standin()});
    // first: public -> P -> first -> R -> second
    CHECK(first.next_cmd_offset_ == reload.addr_para_.npu_offs);
    // last, after second: second -> P2 -> last -> R2 -> nowhere (where last led)
    CHECK(second.next_cmd_offset_ == priv2.addr_para_.npu_offs);
    CHECK(last.next_cmd_offset_ == reload2.addr_para_.npu_offs);
    standin().flush();
    std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    CHECK(next_word(cmd, pub.tail_cmd_offset()) == priv.addr_para_.npu_offs);
    CHECK(next_word(cmd, priv.tail_cmd_offset()) == first.addr_para_.npu_offs);
    CHECK(next_word(cmd, reload.tail_cmd_offset()) == second.addr_para_.npu_offs);
    CHECK(next_word(cmd, priv2.tail_cmd_offset()) == last.addr_para_.npu_offs);
    CHECK(next_word(cmd, reload2.tail_cmd_offset()) == -1);

    // a second predecessor of an operator spliced in already leads into its firmware, and
    // nothing behind it changes
    PointerSet<const Operator> spliced{&last};
    splice_private_firmware(&first, last, spliced, {records, standin()});
    CHECK(first.next_cmd_offset_ == priv2.addr_para_.npu_offs);
    CHECK(last.next_cmd_offset_ == reload2.addr_para_.npu_offs);
    standin().flush();
    cmd = read_words(image.path("cmd"));
    CHECK(next_word(cmd, reload2.tail_cmd_offset()) == -1);
}

TEST_CASE("the device planner groups a running order as the host's planner does, numbering from the process's count") {
    ir::CompileGraph owner;
    const auto op = [&owner](const std::string& name, const std::string& device, std::vector<ir::Operator*> inputs) {
        ir::Operator& made = owner.make<Operator>(name);
        made.device_ = device;
        for (ir::Operator* in : inputs) ir::CompileGraph::link(*in, made);
        return &made;
    };
    ir::Operator* a = op("a", "npu", {});
    ir::Operator* b = op("b", "npu", {});
    ir::Operator* c = op("c", "npu", {a, b});  // merges the groups of a and b
    ir::Operator* d = op("d", "cpu", {c});     // another device: a group of its own
    ir::Operator* idle = op("idle", "ignore", {});

    GroupNumbers numbers;
    numbers.set_last(40);  // groups made before this planner
    DevicePlanner planner(numbers);
    planner.assign_ops_to_group({a, b, c, d, idle});
    std::vector<std::vector<std::string>> members;
    std::vector<int64_t> index;
    for (const PlannedGroup* g : planner.groups()) {
        members.push_back(names(g->ops.in_order()));
        index.push_back(g->index);
    }
    CHECK(members == std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d"}, {"idle"}});
    CHECK(index == std::vector<int64_t>{43, 44, 45});
    CHECK(numbers.last() == 45);
    for (ir::Operator* member : {a, b, c}) CHECK(member->group_id_ == 43);
    CHECK(d->group_id_ == 44);

    // an operator whose input no group ends is refused; the groups stay as they were
    ir::Operator* late = op("late", "npu", {b});
    CHECK_FAILS_WITH(planner.assign_ops_to_group({late}), ErrorKind::Assertion,
                     "[BUG] last group op is not equal to input_op");
    CHECK(planner.groups().size() == 3);
    CHECK(late->group_id_ == -1);

    planner.groups()[1]->npu_offs = 8;
    planner.simplify_groups();  // the device-less group goes
    CHECK(planner.groups().size() == 2);
    planner.groups()[1]->npu_offs = 0;
    planner.simplify_groups();  // d's offset repeats that of the group kept before it
    REQUIRE(planner.groups().size() == 1);
    CHECK(planner.groups()[0]->index == 43);
}

TEST_CASE("a merge keeps the larger group's operators in place, the smaller groups' before or after as read") {
    ir::CompileGraph owner;
    const auto op = [&owner](const std::string& name, std::vector<ir::Operator*> inputs) {
        ir::Operator& made = owner.make<Operator>(name);
        made.device_ = "npu";
        for (ir::Operator* in : inputs) ir::CompileGraph::link(*in, made);
        return &made;
    };
    ir::Operator* p = op("p", {});
    ir::Operator* q = op("q", {p});
    ir::Operator* s = op("s", {});
    ir::Operator* t = op("t", {s, q});  // s's group, read first and smaller, goes before p and q
    ir::Operator* w = op("w", {});
    ir::Operator* v = op("v", {t, w});  // w's goes after
    GroupNumbers numbers;
    DevicePlanner planner(numbers);
    planner.assign_ops_to_group({p, q, s, t, w, v});
    REQUIRE(planner.groups().size() == 1);
    const PlannedGroup& merged = *planner.groups()[0];
    CHECK(names(merged.ops.in_order()) == std::vector<std::string>{"s", "p", "q", "t", "w", "v"});
    CHECK(merged.index == 5);  // p, s, the merge at t, w, the merge at v
    for (ir::Operator* member : {p, q, s, t, w, v}) CHECK(member->group_id_ == 5);
}
