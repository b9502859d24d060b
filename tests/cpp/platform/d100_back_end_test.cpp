// The d100 driver's passes on hand-built compile records: the rewrite rules (a Log of a
// Softmax fused under NRE, its output mark handed on), the Adds and the merged idioms
// merged (their readers, aliases and output marks handed on), expansion and pruning (parts placed and shaped, a step spliced out with its output mark handed on, every
// address type and level), the writing (commands by level, the public firmware first under
// NRE, values let go after their last reader, a model without commands refused), the values
// let go, the command chain sequenced and the groups planned, against the native library
// stand-in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firstgen/fused_maker.hpp"
#include "firstgen/hand_built.hpp"
#include "firstgen/native_fixture.hpp"
#include "firstgen/group/group_rules.hpp"
#include "ir/debug_dump.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops_join/merge_patterns.hpp"
#include "platform/d100_driver/back_end.hpp"
#include "platform/d100_driver/expand_and_prune.hpp"
#include "platform/d100_driver/interface_places.hpp"
#include "platform/d100_driver/pattern_stages.hpp"
#include "platform/d100_driver/rewrite_graph.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;
using npu::d100::CompileRecord;

namespace {

// x and a constant c read by an MCU operator s1, read by the model's output s2 (an MCU
// operator too): the listed compile of a graph whose operators write into the test's parts
// and the stand-in's image, as the driver's front end leaves it.
struct Model {
    CompileServices services;
    OpServicesScope scope{&services};
    Image image{standin()};
    passes::Settings shared;
    CompileSettings given;
    d100::OutputMarks marks;
    std::vector<Operator*> sequenced;
    Operator *x, *c;
    McuOp *s1, *s2;

    explicit Model(bool nre = false, bool with_commands = true) {
        services.graph.attach(&services);
        services.book.at = AreaEnds{0, 0, 64, 32};
        services.given.float_size = 2;
        services.given.nre = given.nre = nre;
        FirstGenCompile& g = services.graph;
        x = &model_input(g, "x", {4});
        c = &constant(g, "c", {4}, 0.5);
        s1 = &mcu(g, "s1", "mid");
        s2 = &mcu(g, "s2", "out");
        ir::CompileGraph::link(*x, *s1);
        ir::CompileGraph::link(*c, *s1);
        ir::CompileGraph::link(*s1, *s2);
        g.assign_order({x, c, s1, s2});
        for (Operator* op : {x, c, static_cast<Operator*>(s1), static_cast<Operator*>(s2)})
            op->place_in_order(nullptr, Position::After);
        x->cmd_level_ = c->cmd_level_ = "";
        s1->cmd_level_ = s2->cmd_level_ = with_commands ? "WRITE_OP_CMD" : "";
    }
    ~Model() { services.graph.attach(nullptr); }
    static McuOp& mcu(FirstGenCompile& g, const char* name, const char* io) {
        McuOp& s = g.make<McuOp>(name);
        s.type_ = "Select";
        s.type_id_ = 41;
        s.size_ = 8;
        s.shape_ = ir::Shape{4};
        s.io_type_ = io;
        s.exe_info_ = "exe";
        s.confirm_cpu_addr_type();
        return s;
    }
    CompileRecord record(bool keep_graph) { return {services.graph, shared, given, marks, keep_graph, sequenced}; }
};

bool holds_value(const Operator& op) { return op.value_state.value().get() != nullptr; }

}  // namespace

TEST_CASE("the writing: commands as each level says, firmware first under NRE, values after their last reader") {
    for (bool nre : {false, true}) {
        for (bool keep_graph : {true, false}) {
            CAPTURE(nre);
            CAPTURE(keep_graph);
            Model m(nre);
            CompileRecord r = m.record(keep_graph);
            int firmware_writes = 0;
            d100::write_operators(r, [&] {
                CHECK(m.s1->tail_cmd_offset() == -1);  // before any operator
                ++firmware_writes;
            });
            CHECK(firmware_writes == (nre ? 1 : 0));
            CHECK(m.x->tail_cmd_offset() == -1);
            CHECK(m.s1->writes_commands());
            CHECK(m.s2->writes_commands());
            CHECK(m.s2->addr_para_.npu_offs > m.s1->addr_para_.npu_offs);
            // the constant's last reader is written: its value goes unless the graph is kept
            CHECK(holds_value(*m.c) == keep_graph);
            // every operator that runs has its record
            CHECK(m.s1->vacancy_info_.op_offset >= 0);
            CHECK(m.s2->vacancy_info_.op_offset >= 0);
            CHECK(m.services.firmware == (nre ? std::vector<std::string>{"Select", "Select"} : std::vector<std::string>{}));
        }
    }
    Model silent(false, false);
    CompileRecord r = silent.record(true);
    CHECK_FAILS_WITH(d100::write_operators(r, [] {}), ErrorKind::Assertion,
                     "[ERROR] the model has no operator with NPU commands: there is nothing to run");
}

TEST_CASE("the values go only from a compile that does not keep its graph") {
    for (bool keep_graph : {true, false}) {
        Model m;
        ir::write_value_field(m.x->value_state, ir::Bulk(std::vector<double>{1, 2, 3, 4}));
        CompileRecord r = m.record(keep_graph);
        d100::release_values(r);
        CHECK(holds_value(*m.c) == keep_graph);
        CHECK(holds_value(*m.x) == keep_graph);
    }
}

TEST_CASE("the interface's places: inputs in the input order, outputs' tensors in OUTPUT_OPS order, whatever is written first") {
    CompileServices services;
    OpServicesScope scope{&services};
    Image image{standin()};
    services.graph.attach(&services);
    services.book.at = AreaEnds{0, 0, 64, 32};
    services.given.float_size = 2;
    FirstGenCompile& g = services.graph;
    Operator& a = model_input(g, "a", {4});
    Operator& b = model_input(g, "b", {2});
    McuOp& s1 = Model::mcu(g, "s1", "out");  // written first
    McuOp& s2 = Model::mcu(g, "s2", "out");
    s2.size_ = 16;
    s2.shape_ = ir::Shape{8};
    // a view of s1 and a view of the input a, both model outputs
    Operator& view = g.make<Operator>("view");
    view.set_alias_target(&s1);
    view.shape_ = ir::Shape{4};
    Operator& shows_input = g.make<Operator>("shows_input");
    shows_input.set_alias_target(&a);
    shows_input.shape_ = ir::Shape{4};
    ir::CompileGraph::link(a, s1);
    ir::CompileGraph::link(b, s2);
    ir::CompileGraph::link(s1, s2);
    g.assign_order({&a, &b, &s1, &s2, &view, &shows_input});
    for (Operator* op : {&a, &b, static_cast<Operator*>(&s1), static_cast<Operator*>(&s2), &view, &shows_input})
        op->place_in_order(nullptr, Position::After);
    a.cmd_level_ = b.cmd_level_ = view.cmd_level_ = shows_input.cmd_level_ = "";
    view.exe_info_ = shows_input.exe_info_ = firstgen::NO_EXE;  // no record of their own here
    s1.cmd_level_ = s2.cmd_level_ = "WRITE_OP_CMD";
    CHECK(&d100::memory_owner(view) == &s1);
    CHECK(&d100::memory_owner(s2) == &s2);
    CHECK(names(d100::interface_inputs({&a, &b, &s1}, {"b", "nothing", "a"})) == std::vector<std::string>{"b", "a"});

    // OUTPUT_OPS: s2, then s1 through its view, s1 again twice (a copy of it behind each
    // time); the view of the input, which never runs, is refused further down
    passes::Settings shared;
    CompileSettings given;
    d100::OutputMarks marks({&s2, &view, &s1, &s1});
    std::vector<Operator*> sequenced;
    CompileRecord r{g, shared, given, marks, true, sequenced};
    d100::place_interface(r, {&b, &a}, services.book);
    auto planned = [](const Operator& op) { return std::make_pair(op.addr_para_.planned.offs, op.addr_para_.planned.size); };
    CHECK(planned(b) == std::make_pair(int64_t{0}, int64_t{4}));
    CHECK(planned(a) == std::make_pair(int64_t{4}, int64_t{8}));
    CHECK(planned(s2) == std::make_pair(int64_t{0}, int64_t{16}));
    CHECK(planned(s1) == std::make_pair(int64_t{16}, int64_t{8}));
    REQUIRE(s1.output_copies_.size() == 2);
    for (size_t k = 0; k < 2; ++k)
        CHECK(std::make_pair(s1.output_copies_[k].offs, s1.output_copies_[k].size) ==
              std::make_pair(int64_t{24} + 8 * static_cast<int64_t>(k), int64_t{8}));
    CHECK(!view.addr_para_.planned.planned());
    CHECK((services.book.at.cpu_in == 12 && services.book.at.cpu_out == 40));

    // written s1 first, each output at its place, its bytes not counted again; s1's copies
    // written right behind its command
    d100::write_operators(r, [] {});
    CHECK(s1.addr_para_.cpu_offs == 16);
    CHECK(s2.addr_para_.cpu_offs == 0);
    CHECK((s1.output_copied_ && !s2.output_copied_));
    CHECK((services.book.at.cpu_in == 12 && services.book.at.cpu_out == 40));

    // an output that can neither take its place nor write a copy there (it never runs), or
    // one no operator holds, is refused naming it: its member would stay unwritten
    shared.output_names = {"shows_input", "w"};
    d100::OutputMarks unwritten({&shows_input});
    CompileRecord refused{g, shared, given, unwritten, true, sequenced};
    CHECK_FAILS_WITH(d100::place_interface(refused, {}, services.book), ErrorKind::Assertion,
                     "[ERROR] no output copy operator named shows_input: the output shows_input cannot be written "
                     "into the output area, it never runs");
    d100::OutputMarks folded({&s2, nullptr});
    CompileRecord folded_away{g, shared, given, folded, true, sequenced};
    CHECK_FAILS_WITH(d100::place_interface(folded_away, {}, services.book), ErrorKind::Assertion,
                     "[ERROR] no output operator named w: the compile folded it into the operators that read it, "
                     "and no command writes it");
    CHECK(!shows_input.addr_para_.planned.planned());
    services.graph.attach(nullptr);
}

TEST_CASE("the chain links each command to the next in running order, kept for the group plan") {
    Model m;
    CompileRecord r = m.record(true);
    d100::write_operators(r, [] {});
    firmware::FirmwareRecords records;
    d100::sequence_operators(r, {records, standin()});
    CHECK(names(m.sequenced) == std::vector<std::string>{"x", "c", "s1", "s2"});
    CHECK(m.s1->next_cmd_offset_ == m.s2->addr_para_.npu_offs);
}

TEST_CASE("the groups take the sequenced order, or the running order when nothing was sequenced") {
    // the operators of each group, in order
    auto members = [](const DevicePlanner& planner) {
        std::vector<std::vector<std::string>> out;
        for (const PlannedGroup* g : planner.groups()) {
            out.emplace_back();
            g->ops.for_each([&](ir::Operator* op) { out.back().push_back(op->name_); });
        }
        return out;
    };
    GroupNumbers numbers;
    std::vector<std::vector<std::string>> after_sequence;
    int64_t last_number = 0;
    {
        Model m;  // the stand-in holds one image at a time
        CompileRecord r = m.record(true);
        d100::write_operators(r, [] {});
        firmware::FirmwareRecords records;
        d100::sequence_operators(r, {records, standin()});
        DevicePlanner planner(numbers);
        d100::plan_groups(r, planner);
        CHECK(m.sequenced.empty());  // taken over
        REQUIRE_FALSE(planner.groups().empty());
        after_sequence = members(planner);
        last_number = planner.groups().back()->index;
    }
    Model m;
    CompileRecord r = m.record(true);
    d100::write_operators(r, [] {});
    DevicePlanner by_running_order(numbers);
    d100::plan_groups(r, by_running_order);
    CHECK(members(by_running_order) == after_sequence);
    // the process's numbering goes on from the first plan's groups
    CHECK(by_running_order.groups().front()->index > last_number);
}

TEST_CASE("each planned group's text is its heading, then its operators' text forms in the group's order") {
    for (bool nre : {false, true}) {
        CAPTURE(nre);
        GroupNumbers numbers;
        Model m;
        CompileRecord r = m.record(true);
        d100::write_operators(r, [] {});
        DevicePlanner planner(numbers);
        d100::plan_groups(r, planner);
        const std::vector<std::string> texts = d100::group_lines(planner, nre);
        REQUIRE(texts.size() == planner.groups().size());
        for (size_t i = 0; i < texts.size(); ++i) {
            const PlannedGroup& g = *planner.groups()[i];
            const std::string heading = group_heading(g.index, g.state, nre);
            CHECK(texts[i].compare(0, heading.size(), heading) == 0);
            // the "name:" line of each text form, in order: the operator's place and name
            std::vector<std::string> named, expected;
            for (size_t at = texts[i].find("\nname: "); at != std::string::npos; at = texts[i].find("\nname: ", at + 1))
                named.push_back(texts[i].substr(at + 1, texts[i].find('\n', at + 1) - at - 1));
            g.ops.for_each([&](ir::Operator* op) {
                const int64_t place = place_in(m.services.graph.running_order(), *op);
                expected.push_back("name: " + ir::padded(std::to_string(place), 4) + " " + op->name_);
            });
            CHECK(named == expected);
        }
    }
}

namespace {

// A step whose shape is known only once it is placed behind what it reads.
struct Part : Operator {
    using Operator::Operator;
    bool gen_shape() override {
        shape_ = inputs().at(0)->shape_;
        return true;
    }
};

// An operator that expands into a Part placed right after it, the part reading it.
struct Expanding : Operator {
    using Operator::Operator;
    ir::CompileGraph* into = nullptr;
    Part* part = nullptr;
    void zt_expand_ops() override {
        part = &into->make<Part>(name_ + "/part");
        ir::CompileGraph::link(*this, *part);
        part->place_in_order(this, Position::After);
    }
};

// An operator that takes `step` out of the compile.
struct Pruning : Operator {
    using Operator::Operator;
    Operator* step = nullptr;
    std::vector<Operator*> remove_unused_ops() override { return {step}; }
};

// The parts of a compile whose placements are noted in its graph's own log, as the
// driver's compile notes them.
struct GraphParts final : CompileParts {
    FirstGenCompile graph;
    Book book;
    CompileSettings given;
    GraphParts() {
        graph.attach(this);
        given.float_size = 2;
        book.at = AreaEnds{0, 0, 64, 32};
    }
    ~GraphParts() override { graph.attach(nullptr); }
    const native::NativeWriter& writer() override { return standin(); }
    OperatorOrder& order() override { return graph.running_order(); }
    AddressBook& ledger() override { return book; }
    PlacementLog& placements() override { return graph.placements(); }
    const CompileSettings& settings() override { return given; }
    void write_private_firmware(const firmware::FirmwareRequest&) override {}
};

// A compile whose operators are made outside it (as the host's are), then listed and placed
// in the order given, one of them carrying the model output's mark; and its record.
struct HandBuilt {
    CompileServices process;  // the settings of operators made in no compile yet
    OpServicesScope scope{&process};
    ir::CompileGraph owner;  // outlives the compile, whose order links its operators
    GraphParts parts;
    passes::Settings shared;
    CompileSettings given;
    d100::OutputMarks marks;
    std::vector<Operator*> sequenced;

    HandBuilt() { process.given.float_size = 2; }
    FirstGenCompile& graph() { return parts.graph; }
    void list(const std::vector<Operator*>& ops, Operator& output) {
        parts.graph.assign_order({ops.begin(), ops.end()});
        for (Operator* op : ops) op->place_in_order(nullptr, Position::After);
        output.io_type_ = "out";
        marks = d100::OutputMarks({&output});
    }
    CompileRecord record() { return {parts.graph, shared, given, marks, true, sequenced}; }
};

}  // namespace

TEST_CASE("expansion places its parts and shapes them, the pruning splices out what it names, every level found") {
    HandBuilt c;
    ir::CompileGraph& owner = c.owner;
    // x -> grow (expands into grow/part) ; x -> step -> out ; prune takes step out, a model
    // output
    Operator& x = model_input(owner, "x", {4});
    Expanding& grow = owner.make<Expanding>("grow");
    grow.need_expand_ = true;
    grow.into = &owner;
    grow.shape_ = ir::Shape{4};
    Operator& step = owner.make<Operator>("step");
    Operator& out = owner.make<Operator>("out");
    Pruning& prune = owner.make<Pruning>("prune");
    prune.step = &step;
    ir::CompileGraph::link(x, grow);
    ir::CompileGraph::link(x, step);
    ir::CompileGraph::link(step, out);
    for (Operator* op : std::vector<Operator*>{&x, &grow, &step, &out, &prune}) {
        op->shape_ = op->shape_.value_or(ir::Shape{4});
        op->exe_info_ = "exe";
    }
    c.list({&x, &grow, &step, &out, &prune}, step);
    FirstGenCompile& g = c.graph();
    d100::OutputMarks& marks = c.marks;
    CompileRecord r = c.record();

    d100::expand_and_prune(r);
    REQUIRE(grow.part);
    CHECK(names(d100::listed_operators(g)) == std::vector<std::string>{"x", "grow", "out", "prune", "grow/part"});
    CHECK(names(d100::in_running_order(g)) == std::vector<std::string>{"x", "grow", "grow/part", "out", "prune"});
    CHECK(grow.part->shape_ == ir::Shape{4});  // shaped once placed
    // out reads x again, x's link to step became its link to out; the output's mark is x's
    CHECK(names(out.inputs()) == std::vector<std::string>{"x"});
    CHECK(names(x.outputs()) == std::vector<std::string>{"grow", "out"});
    CHECK(marks.holders() == std::vector<ir::Operator*>{&x});
    for (Operator* op : d100::listed_operators(g)) {
        CAPTURE(op->name_);
        CHECK(op->addr_para_.cpu_type != -1);
        CHECK_FALSE(op->cmd_level_.empty());
    }
}

namespace {

// An Add that merges into the operator before it: the merged operator placed after it.
struct MergingAdd : Operator {
    using Operator::Operator;
    Operator* conv = nullptr;
    ir::CompileGraph* into = nullptr;
    bool merges = true;
    bool can_be_merged() override { return merges; }
    std::pair<Operator*, std::vector<Operator*>> merge() override {
        Operator& fused = into->make<Operator>(name_ + "/merged");
        fused.place_in_order(this, Position::After);
        return {&fused, {conv, this}};
    }
};

}  // namespace

TEST_CASE("every Add that merges leaves the list and the order with its convolution, its output mark passed on") {
    HandBuilt c;
    Operator& conv = c.owner.make<Operator>("conv");
    MergingAdd& add = c.owner.make<MergingAdd>("add");
    MergingAdd& kept = c.owner.make<MergingAdd>("kept");  // an Add that answers it does not merge
    MergingAdd& other = c.owner.make<MergingAdd>("other");  // merges, but is no Add
    for (MergingAdd* a : {&add, &kept, &other}) {
        a->type_ = "Add";
        a->conv = &conv;
        a->into = &c.owner;
    }
    kept.merges = false;
    other.type_ = "Mul";
    c.list({&conv, &add, &kept, &other}, add);
    FirstGenCompile& g = c.graph();
    d100::OutputMarks& marks = c.marks;
    CompileRecord r = c.record();

    CHECK(d100::merge_adds(r) == 1);
    CHECK(names(d100::listed_operators(g)) == std::vector<std::string>{"kept", "other", "add/merged"});
    CHECK(names(g.running_order().links()) == std::vector<std::string>{"add/merged", "kept", "other"});
    REQUIRE(marks.holders().size() == 1);
    CHECK(marks.holders()[0]->name_ == "add/merged");
    CHECK(d100::merge_adds(r) == 0);  // nothing left that merges
}

namespace {

// The idiom "<scope>/a" then "<scope>/b" reading it, merged into "<scope>/ab", which reads
// what the first member read and feeds the second's readers, is placed right after the second in the order and stands for
// it. An idiom whose first member is read outside it does not merge.
struct PairPattern final : join::MergePattern {
    ir::CompileGraph* into = nullptr;
    const char* merged_class() const override { return "Pair"; }
    std::string match_begin_op(const Operator& op) const override {
        const std::string& n = op.name_;
        return n.size() > 2 && n.compare(n.size() - 2, 2, "/a") == 0 ? n.substr(0, n.size() - 2) : "";
    }
    std::optional<join::MergedIdiom> merge(const std::string& scope, const std::vector<Operator*>& ops,
                                           const std::function<bool(const Operator&)>& stays) const override {
        Operator* a = join::get_op_by_name(ops, scope + "/a");
        Operator* b = join::get_op_by_name(ops, scope + "/b");
        if (!a || !b || !join::closed_idiom({a, b}, {}, {b}, stays)) return std::nullopt;
        Operator& ab = into->make<Operator>(scope + "/ab");
        ab.input_links().emplace_back(a->inputs().at(0));
        ab.output_links() = b->output_links();  // as a merged operator's init takes them
        ab.place_in_order(b, Position::After);
        return join::MergedIdiom{{&ab}, {a, b}, {{b, &ab}}};
    }
};

}  // namespace

TEST_CASE("a merged idiom leaves the list and the order, its readers, alias and output mark passing to its stand-in") {
    HandBuilt c;
    ir::CompileGraph& g = c.owner;
    // x -> s/a -> s/b -> {early, out, view (an alias of s/b)}; early stands before s/b in the
    // order. t/a has no second member; u/a is read by peek, outside its idiom.
    Operator& x = model_input(g, "x", {4});
    Operator& sa = g.make<Operator>("s/a");
    Operator& sb = g.make<Operator>("s/b");
    Operator& early = g.make<Operator>("early");
    Operator& out = g.make<Operator>("out");
    Operator& view = g.make<Operator>("view");
    Operator& ta = g.make<Operator>("t/a");
    Operator& ua = g.make<Operator>("u/a");
    Operator& ub = g.make<Operator>("u/b");
    Operator& peek = g.make<Operator>("peek");
    for (auto [from, to] : std::vector<std::pair<Operator*, Operator*>>{
             {&x, &sa}, {&sa, &sb}, {&sb, &early}, {&sb, &out}, {&sb, &view}, {&x, &ta}, {&x, &ua}, {&ua, &ub}, {&ua, &peek}})
        ir::CompileGraph::link(*from, *to);
    view.set_alias_target(&sb);
    sb.ops_ref_self_.emplace_back(&view);
    c.list({&x, &sa, &early, &sb, &out, &view, &ta, &ua, &ub, &peek}, sb);
    join::MergePatternTable table;
    auto pattern = std::make_unique<PairPattern>();
    pattern->into = &g;
    table.patterns.push_back(std::move(pattern));
    FirstGenCompile& compile = c.graph();

    CompileRecord without = c.record();
    CHECK(d100::merge_idioms(without) == 0);  // a compile without patterns merges nothing
    CHECK(d100::listed_operators(compile).size() == 10);

    CompileRecord r = c.record();
    r.merge_patterns = &table;
    CHECK(d100::merge_idioms(r) == 1);
    CHECK(names(d100::listed_operators(compile)) ==
          std::vector<std::string>{"x", "early", "out", "view", "t/a", "u/a", "u/b", "peek", "s/ab"});
    // the merged operator took s/b's place in the order; early, which reads it, moved behind it
    CHECK(names(compile.running_order().links()) ==
          std::vector<std::string>{"x", "s/ab", "early", "out", "view", "t/a", "u/a", "u/b", "peek"});
    Operator* ab = d100::listed_operators(compile).back();
    for (Operator* reader : {&early, &out, &view}) {
        CAPTURE(reader->name_);
        CHECK(reader->inputs() == std::vector<Operator*>{ab});
    }
    CHECK(names(x.outputs()) == std::vector<std::string>{"t/a", "u/a", "s/ab"});
    CHECK(view.ref_op() == ab);
    CHECK(ab->aliases() == std::vector<Operator*>{&view});
    CHECK(c.marks.holders() == std::vector<ir::Operator*>{ab});
    CHECK(d100::merge_idioms(r) == 0);  // what is left is incomplete or read outside its idiom
}

TEST_CASE("the rewrite rules replace a Log of a Softmax under NRE on NPU64, the output's mark passed on") {
    for (bool nre : {true, false}) {
        CAPTURE(nre);
        HandBuilt c;
        Operator& x = c.owner.make<Operator>("x");
        Operator& softmax = c.owner.make<Operator>("s");
        Operator& log = c.owner.make<Operator>("head/log");
        x.type_ = "Placeholder";
        softmax.type_ = "Softmax";
        softmax.extra_attr_.set("axis", int64_t{-1});
        log.type_ = "Log";
        ir::CompileGraph::link(x, softmax);
        ir::CompileGraph::link(softmax, log);
        c.list({&x, &softmax, &log}, log);
        c.given.nre = nre;
        c.given.npu_unit = "NPU64";
        c.given.act_func_use_npu = true;
        CompileRecord r = c.record();
        d100::OutputMarks& marks = c.marks;
        FirstGenCompile& g = c.graph();
        Maker maker(c.owner);

        d100::rewrite_graph(r, maker);
        std::vector<std::string> types;
        for (Operator* op : d100::listed_operators(g)) types.push_back(op->type_);
        REQUIRE(marks.holders().size() == 1);
        if (!nre) {  // the rules serve the NRE variant alone
            CHECK(types == std::vector<std::string>{"Placeholder", "Softmax", "Log"});
            CHECK(marks.holders()[0] == &log);
            continue;
        }
        CHECK(types == std::vector<std::string>{"Placeholder", "SoftmaxAndLogBefore", "SoftmaxAndLog"});
        CHECK(marks.holders()[0]->type_ == "SoftmaxAndLog");
        CHECK(maker.made == std::vector<std::string>{"OpsSoftmaxAndLogBefore", "OpsSoftmaxAndLog"});
    }
}
