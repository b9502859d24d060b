// The merged operators' plain rules on hand-built operators, without an interpreter: the
// patterns' names and members, the moments' passes and the addresses of their second half,
// PReLU's fit and its commands, the dilated convolution's dilation and padding mode; the
// mended faults (a scope's special characters, axes counted from the end).
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/catalogue_classes.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_conv.hpp"
#include "firstgen/ops/reduce_plans.hpp"
#include "firstgen/ops_join/merge_patterns.hpp"
#include "firstgen/ops_join/ops_join.hpp"
#include "ir/compile_graph.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {

// Builds small operator graphs by hand and drives the merge patterns and merged operators
// directly, so each expected name, offset and size can be worked out on paper. The helpers make
// nodes, constants whose values are ready to read, and tensors with a fixed address; the case
// structs wire these into a whole idiom. Tests that plan addresses first install an
// OpServicesScope, because the float size and the area ends come from the services it points at.
// Wiring and address areas have to be set before calc_common_addr or init runs, since both work
// from what they find on the graph.
Operator& op_of(ir::CompileGraph& g, const std::string& name, const std::string& type, const Dims& shape = {}) {
    Operator& op = g.make<Operator>(name);
    op.type_ = type;
    // An empty `shape` counts as not given and leaves shape_ untouched, so a rank-0 shape cannot
    // be set through this helper.
    if (!shape.empty()) op.shape_ = shape;
    op.exe_info_ = "exe";
    return op;
}

// The shape is one-dimensional and follows from the number of values, so three slopes give the
// shape {3}. The content is marked as prepared because no interpreter runs here to do it.
Operator& constant(ir::CompileGraph& g, const std::string& name, const std::vector<double>& values) {
    Operator& c = op_of(g, name, "Const", {static_cast<int64_t>(values.size())});
    ir::write_value_field(c.value_state, ir::Bulk(values));
    c.is_content_prepared_ = true;
    return c;
}

// A tensor of `shape` in the area `type` at `offset`, written before the operators read it.
Operator& placed(ir::CompileGraph& g, const std::string& name, const Dims& shape, int64_t type, int64_t offset) {
    Operator& op = op_of(g, name, "Placeholder", shape);
    op.addr_para_.set_cpu_type(type);
    op.addr_para_.cpu_offs = offset;
    op.place_in_order(nullptr, Position::After);
    return op;
}

// The families are derived from the static type T, so callers pass a pointer to the concrete
// class; through a unique_ptr<Operator> they would be those of the base.
template <class T>
T& adopted(ir::CompileGraph& g, std::unique_ptr<T> op) {
    // The reference is taken before the pointer is moved away. Moving a unique_ptr hands over
    // ownership without moving the object, so the reference still names the same operator
    // afterwards.
    T& t = *op;
    g.adopt(std::move(op));
    t.set_families(kinds_of<T>());
    return t;
}

}  // namespace

TEST_CASE("the moments pattern names its scope from the subtraction's name") {
    // The scope keeps its trailing slash, and an empty string means no match. The segment right
    // before sufficient_statistics decides, so "a/moments/b/moments/" is returned whole. It may
    // have a prefix (xmoments) or a number (moments_12), but "moments_" without digits, a capital
    // M and a last part other than Sub are all turned down.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x/moments/sufficient_statistics/Sub", "x/moments/"},
        {"moments/sufficient_statistics/Sub", "moments/"},
        {"net/moments_12/sufficient_statistics/Sub_1", "net/moments_12/"},
        {"a/moments/b/moments/sufficient_statistics/Sub", "a/moments/b/moments/"},
        {"xmoments/sufficient_statistics/Sub", "xmoments/"},
        {"net/Moments/sufficient_statistics/Sub", ""},
        {"net/moments_/sufficient_statistics/Sub", ""},
        {"net/moments/sufficient_statistics/Mul", ""}};
    for (const auto& [name, scope] : cases) {
        CAPTURE(name);
        CHECK(join::moments_begin(name) == scope);
    }
}

TEST_CASE("the moments' axes fold and plan as the reductions' do") {
    // Neighbouring dimensions with the same fate fold into one: 2*3 are both reduced and give 6,
    // 4*5 are both kept and give 20, so only axis 0 of {6, 20} is left to reduce.
    const reduce::Simplified s = reduce::simplify_shape({2, 3, 4, 5}, {0, 1});
    CHECK(s.data_shape == Dims{6, 20});
    CHECK(s.indices == Dims{0});
    // Reduced and kept dimensions alternate here, so nothing folds; the axes may also come
    // unsorted.
    CHECK(reduce::simplify_shape({2, 3, 4, 5}, {2, 0}).data_shape == Dims{2, 3, 4, 5});
    // This function does not resolve an axis counted from the end, it drops it. A caller has to
    // turn -1 into 3 beforehand, or the reduction is lost.
    CHECK(reduce::simplify_shape({2, 3, 4, 5}, {-1}).indices.empty());
    // With a last dimension of 500 the plan reduces only that axis in this pass: 2*3*4*500 = 12000
    // rows go to 24. Axis 1 remains in new_indices, so is_last_out is false and a further pass
    // must follow.
    const reduce::CalcShape c = reduce::get_calc_shape({2, 3, 4, 500}, {1, 3});
    CHECK(c.new_shape == Dims{2, 3, 4, 1});
    CHECK(c.new_indices == Dims{1});
    CHECK(std::vector<int64_t>{c.in_width, c.in_height, c.out_width, c.out_height} == std::vector<int64_t>{1, 12000, 1, 24});
    CHECK_FALSE(c.is_last_out);
    // The same axes over a last dimension of 5 fit one pass: 6 rows (2*3) of 20 (4*5) become 2
    // rows of 4, with both axes already 1 in new_shape.
    const reduce::CalcShape a = reduce::get_calc_shape({2, 3, 4, 5}, {1, 3});
    CHECK(a.new_shape == Dims{2, 1, 4, 1});
    CHECK(std::vector<int64_t>{a.in_width, a.in_height, a.out_width, a.out_height} == std::vector<int64_t>{20, 6, 4, 2});
    CHECK(a.is_last_out);
}

namespace {

// A merged moments operator over data of `data_shape` reduced over `axes`, its mean of
// `mean_shape`, wired by hand; F 4, the common area from 256.
struct MomentsCase {
    // Members are destroyed in reverse order, so the scope that points at `services` ends before
    // `services` does, and the graph outlives both.
    ir::CompileGraph g;
    CompileServices services;
    OpServicesScope scope{&services};
    Image image{standin()};
    OpsMoments* merged = nullptr;
    Operator *mean_out = nullptr, *var_out = nullptr, *mean = nullptr;

    MomentsCase(const Dims& data_shape, const std::vector<double>& axes, const Dims& mean_shape) {
        services.given.float_size = 4;
        // The ends are those of the input, output, common and NPU areas, in that order. The mean
        // below sits at 128, under the common end of 256, so new common blocks start behind it.
        services.book.at = AreaEnds{0, 0, 256, 0};
        Operator& data = placed(g, "x", data_shape, native::CPU_IN_ADDR, 0);
        mean = &placed(g, "m", mean_shape, native::CPU_COMMON_ADDR, 128);
        Operator& indice = constant(g, "axes", axes);
        merged = &adopted(g, std::make_unique<OpsMoments>("moments/Moments"));
        mean_out = &adopted(g, std::make_unique<OpsMomentsMean>("moments/Moments_mean"));
        var_out = &adopted(g, std::make_unique<OpsMomentsVariance>("moments/Moments_variance"));
        // The link order fixes the input order: data, mean, axes.
        for (Operator* in : {&data, mean, &indice}) ir::CompileGraph::link(*in, *merged);
        for (Operator* out : {mean_out, var_out}) {
            ir::CompileGraph::link(*merged, *out);
            out->shape_ = mean_shape;
            out->addr_para_.set_cpu_type(native::CPU_COMMON_ADDR);
        }
        // This is only the starting area; a test may move the two outputs elsewhere before it
        // calls calc_common_addr.
        merged->addr_para_.set_cpu_type(native::CPU_COMMON_ADDR);
        merged->place_in_order(nullptr, Position::After);
    }
};

}  // namespace

TEST_CASE("the moments' second half places the squared mean and the variance after the passes") {
    // 1024 elements reduced to 16 in one pass: 4096 bytes of squares and 64 of their mean,
    // 4160 bytes of common area when the variance's half starts at 256
    MomentsCase m({1, 64, 16}, {1}, {16});
    m.merged->calc_common_addr(false);
    // The passes end at 256 + 4160 = 4416, the squared mean takes 16 * 4 = 64 bytes there, and the
    // variance follows at 4480.
    CHECK(m.var_out->addr_para_.cpu_offs == 4480);
    const AddrPara& v = m.var_out->addr_para_;
    // common_size counts what lies before the variance, 4160 + 64 = 4224, while cpu_size holds the
    // variance's own 64 bytes. The variance output carries the common offset of 256 at which the
    // whole block starts.
    CHECK(std::vector<int64_t>{v.cpu_offs, v.common_offs, v.npu_offs, v.cpu_size, v.common_size, v.npu_size} ==
          std::vector<int64_t>{4480, 256, -1, 64, 4224, 0});
    const AddrPara& own = m.merged->addr_para_;
    CHECK(own.common_size == 4224);
    CHECK(own.cpu_size == 64);
    // the mean output names the mean input's place
    CHECK(m.mean_out->addr_para_.cpu_offs == 128);
    CHECK(m.mean_out->addr_para_.npu_offs == -1);
    // the squared mean lies right after the passes' output: 256 + 4160
    CHECK(m.services.book.reports.back().cpu_common_size == 4224 + 64);
}

TEST_CASE("moments axes counted from the end are planned, axes naming no dimension are refused") {
    {
        // Axis -1 of rank 3 is axis 2, so 2*3 = 6 means remain and the variance takes 24 bytes at
        // 4 bytes each.
        MomentsCase last({2, 3, 130}, {-1}, {2, 3});
        last.merged->calc_common_addr(true);
        CHECK(last.merged->writes_commands());
        CHECK(last.var_out->addr_para_.cpu_size == 6 * 4);
    }
    // Axis 5 lies outside rank 3. Nothing is left to reduce, and the operator refuses instead of
    // passing the data through; the message prints the empty list.
    MomentsCase none({2, 3, 130}, {5}, {2, 3});
    CHECK_FAILS_WITH(none.merged->calc_common_addr(true), ErrorKind::Assertion,
                     "moments/Moments Reduce shape not supported. [2, 3, 130] to []");
}

TEST_CASE("a moments output of another area than the mean input gets its copy there") {
    MomentsCase m({1, 8, 4}, {1}, {4});
    // The mean input stays in the common area at 128. An output in another area cannot name that
    // place, so the mean needs bytes of its own there.
    m.mean_out->addr_para_.set_cpu_type(native::CPU_OUT_ADDR);
    m.var_out->addr_para_.set_cpu_type(native::CPU_OUT_ADDR);
    m.merged->calc_common_addr(false);
    // the variance first in the output area, then the mean's copy behind it
    CHECK(m.var_out->addr_para_.cpu_offs == 0);
    // The constructor gave the merged operator the common area, so this shows that planning moved
    // it to the area of its outputs.
    CHECK(m.merged->addr_para_.cpu_type == native::CPU_OUT_ADDR);
    // Four elements of 4 bytes make 16: the variance fills 0 to 16, the mean's copy 16 to 32, and
    // the output area's end moves to 32.
    CHECK(m.mean_out->addr_para_.cpu_offs == 16);
    CHECK(m.services.book.at.cpu_out == 32);
}

namespace {

// The PReLU idiom's operators of scope `p` in the list order of the worked example.
std::vector<Operator*> prelu_scope(ir::CompileGraph& g, const std::string& p, int64_t channels) {
    Operator& add = op_of(g, p + "/add", "Add", {2, channels, 4, 5});
    Operator& relu1 = op_of(g, p + "/Relu_1", "Relu", {2, channels, 4, 5});
    // The transpose moves the channels last, so that one slope a channel lines up with the last
    // dimension in the multiplication.
    Operator& transpose = op_of(g, p + "/transpose", "Transpose", {2, 4, 5, channels});
    Operator& neg = op_of(g, p + "/Neg", "Neg", {2, channels, 4, 5});
    std::vector<double> slopes(static_cast<size_t>(channels), 0.25);
    Operator& alpha = constant(g, p + "/alpha", slopes);
    Operator& mul = op_of(g, p + "/mul", "Mul", {2, 4, 5, channels});
    Operator& relu = op_of(g, p + "/Relu", "Relu", {2, channels, 4, 5});
    // This order differs from the one prelu_material returns, so a test can tell sorting by role
    // from plain filtering.
    return {&add, &relu1, &transpose, &neg, &alpha, &mul, &relu};
}

}  // namespace

TEST_CASE("the PReLU pattern gathers its scope, alpha, begin and relu first, the add last") {
    ir::CompileGraph g;
    std::vector<Operator*> ops = prelu_scope(g, "prelu", 3);
    // another scope's operators and a longer scope's are no members
    ops.push_back(&op_of(g, "q/add", "Add"));
    ops.push_back(&op_of(g, "prelu10/add", "Add"));
    // Case does not matter, but the last part must be exactly "neg" and the segment before it
    // "prelu" with digits at most: "myprelu", "prelu_1" and "Neg_1" give no scope. Unlike
    // moments_begin, the scope returned has no trailing slash.
    const std::vector<std::pair<std::string, std::string>> begins = {
        {"prelu0/Neg", "prelu0"}, {"prelu/neg", "prelu"}, {"net/block/PReLU1/Neg", "net/block/PReLU1"},
        {"a/prelu/b/prelu2/Neg", "a/prelu/b/prelu2"}, {"net/myprelu/Neg", ""}, {"prelu_1/Neg", ""},
        {"prelu/Neg_1", ""}, {"prelu/NEG", "prelu"}, {"prelu/Relu", ""}, {"prelu/Ne", ""}, {"neg", ""}};
    for (const auto& [name, scope] : begins) {
        CAPTURE(name);
        CHECK(join::prelu_begin(name) == scope);
    }
    // Callers can rely on the positions: alpha at 0, the Neg that begins the idiom at 1, the Relu
    // that reads it at 2, the add at the end.
    CHECK(names(join::prelu_material("prelu", ops)) ==
          std::vector<std::string>{"prelu/alpha", "prelu/Neg", "prelu/Relu_1", "prelu/transpose", "prelu/Relu",
                                   "prelu/mul", "prelu/add"});
    // exactly the four types, nothing more: no idiom
    ir::CompileGraph h;
    std::vector<Operator*> bare = {&op_of(h, "prelu/Relu", "Relu"), &op_of(h, "prelu/mul", "Mul"),
                                   &op_of(h, "prelu/add", "Add"), &op_of(h, "prelu/Neg", "Neg", {1, 1, 1, 1})};
    CHECK(join::prelu_material("prelu", bare).empty());
}

TEST_CASE("a PReLU scope's special characters match themselves") {
    ir::CompileGraph g;
    std::vector<Operator*> ops = prelu_scope(g, "net.v2/prelu", 3);
    // "." matches any character in a pattern: unescaped, this operator joined the scope
    Operator& other = op_of(g, "netXv2/prelu/mul", "Mul");
    // Placed at the front, the foreign mul would be met before the real one if the name matched.
    ops.insert(ops.begin(), &other);
    const std::vector<Operator*> members = join::prelu_material("net.v2/prelu", ops);
    REQUIRE(members.size() == 7);
    CHECK(std::find(members.begin(), members.end(), &other) == members.end());
    // The doubled backslashes belong to the C++ literal; the escaped text has a single one before
    // each special character.
    CHECK(join::escaped("a.b(c)") == "a\\.b\\(c\\)");
}

TEST_CASE("PReLU's fit: the slope below zero, the identity above") {
    const PreluFit fit = prelu_maclaurin_para(0.25);
    // The 36 values are three pieces of 12 coefficients, and index 12 * piece + power holds one of
    // them. Indices 1, 13 and 25 are thus the factors of x: 0.25 in the first piece and 1 in the
    // other two. An input of -4 gives -1, an input of 4 stays 4.
    std::vector<float> want(36, 0.0f);
    want[1] = 0.25f;
    want[13] = 1.0f;
    want[25] = 1.0f;
    CHECK(fit.p_value == want);
    CHECK(fit.para_len == 12);
    // The four breakpoints bound the three pieces; the middle one runs from 0 to 0 and has no
    // width.
    CHECK(fit.span == std::vector<double>{-65500.0, 0.0, 0.0, 65500.0});
}

TEST_CASE("PReLU writes one fit a plane, the slopes' sets held after their first planes") {
    ir::CompileGraph g;
    CompileServices services;
    services.given.float_size = 2;
    OpServicesScope scope(&services);
    Image image(standin());
    Operator& data = placed(g, "x", {2, 3, 4, 5}, native::CPU_IN_ADDR, 0);
    Operator& neg = op_of(g, "p/Neg", "Neg", {2, 3, 4, 5});
    // Three channels but two distinct slopes, so the third channel can use the set written for the
    // first.
    Operator& alpha = constant(g, "p/alpha", {0.5, 0.125, 0.5});
    auto& prelu = adopted(g, std::make_unique<OpsPrelu>("p/Prelu"));
    // Alpha and the Neg are held as references and not linked, so the data is the only linked
    // input.
    prelu.alpha_op_ = ir::OpRef(&alpha);
    prelu.begin_op_ = ir::OpRef(&neg);
    ir::CompileGraph::link(data, prelu);
    prelu.place_in_order(nullptr, Position::After);
    // The shape has to exist before planning, which compares it with the slopes; REQUIRE stops the
    // test if it was not derived.
    REQUIRE(prelu.gen_shape());
    CHECK(prelu.size_ == 2 * 3 * 4 * 5 * 2);
    prelu.addr_para_.set_cpu_type(native::CPU_COMMON_ADDR);
    const native::MaclaurinParaHead a{8008, 0.5f}, b{8008, 0.125f};
    // Checked before the call, so that the set found afterwards is known to come from this
    // operator.
    CHECK_FALSE(standin().has_maclaurin_para(a));
    prelu.calc_common_addr(false);
    CHECK(standin().has_maclaurin_para(a));
    CHECK(standin().has_maclaurin_para(b));
    // six commands back to back from the NPU offset, the last one's offset in the tail
    const AddrPara& r = prelu.addr_para_;
    CHECK(r.npu_size > 0);
    // Two batches of three channels are six planes with one command each, so the size divides by
    // six and the last command starts five sixths in.
    CHECK(r.npu_size % 6 == 0);
    CHECK(prelu.tail_cmd_offset() == r.npu_offs + r.npu_size / 6 * 5);
    // a slope shape that is not the channels' is refused, naming both shapes
    Operator& four = constant(g, "p/alpha4", {0.5, 0.5, 0.5, 0.5});
    // Four slopes against three channels: the refusal comes from planning, even though the same
    // operator was planned before with a valid alpha.
    prelu.alpha_op_ = ir::OpRef(&four);
    CHECK_FAILS_WITH(prelu.calc_common_addr(false), ErrorKind::Assertion,
                     "[ERROR] p/Prelu Prelu shape is not equal. data: [2, 3, 4, 5], alpha: [4]");
}

namespace {

// A dilated convolution's members: data of `data_shape`, a filter, the block shape, the
// convolution (NCHW or NHWC, its strides) and the BatchToSpaceND of `result_shape`.
struct DilatedCase {
    ir::CompileGraph g;  // outlives the compile, whose order links its operators
    CompileServices services;
    OpServicesScope scope{&services};
    std::vector<Operator*> material;
    OpsDilatedConv2D* merged = nullptr;
    Operator *data = nullptr, *reader = nullptr;

    DilatedCase(const Dims& data_shape, const std::vector<double>& block, const std::string& format,
                const Dims& strides, const Dims& result_shape) {
        data = &op_of(g, "x", "Placeholder", data_shape);
        // The channel count sits at dimension 1 in NCHW and at dimension 3 in NHWC; the filter's
        // third dimension has to agree with it.
        const int64_t channels = format == "NCHW" ? data_shape[1] : data_shape[3];
        Operator& filter = op_of(g, "d/filter", "Const", {3, 3, channels, 2});
        // 3 * 3 * channels * 2 is 18 * channels, the element count of the filter's shape.
        ir::write_value_field(filter.value_state, ir::Bulk(std::vector<double>(static_cast<size_t>(18 * channels), 0.5)));
        filter.is_content_prepared_ = true;
        Operator& block_shape = constant(g, "d/SpaceToBatchND/block_shape", block);
        Operator& s2b = op_of(g, "d/SpaceToBatchND", "SpaceToBatchND", data_shape);
        auto& conv = adopted(g, std::make_unique<OpsConv2D>("d"));
        conv.type_ = "Conv2D";
        // The inner convolution is VALID in every case, so the merged operator's padding has to be
        // worked out from the data and result shapes.
        conv.padding_ = "VALID";
        conv.strides_ = strides;
        conv.data_format_ = format;
        conv.exe_info_ = "exe";
        Operator& b2s = op_of(g, "d/BatchToSpaceND", "BatchToSpaceND", result_shape);
        reader = &op_of(g, "r", "Relu");
        ir::CompileGraph::link(*data, s2b);
        ir::CompileGraph::link(block_shape, s2b);
        ir::CompileGraph::link(s2b, conv);
        ir::CompileGraph::link(filter, conv);
        ir::CompileGraph::link(conv, b2s);
        ir::CompileGraph::link(b2s, *reader);
        for (Operator* op : {data, &filter, &block_shape, &s2b, static_cast<Operator*>(&conv), &b2s, reader})
            op->place_in_order(nullptr, Position::After);
        // init reads the members by position: the block shape fills the first four places, then
        // come SpaceToBatchND, BatchToSpaceND and the convolution.
        material = {&block_shape, &block_shape, &block_shape, &block_shape, &s2b, &b2s, &conv};
        merged = &adopted(g, std::make_unique<OpsDilatedConv2D>("d/DilatedConv2D"));
        merged->set_class_fields();
    }
};

}  // namespace

TEST_CASE("the dilated convolution takes its dilation from the block shape, its padding from the shapes") {
    {
        // For NCHW the block shape has a leading 1 for the channels, then height 2 and width 4.
        // The result keeps the 17 by 17 of the data, which at stride 1 is SAME.
        DilatedCase c({1, 2, 17, 17}, {1, 2, 4}, "NCHW", {1, 1, 1, 1}, {1, 2, 17, 17});
        c.merged->init(c.material, {});
        CHECK(c.merged->dilation_h_ == 2);
        CHECK(c.merged->dilation_w_ == 4);
        CHECK(c.merged->padding_ == std::optional<std::string>("SAME"));
        // the data reads into the merged operator, which the reader reads
        CHECK(names(c.data->outputs()) == std::vector<std::string>{"d/DilatedConv2D"});
        CHECK(names(c.reader->inputs()) == std::vector<std::string>{"d/DilatedConv2D"});
        CHECK(names(c.merged->inputs()) == std::vector<std::string>{"x", "d/filter"});
        // Counted from 0, five is where the constructor put BatchToSpaceND, so the merged operator
        // comes after its filter and before its reader.
        CHECK(index_in_order(*c.merged) == 5);
    }
    {
        // For NHWC the block shape has two entries only. At stride 2 SAME gives 16 / 2 = 8; VALID
        // would give 6, since a 3-wide filter at dilation 2 spans 5.
        DilatedCase c({1, 16, 16, 2}, {2, 2}, "NHWC", {1, 2, 2, 1}, {1, 8, 8, 2});
        c.merged->init(c.material, {});
        CHECK(c.merged->padding_ == std::optional<std::string>("SAME"));
    }
    {
        // Height 13 = 17 - 2 * 2 is the VALID size, while the width is still 17. A matching width
        // alone does not make the padding SAME.
        DilatedCase c({1, 2, 17, 17}, {1, 2, 2}, "NCHW", {1, 1, 1, 1}, {1, 2, 13, 17});
        c.merged->init(c.material, {});
        CHECK(c.merged->padding_ == std::optional<std::string>("VALID"));
    }
    {
        // NHWC takes two entries, as above, so the three-entry form that NCHW accepts is refused
        // here.
        DilatedCase c({1, 16, 16, 2}, {1, 2, 2}, "NHWC", {1, 1, 1, 1}, {1, 16, 16, 2});
        CHECK_FAILS_WITH(c.merged->init(c.material, {}), ErrorKind::Assertion,
                         "block_shape must be prepared and length should be 3");
    }
}

TEST_CASE("an idiom is closed only when its kept members, like those taken out, are read inside and no output") {
    // a 1-D form: expand -> conv -> squeeze, the expansion and the squeeze kept beside the
    // merged operator; the end member stands for itself
    ir::CompileGraph g;
    Operator& expand = op_of(g, "c/ExpandDims", "ExpandDims");
    Operator& conv = op_of(g, "c/Conv2D", "Conv2D");
    Operator& squeeze = op_of(g, "c/Squeeze", "Squeeze");
    Operator& end = op_of(g, "c/BatchToSpaceND", "BatchToSpaceND");
    Operator& outside = op_of(g, "after", "Relu");
    ir::CompileGraph::link(expand, conv);
    ir::CompileGraph::link(conv, squeeze);
    ir::CompileGraph::link(squeeze, end);
    ir::CompileGraph::link(end, outside);
    const Operator* marked = nullptr;
    // The lambda reads `marked` by reference, so each assignment below changes which operator
    // counts as an output without a new predicate.
    const auto stays = [&](const Operator& op) { return &op == marked; };
    // The arguments are the members taken out, those kept, those the merged operator stands for,
    // and the output test. Only `end` is read from outside, which is allowed because the merged
    // operator stands for it.
    CHECK(join::closed_idiom({&conv, &end}, {&expand, &squeeze}, {&end}, stays));
    for (const Operator* output : {&expand, &squeeze, &conv}) {
        CAPTURE(output->name_);
        marked = output;
        CHECK_FALSE(join::closed_idiom({&conv, &end}, {&expand, &squeeze}, {&end}, stays));
    }
    marked = &end;  // stood for: its mark passes to the merged operator
    CHECK(join::closed_idiom({&conv, &end}, {&expand, &squeeze}, {&end}, stays));
    // With no output marked, the new link alone can make the last check fail.
    marked = nullptr;
    ir::CompileGraph::link(squeeze, outside);  // a kept member read outside the idiom
    CHECK_FALSE(join::closed_idiom({&conv, &end}, {&expand, &squeeze}, {&end}, stays));
}
