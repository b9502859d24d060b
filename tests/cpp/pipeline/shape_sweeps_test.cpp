// The shape sweeps on compile graphs built in C++: an order that is not the dependency
// order settles in several sweeps, a graph that never settles fails, and a failing hook is
// noted at its operator.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::passes;
using npu::ErrorKind;
using Names = std::vector<std::string>;

namespace {

// Where a shaped operator fails, if anywhere.
enum class Refuses { Never, Shape, Content };

// An operator whose shape is its first input's with one more row, and waits while an input
// has none; an operator without inputs has the shape {1, 4}. Records every hook call.
struct ShapedOp : Operator {
    ShapedOp(std::string name, Names* log, std::string type = "Relu", Refuses refuses = Refuses::Never)
        : Operator(std::move(name)), log_(log), refuses_(refuses) {
        type_ = std::move(type);
    }
    bool gen_shape() override {
        log_->push_back("shape " + name_);
        if (refuses_ == Refuses::Shape) npu::fail_value("[ERROR] no shape for this layout");
        const std::vector<Operator*> inputs = input_operators();
        for (Operator* in : inputs)
            if (!in->shape()) return false;
        Shape s = inputs.empty() ? Shape{1, 4} : *inputs.front()->shape();
        s.front() += 1;
        shape_ = s;
        return true;
    }
    // A model input takes the shape fed to it, {1, 4} when none is.
    bool feed_shape(const std::optional<Shape>& fed) override {
        log_->push_back("fed " + name_);
        shape_ = fed ? *fed : Shape{1, 4};
        return true;
    }
    void prepare_content() override {
        log_->push_back("content " + name_);
        if (refuses_ == Refuses::Content) npu::fail_value("[ERROR] no content for this layout");
        is_content_prepared_ = true;
    }
    Names* log_;
    Refuses refuses_;
};

struct RecordingNote : FailureNote {
    Names at;
    void failed_at(Operator& op) override {
        try {
            throw;
        } catch (const npu::Error& e) {
            at.push_back(op.name_ + ": " + e.what());
        }
    }
};

// The driver feeds `x` the shape {2, 3} and no other placeholder any.
ShapeSweeps feeding() {
    ShapeSweeps sweeps;
    sweeps.fed_shape = [](Operator& op) { return op.name_ == "x" ? std::optional<Shape>(Shape{2, 3}) : std::nullopt; };
    return sweeps;
}

}  // namespace

TEST_CASE("a chain listed consumer first settles one operator per sweep, each content right after its shape") {
    Names log;
    CompileGraph g;
    ShapedOp& c = g.make<ShapedOp>("c", &log);
    ShapedOp& b = g.make<ShapedOp>("b", &log);
    ShapedOp& x = g.make<ShapedOp>("x", &log, "Placeholder");
    ShapedOp& y = g.make<ShapedOp>("y", &log, "Placeholder");
    CompileGraph::link(x, b);
    CompileGraph::link(b, c);
    settle_shapes(g, Settings{}, feeding());
    CHECK(log == Names{"shape c", "shape b", "fed x", "content x", "fed y", "content y",  //
                       "shape c", "shape b", "content b",                                 //
                       "shape c", "content c"});
    // the placeholder's fed shape reaches the end of the chain, one row more per operator
    CHECK(x.shape() == std::optional<Shape>(Shape{2, 3}));
    CHECK(y.shape() == std::optional<Shape>(Shape{1, 4}));  // none fed
    CHECK(c.shape() == std::optional<Shape>(Shape{4, 3}));
    for (Operator* op : g.order()) CHECK(op->is_content_prepared());
}

TEST_CASE("without the driver's fed shapes a placeholder answers through its gen_shape hook") {
    Names log;
    CompileGraph g;
    ShapedOp& x = g.make<ShapedOp>("x", &log, "Placeholder");
    settle_shapes(g, Settings{}, ShapeSweeps{});
    CHECK(log == Names{"shape x", "content x"});
    CHECK(x.shape() == std::optional<Shape>(Shape{2, 4}));
}

TEST_CASE("a graph that never settles fails after the sweep that settled nothing") {
    Names log;
    CompileGraph g;
    ShapedOp& free_op = g.make<ShapedOp>("free", &log);
    ShapedOp& a = g.make<ShapedOp>("a", &log);
    ShapedOp& b = g.make<ShapedOp>("b", &log);
    CompileGraph::link(a, b);  // a and b wait for each other
    CompileGraph::link(b, a);
    CHECK_FAILS_WITH(settle_shapes(g, Settings{}, ShapeSweeps{}), ErrorKind::Assertion,
                     "[BUG] generate op shape and exe info error");
    CHECK(log == Names{"shape free", "content free", "shape a", "shape b", "shape a", "shape b"});
    CHECK(free_op.is_content_prepared());
    CHECK(!a.shape());
}

TEST_CASE("an empty order is settled at once, or is one sweep that settles nothing") {
    for (bool sweep_empty : {false, true}) {
        CAPTURE(sweep_empty);
        CompileGraph g;
        ShapeSweeps sweeps;
        sweeps.sweep_empty_order = sweep_empty;
        if (sweep_empty)
            CHECK_FAILS_WITH(settle_shapes(g, Settings{}, sweeps), ErrorKind::Assertion,
                             "[BUG] generate op shape and exe info error");
        else
            settle_shapes(g, Settings{}, sweeps);
    }
}

TEST_CASE("a failing hook is noted at its operator and nothing after it runs") {
    struct Case {
        Refuses where;
        const char* message;
        Names log;
    };
    for (const Case& c : {Case{Refuses::Shape, "[ERROR] no shape for this layout", {"shape a", "content a", "shape bad"}},
                          Case{Refuses::Content, "[ERROR] no content for this layout",
                               {"shape a", "content a", "shape bad", "content bad"}}}) {
        CAPTURE(c.message);
        Names log;
        CompileGraph g;
        g.make<ShapedOp>("a", &log);
        g.make<ShapedOp>("bad", &log, "Relu", c.where);
        g.make<ShapedOp>("after", &log);
        RecordingNote note;
        CHECK_FAILS_WITH(settle_shapes(g, Settings{}, ShapeSweeps{}, &note), ErrorKind::Value, c.message);
        CHECK(note.at == Names{std::string("bad: ") + c.message});
        CHECK(log == c.log);
    }
}

TEST_CASE("a placeholder whose driver refuses its shape is noted at it") {
    CompileGraph g;
    Names log;
    g.make<ShapedOp>("x", &log, "Placeholder");
    ShapeSweeps sweeps;
    sweeps.fed_shape = [](Operator& op) -> std::optional<Shape> { npu::fail_key("[ERROR] no shape fed to " + op.name_); };
    RecordingNote note;
    CHECK_FAILS_WITH(settle_shapes(g, Settings{}, sweeps, &note), ErrorKind::Key, "[ERROR] no shape fed to x");
    CHECK(note.at == Names{"x: [ERROR] no shape fed to x"});
    CHECK(log.empty());
}

TEST_CASE("with a readiness hook an operator settles once it is shaped and ready, asked in every sweep") {
    Names log;
    CompileGraph g;
    ShapedOp& a = g.make<ShapedOp>("a", &log);
    ShapedOp& b = g.make<ShapedOp>("b", &log);
    ShapedOp& late = g.make<ShapedOp>("late", &log);
    CompileGraph::link(late, b);  // b waits for late's shape
    int asks_of_late = 0;
    ShapeSweeps sweeps;
    // a is ready at once, b whenever asked, late only on its second ask
    sweeps.ready = [&](Operator& op) {
        log.push_back("ready " + op.name_);
        return op.name_ != "late" || ++asks_of_late > 1;
    };
    settle_shapes(g, Settings{}, sweeps);
    // late has its shape after the first sweep, which is all b waits for; late settles
    // (its content) only once it is ready as well
    CHECK(log == Names{"shape a", "ready a", "content a", "shape b", "ready b", "shape late", "ready late",  //
                       "shape b", "ready b", "content b", "shape late", "ready late", "content late"});
    for (Operator* op : {static_cast<Operator*>(&a), static_cast<Operator*>(&b), static_cast<Operator*>(&late)})
        CHECK(op->is_content_prepared());
}

TEST_CASE("a driver's own refusal names the operators a sweep left unsettled") {
    Names log;
    CompileGraph g;
    g.make<ShapedOp>("shaped", &log);
    g.make<ShapedOp>("never", &log);
    g.make<ShapedOp>("never either", &log);
    ShapeSweeps sweeps;
    sweeps.ready = [](Operator& op) { return op.name_ == "shaped"; };
    Names left;
    sweeps.unsettled = [&](const OperatorList& ops) {
        for (Operator* op : ops) left.push_back(op->name_);
        npu::fail("[ERROR] never settle");
    };
    CHECK_FAILS_WITH(settle_shapes(g, Settings{}, sweeps), ErrorKind::Assertion, "[ERROR] never settle");
    CHECK(left == Names{"never", "never either"});
}

TEST_CASE("an operator computed at run time whose output holds no elements is refused by name") {
    // (shape, computed at run time, refused): read by a Mul
    const std::vector<std::tuple<Shape, bool, bool>> cases = {
        {{1, 0, 8}, true, true},    // a slice that keeps nothing
        {{0}, true, true},          // no elements in one dimension
        {{0}, false, false},        // an empty shape list, read while compiling
        {{1, 4}, true, false},      // elements to compute
    };
    for (const auto& [shape, run_time, refused] : cases) {
        CompileGraph g;
        Operator& x = g.make<Operator>("x");
        Operator& s = g.make<Operator>("s");
        Operator& m = g.make<Operator>("m");
        x.shape_ = Shape{1, 4};
        s.type_ = "StridedSlice";
        s.shape_ = shape;
        s.is_content_prepared_ = !run_time;
        m.type_ = "Mul";
        CompileGraph::link(x, s);
        CompileGraph::link(s, m);
        if (refused)
            CHECK_FAILS_WITH(refuse_empty_outputs(g, {}), ErrorKind::Assertion, "[ERROR] s StridedSlice output shape ");
        else
            refuse_empty_outputs(g, {});
    }
}

TEST_CASE("an empty tensor computed at run time that only joins read is passed by") {
    // (the readers' types, a model output, refused)
    const std::vector<std::tuple<std::vector<std::string>, bool, bool>> cases = {
        {{"ConcatV2"}, false, false},
        {{"Concat", "Pack"}, false, false},
        {{"ConcatV2", "Mul"}, false, true},  // the Mul computes from it
        {{"ConcatV2"}, true, true},          // the model delivers it
        {{}, false, true},                   // nothing reads it: it is what the graph ends in
    };
    for (const auto& [readers, output, refused] : cases) {
        CompileGraph g;
        Operator& x = g.make<Operator>("x");
        Operator& s = g.make<Operator>("s");
        x.shape_ = Shape{2, 3};
        s.type_ = "Slice";
        s.shape_ = Shape{0, 3};
        CompileGraph::link(x, s);
        for (size_t i = 0; i < readers.size(); ++i) {
            Operator& r = g.make<Operator>("r" + std::to_string(i));
            r.type_ = readers[i];
            r.shape_ = Shape{2, 3};
            CompileGraph::link(s, r);
            CompileGraph::link(x, r);
        }
        const std::vector<std::string> outputs = output ? std::vector<std::string>{"s"} : std::vector<std::string>{};
        if (refused)
            CHECK_FAILS_WITH(refuse_empty_outputs(g, outputs), ErrorKind::Assertion,
                             "[ERROR] s Slice output shape [0, 3] holds no elements");
        else
            refuse_empty_outputs(g, outputs);
    }
}
