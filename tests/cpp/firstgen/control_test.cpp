// The control-flow family on hand-built operators, writing through the stand-in library:
// an Exit's state from its Enter, a Merge's state, order and record slots, a run-time
// Switch behind its loop wait point (the two port offsets and the exit offset patched in,
// the wait's command linked to itself), a Merge's copies and their refusal of a branch of
// another size, and a Merge none of whose inputs runs.
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_control.hpp"
#include "ir/compile_graph.hpp"
#include "firstgen/ops/view_shapes.hpp"  // Dims, which hand_built.hpp takes
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {


// A tensor of `shape` in the input area at `offset`, known only at run time.
Operator& data_input(ir::CompileGraph& g, const char* name, const Dims& shape, int64_t offset) {
    // The offset is set by hand, so a test has to keep its tensors apart itself. Elements take 2
    // bytes: a {2, 3} tensor at 0 ends at 12, and the next one in the Merge test starts at 16.
    Operator& x = model_input(g, name, shape);
    x.addr_para_.cpu_offs = offset;
    x.addr_para_.cpu_size = x.size_;
    return x;
}

// The operators a step makes, by class: a loop wait point or a Merge's copy.
std::function<ir::OpRef(const std::string&, Operator&)> maker(ir::CompileGraph& g) {
    // Holds the graph by reference, so the graph has to outlive the function returned. Only the
    // name is taken from `like`; the class asked for decides what is made, and a class other than
    // these two fails the test.
    return [&g](const std::string& cls, Operator& like) -> ir::OpRef {
        if (cls == "OpsLoopWait") return ir::OpRef(&family_on<OpsLoopWait>(g, like.name_, "LoopWait", 0, "cpu"));
        REQUIRE(cls == "OpsJoin_1");
        return ir::OpRef(&family_on<MergeCopy>(g, like.name_, "Merge_1", 1, "npu"));
    };
}

// A compile against the stand-in whose factory makes what the steps ask for.
struct MakingCompile : StandinCompile {
    // The base is complete before this body runs, so its graph exists when the factory takes a
    // reference to it, and both last as long as the compile.
    MakingCompile() { services.make = maker(g); }
};

// A Switch named `name` over `data` and `pred`, with its two ports.
struct SwitchWithPorts {
    // References to operators made on the graph, so a test that unpacks the struct works on the
    // operators themselves and not on copies.
    OpsSwitch& sw;
    SwitchPort &port0, &port1;
};
// Port 0 carries the Switch's own name and port 1 that name with ":1", because take_port reads the
// port from the name. The links are made in a fixed order: data is input 0, the predicate input 1,
// and the ports follow as 0 and 1.
SwitchWithPorts switch_over(ir::CompileGraph& g, const std::string& name, Operator& data, Operator& pred) {
    auto& sw = family_on<OpsSwitch>(g, name, "Switch", 2, "cpu");
    // The Switch starts out undecided. prepare_content leaves this flag set when the predicate is
    // known only at run time and clears it when the value is known, as the two Switch tests below
    // check.
    sw.need_expand_ = true;
    sw.extra_attr_.set("condition_prepared", false);
    auto& port0 = family_on<SwitchPort>(g, name, "Switch_1", 1, "ignore");
    auto& port1 = family_on<SwitchPort>(g, name + ":1", "Switch_1", 1, "ignore");
    port0.take_port();
    port1.take_port();
    ir::CompileGraph::link(data, sw);
    ir::CompileGraph::link(pred, sw);
    ir::CompileGraph::link(sw, port0);
    ir::CompileGraph::link(sw, port1);
    return {sw, port0, port1};
}

}  // namespace

TEST_CASE("an Exit takes its Enter's state, whatever its own input's") {
    ir::CompileGraph g;
    auto& enter = family_on<OpsEnter>(g, "while/Enter", "Enter", 1, "skip");
    auto& exit = family_on<OpsExit>(g, "while/Exit", "Exit", 1, "skip");
    Operator& port = g.make<Operator>("while/Switch");
    ir::CompileGraph::link(port, exit);
    // Differs from three of the four states the Enter goes through, so an Exit that took its state
    // from its input would fail those cases.
    port.exe_info_ = "wait_exe";
    // The Enter is reached through this reference and is not among the Exit's inputs, so it has to
    // be set before is_ready is asked.
    exit.enter_op_ = ir::OpRef(&enter);
    const std::vector<std::pair<const char*, bool>> cases{{"exe", true}, {"unknown", false}, {"wait_exe", true},
                                                          {"no_exe", true}};
    // Only "unknown" leaves the Exit unsettled. The state is copied even then, so exe_info_
    // follows the Enter whether is_ready gives true or false.
    for (const auto& [state, settled] : cases) {
        CAPTURE(state);
        enter.exe_info_ = state;
        CHECK(exit.is_ready() == settled);
        CHECK(exit.exe_info_ == state);
    }
}

TEST_CASE("a Merge's state: the inputs that can run first, counted; its record slots among them") {
    const MergeState waits = merge_state({"no_exe", "wait_exe", "no_exe"});
    CHECK(waits.exe_info == "wait_exe");
    // Input 1 is the only one that can run, so it moves to the front, and the other two keep their
    // order behind it.
    CHECK(waits.order == std::vector<size_t>{1, 0, 2});
    CHECK(waits.runnable == 1);
    CHECK(merge_state({"no_exe", "exe"}).exe_info == "exe");
    // An "exe" input next to an unknown one still gives an order, here the inputs as they stand.
    // With "wait_exe" next to an unknown one the state is unknown and the order empty, so a caller
    // must not index by it before the state is settled.
    CHECK(merge_state({"unknown", "exe"}).order == std::vector<size_t>{0, 1});
    CHECK(merge_state({"wait_exe", "unknown"}).exe_info == "unknown");
    CHECK(merge_state({"wait_exe", "unknown"}).order.empty());
    CHECK(merge_state({}).exe_info == "no_exe");
    CHECK(merge_state({"no_exe", "no_exe"}).runnable == 0);

    // The braces zero the struct, so entries the loop below does not mark, such as 1, count as
    // unused.
    native::VacancyInfo vacancy{};
    vacancy.op_input_ops_base_offset = 400;
    for (int i : {0, 2, 3}) vacancy.op_input_ops_index[i] = 1;
    // The 3 is the number of inputs that run, so slots 0 to 2 are looked at and the mark at 3 is
    // passed over.
    const std::vector<SlotFill> fills = merge_slot_fills(vacancy, 3);
    REQUIRE(fills.size() == 2);  // entry 3 lies beyond the inputs that run
    CHECK(fills[0].slot == 0);
    CHECK(fills[0].position == 400);
    CHECK(fills[1].slot == 2);
    // A slot's position is the base plus 4 bytes for each slot before it: 400 + 2 * 4 = 408. Slot
    // 1 gets no fill but still takes up its place.
    CHECK(fills[1].position == 408);
}

TEST_CASE("a Switch's port operator takes the port its name reads as an input reference") {
    ir::CompileGraph g;
    // No suffix means port 0, and a leading zero is accepted: "sw:01" is port 1.
    const std::pair<const char*, const char*> named[] = {{"sw", "aux: 0"}, {"sw:1", "aux: 1"}, {"sw:01", "aux: 1"}};
    for (const auto& [name, info] : named) {
        CAPTURE(name);
        auto& port = family_on<SwitchPort>(g, name, "Switch_1", 1, "ignore");
        port.take_port();
        CHECK(port.extra_info_ == info);
    }
    // Each name breaks the form in its own way: letters for the port, two colons, a negative
    // number, a space in front of the digit. take_port has to refuse them, not fall back to port
    // 0.
    for (const char* name : {"a:b", "m:1:2", "sw:-1", "sw: 1"}) {
        CAPTURE(name);
        auto& port = family_on<SwitchPort>(g, name, "Switch_1", 1, "ignore");
        CHECK_FAILS_WITH(port.take_port(), npu::ErrorKind::Value, "is no input reference TensorFlow reads");
    }
}

TEST_CASE("a Merge reorders its inputs; one none of whose inputs runs is no_exe and writes no record") {
    ir::CompileGraph g;
    CompileServices compile;
    OpServicesScope scope(&compile);
    Image image(standin());
    Operator& a = g.make<Operator>("a");
    Operator& b = g.make<Operator>("b");
    Operator& c = g.make<Operator>("c");
    auto& merge = family_on<MergeOp>(g, "m", "Merge", 0, "ignore");
    for (Operator* in : {&a, &b, &c}) ir::CompileGraph::link(*in, merge);
    a.exe_info_ = c.exe_info_ = "no_exe";
    b.exe_info_ = "wait_exe";
    // is_ready does more than answer: it sets the Merge's state, reorders its inputs so that b
    // comes first, and stores how many of them run. Code that holds an input's index from before
    // this call would then mean another operator.
    REQUIRE(merge.is_ready());
    CHECK(merge.exe_info_ == "wait_exe");
    CHECK(names(merge.inputs()) == std::vector<std::string>{"b", "a", "c"});
    CHECK(merge.need_exe_ops_num_ == 1);

    // The last input that could run drops out after the Merge was settled. gen_shape has to work
    // the state out again; it still succeeds, and leaves the Merge without a shape.
    b.exe_info_ = "no_exe";
    REQUIRE(merge.gen_shape());
    CHECK(merge.exe_info_ == "no_exe");
    CHECK_FALSE(merge.shape_);
    merge.write_op_info();  // nothing to write, and nothing refused
    CHECK(merge.vacancy_info_.op_offset == 0);
}

TEST_CASE("a run-time Switch: its loop wait point before it, both port offsets and the exit offset patched in") {
    MakingCompile compile;
    ir::CompileGraph& g = compile.g;

    Operator& data = data_input(g, "x", {1, 4}, 0);
    Operator& pred = data_input(g, "p", {}, 8);
    auto [sw, port0, port1] = switch_over(g, "while/Switch", data, pred);
    // The Switch needs a place in the order before it is expanded, since its wait point is put
    // directly in front of it.
    for (Operator* op : std::vector<Operator*>{&data, &pred, &sw, &port0, &port1}) op->place_in_order(nullptr, Position::After);

    REQUIRE(sw.gen_shape());
    sw.prepare_content();
    CHECK(sw.need_expand_);  // the predicate is known only at run time
    REQUIRE(sw.is_ready());
    for (SwitchPort* port : {&port0, &port1}) {
        REQUIRE(port->gen_shape());
        REQUIRE(port->is_ready());
        CHECK(port->exe_info_ == "wait_exe");
    }
    CHECK(port1.extra_info_ == "aux: 1");

    // Expansion adds the wait point as a third input behind data and predicate, so the indices of
    // those two stay valid, and clears need_expand_.
    sw.zt_expand_ops();
    CHECK_FALSE(sw.need_expand_);
    REQUIRE(sw.inputs().size() == 3);
    auto* waits = dynamic_cast<OpsLoopWait*>(sw.inputs()[2]);
    REQUIRE(waits);
    OpsLoopWait& wait = *waits;
    CHECK(names(sw.inputs()) == std::vector<std::string>{"x", "p", "while/SwitchLoopWait"});
    CHECK(index_in_order(wait) + 1 == index_in_order(sw));
    CHECK(wait.exe_info_ == "exe");
    // A scalar shape with a size of 0 bytes: the wait point is in the list to steer execution and
    // holds no data.
    CHECK(*wait.shape_ == Dims{});
    CHECK(wait.size_ == 0);

    // Commands are written in the order the operators run, each after its operator's address type
    // is confirmed.
    for (Operator* op : std::vector<Operator*>{&wait, &sw, &port0, &port1}) {
        op->confirm_cpu_addr_type();
        op->write_op_cmd(true);
    }
    // The attributes are zeros at first, one for the wait's exit offset and two for the Switch's
    // ports, because the offsets they stand for are not known while the commands are being
    // written. fill_vacancy_data puts in the real ones further down.
    CHECK(wait.priv_attr_ == std::vector<int64_t>{0});
    CHECK(sw.priv_attr_ == std::vector<int64_t>{0, 0});
    CHECK(sw.tail_cmd_offset() != -1);
    CHECK(port0.tail_cmd_offset() != -1);
    CHECK(sw.addr_para_.cpu_offs == data.addr_para_.cpu_offs);  // the Switch reads its data in place
    // The records come after all four commands. The patching below relies on them, as it takes the
    // position of the attributes from vacancy_info_.
    for (Operator* op : std::vector<Operator*>{&wait, &sw, &port0, &port1}) op->write_op_info();

    // Without an exit offset given, the wait exits to the operator passed in, the Switch. A given
    // one wins, even 0, which is why the argument is optional and has no reserved number for
    // "none".
    wait.set_next_exec_addr(&sw, std::nullopt);
    CHECK(wait.next_cmd_offset_ == wait.addr_para_.npu_offs);  // the wait's command runs on itself
    REQUIRE(wait.exit_loop_offset_);
    CHECK(*wait.exit_loop_offset_ == sw.addr_para_.npu_offs);
    wait.set_next_exec_addr(&sw, int64_t{0});
    CHECK(*wait.exit_loop_offset_ == 0);
    // Sets the exit back to the Switch's offset. Left at the 0 of the call before, the attribute
    // checked below would be 0.
    wait.set_next_exec_addr(&sw, std::nullopt);

    wait.fill_vacancy_data(false);
    CHECK(wait.priv_attr_ == std::vector<int64_t>{sw.addr_para_.npu_offs});
    // One offset of 4 bytes, so the second attribute word stays 0. The Switch below has two, port
    // 0's first, which makes 8 bytes.
    CHECK(wait.vacancy_data_.op_attr_size == 4);
    CHECK(wait.vacancy_data_.op_attr[0] == sw.addr_para_.npu_offs);
    CHECK(wait.vacancy_data_.op_attr[1] == 0);
    sw.fill_vacancy_data(false);
    CHECK(sw.priv_attr_ == std::vector<int64_t>{port0.addr_para_.npu_offs, port1.addr_para_.npu_offs});
    CHECK(sw.vacancy_data_.op_attr_size == 8);
    CHECK(sw.vacancy_data_.op_attr_offset == sw.vacancy_info_.op_attr_offset);
}

TEST_CASE("a known predicate: the taken port runs, the other does not, and nothing is written") {
    ir::CompileGraph g;
    CompileServices compile;
    OpServicesScope scope(&compile);
    Operator& data = data_input(g, "x", {1, 4}, 0);
    Operator& pred = g.make<Operator>("p");
    pred.shape_ = Dims{};
    // The value 1.0 reads as true and so picks port 1. Together with the two lines below it makes
    // the predicate one that is known while compiling.
    ir::write_value_field(pred.value_state, ir::Bulk(std::vector<double>{1.0}));
    pred.is_content_prepared_ = true;
    pred.exe_info_ = "exe";
    auto [sw, port0, port1] = switch_over(g, "s", data, pred);
    // Keeps the Switch unsettled although its predicate is known. The branch is already chosen
    // after prepare_content, yet port 1 stays "unknown" until the Switch's own is_ready has run.
    sw.exe_info_ = "unknown";
    REQUIRE(sw.gen_shape());
    sw.prepare_content();
    CHECK_FALSE(sw.need_expand_);
    CHECK(std::get<bool>(sw.extra_attr("condition_branch")));
    CHECK_FALSE(port1.is_ready());
    CHECK(port1.exe_info_ == "unknown");  // the Switch itself is not settled yet
    REQUIRE(sw.is_ready());
    CHECK(port1.is_ready());
    CHECK(port1.exe_info_ == "exe");
    CHECK(port0.is_ready());
    // The port not taken is ready as well: "no_exe" is a settled state, and only "unknown" holds
    // up the operators behind it.
    CHECK(port0.exe_info_ == "no_exe");
    REQUIRE(port1.gen_shape());
    sw.calc_common_addr(false);
    port1.calc_common_addr(false);
    // -1 means no command was written. With the branch chosen while compiling there is nothing to
    // jump over, and port 1 simply reads the data where it lies, with the same offset and size.
    CHECK(sw.tail_cmd_offset() == -1);
    CHECK(port1.tail_cmd_offset() == -1);
    CHECK(port1.addr_para_.cpu_offs == data.addr_para_.cpu_offs);
    CHECK(port1.addr_para_.cpu_size == data.addr_para_.cpu_size);
}

TEST_CASE("a Merge's copies: named for it, one vector copy each into its buffer; a branch of another size is refused") {
    MakingCompile compile;
    ir::CompileGraph& g = compile.g;
    Operator& a = data_input(g, "a", {2, 3}, 0);
    Operator& b = data_input(g, "b", {2, 3}, 16);
    Operator& c = data_input(g, "c", {4, 3}, 32);
    auto& merge = family_on<MergeOp>(g, "m", "Merge", 0, "ignore");
    for (Operator* in : {&a, &b, &c}) ir::CompileGraph::link(*in, merge);
    for (Operator* op : std::vector<Operator*>{&a, &b, &c, &merge}) op->place_in_order(nullptr, Position::After);
    // Set by hand, so that the zt_expand_ops below makes the copies.
    merge.need_expand_ = true;
    b.exe_info_ = "wait_exe";
    REQUIRE(merge.gen_shape());
    CHECK(*merge.shape_ == Dims{2, 3});
    merge.zt_expand_ops();
    // Each input is replaced by its copy at the same index. The names come from the Merge and not
    // from the inputs: "m" with "Cond", then ":1" and ":2" for the later ones.
    CHECK(names(merge.inputs()) == std::vector<std::string>{"mCond", "mCond:1", "mCond:2"});
    auto* copy0 = dynamic_cast<MergeCopy*>(merge.inputs()[0]);
    auto* copy2 = dynamic_cast<MergeCopy*>(merge.inputs()[2]);
    REQUIRE(copy0);
    REQUIRE(copy2);
    CHECK(copy2->aux_ == 2);
    // A copy stands directly behind the operator it reads, so it belongs to that operator's branch
    // and runs only when the branch does.
    CHECK(index_in_order(*copy0) == index_in_order(a) + 1);
    // The copy's own shape is a scalar although it moves 6 elements: they land in the Merge's
    // buffer, which holds the result.
    CHECK(*copy0->shape_ == Dims{});

    for (Operator* op : merge.inputs()) op->confirm_cpu_addr_type();
    merge.confirm_cpu_addr_type();
    copy0->write_op_cmd(false);
    CHECK(merge.addr_para_.cpu_size == 2 * 3 * 2);
    // The last command starts where the operator's commands start, so there is exactly one.
    CHECK(copy0->tail_cmd_offset() == copy0->addr_para_.npu_offs);
    CHECK(copy0->addr_para_.npu_size > 0);
    const int64_t buffer = merge.addr_para_.cpu_offs;
    // Asking a second time must not move the buffer, because the command of copy0 already carries
    // its offset.
    merge.calc_common_addr(false);  // the buffer is placed once
    CHECK(merge.addr_para_.cpu_offs == buffer);
    // The buffer holds 2 * 3 elements of 2 bytes, 12 bytes, and c brings 4 * 3 * 2 = 24. Expansion
    // let the mismatch through; it is refused when the copy's command is written, before it can
    // run past the buffer.
    CHECK_THROWS_WITH(copy2->write_op_cmd(true),
                      "[ERROR] m Merge inputs differ in size: c gives 24 bytes where its buffer holds 12");
}

TEST_CASE("a Merge that reads one node at two inputs is refused before it makes a copy") {
    // both inputs run together, so they are no exclusive branches; a copy behind the one
    // node for each left that node's readers out of step with its copies
    MakingCompile compile;
    ir::CompileGraph& g = compile.g;
    Operator& a = data_input(g, "a", {2, 3}, 0);
    Operator& b = data_input(g, "b", {2, 3}, 16);
    auto& merge = family_on<MergeOp>(g, "m", "Merge", 0, "ignore");
    // b comes first so that the repeated node sits at inputs 1 and 2. The message has to name
    // those two positions, not merely the first two inputs.
    for (Operator* in : {&b, &a, &a}) ir::CompileGraph::link(*in, merge);
    for (Operator* op : std::vector<Operator*>{&a, &b, &merge}) op->place_in_order(nullptr, Position::After);
    merge.need_expand_ = true;
    CHECK_FAILS_WITH(merge.zt_expand_ops(), npu::ErrorKind::Assertion,
                     "[ERROR] m Merge reads 'a' at its inputs 1 and 2, which run together: a Merge joins branches of "
                     "which only one runs");
    // The inputs are as they were linked, with no copy among them: the check comes before the
    // first change, so a refused Merge is not left half expanded.
    CHECK(names(merge.inputs()) == std::vector<std::string>{"b", "a", "a"});
}

TEST_CASE("a Switch's ports are Switch_1 operators the catalogue makes, each taking the port its name gives") {
    ir::CompileGraph g;
    CompileServices compile;
    std::vector<std::string> asked;
    // Records each class asked for and makes the port under the name it is handed, so the test
    // sees both what the Switch requests and what comes of it.
    compile.make = [&](const std::string& cls, Operator& like) -> ir::OpRef {
        asked.push_back(cls);
        return ir::OpRef(&family_on<SwitchPort>(g, like.name_, "Switch_1", 1, "ignore"));
    };
    OpServicesScope scope(&compile);
    auto& sw = family_on<OpsSwitch>(g, "c/Switch", "Switch", 2, "cpu");
    REQUIRE(sw.expands_by_port());
    // Name and port have to agree, because the port operator reads its number from the name: the
    // plain name is port 0 and ":1" is port 1.
    for (const auto& [name, port] : std::vector<std::pair<std::string, int64_t>>{{"c/Switch", 0}, {"c/Switch:1", 1}}) {
        const ir::OpRef made = sw.make_port_operator(name, port);
        auto* p = dynamic_cast<SwitchPort*>(made.get());
        REQUIRE(p != nullptr);
        CHECK(p->name_ == name);
        CHECK(p->extra_info_ == "aux: " + std::to_string(port));
    }
    // Both ports are asked for under the same class, so the name is all that tells them apart.
    CHECK(asked == std::vector<std::string>{"OpsSwitch_1", "OpsSwitch_1"});
}
