// The graph's sources and views on hand-built operators, without an interpreter: a model
// input's feed (its data checked against its shape, its hardware form by the stand-in's
// converter under NRE), its place in the input area or, fed while compiling, in the common
// area, each reported to the address book; a Reshape of it takes over that place.
#include <string>
#include <vector>

#include "firstgen/ops/ops_inputs.hpp"
#include "firstgen/ops/ops_shape_values.hpp"
#include "firstgen/ops/ops_views.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

TEST_CASE("a model input takes its fed shape and data, and its place in the input or the common area") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.book.at = AreaEnds{24, 0, 64, 0};
    compile.given.nre = true;
    OpServicesScope scope(&compile);
    Image image(standin());

    // fed at run time: the input area's end, its bytes reported there
    auto& x = family_op<OpsPlaceholder>(g, "x", "Placeholder", 0);
    x.io_type_ = "in";
    REQUIRE(x.feed_input({2, 3}, std::nullopt));
    CHECK(*x.shape_ == Dims{2, 3});
    CHECK(x.size_ == 2 * 3 * 2);
    CHECK(x.is_in_type());
    x.confirm_cpu_addr_type();
    x.write_op_cmd(false);
    CHECK(x.addr_para_.cpu_type == native::CPU_IN_ADDR);
    CHECK(x.addr_para_.cpu_offs == 24);
    CHECK(x.addr_para_.cpu_size == 12);
    REQUIRE(compile.book.reports.size() == 1);
    CHECK(compile.book.reports[0].cpu_in_size == 12);
    CHECK(compile.book.at.cpu_in == 24 + 12);

    // a Reshape of it is a view of that place
    auto& r = family_op<OpsReshape>(g, "r", "Reshape", 2);
    ir::CompileGraph::link(x, r);
    ir::CompileGraph::link(integers_of(g, "s", {3, 2}), r);
    REQUIRE(r.gen_shape());
    CHECK(*r.shape_ == Dims{3, 2});
    CHECK(r.ref_op() == &x);
    r.write_op_cmd(false);
    CHECK((r.addr_para_.cpu_type == native::CPU_IN_ADDR && r.addr_para_.cpu_offs == 24));
    CHECK(r.addr_para_.cpu_size == 12);
    CHECK(compile.book.reports.size() == 1);  // a view reports nothing

    // fed while compiling: its data known, its 16-bit codes made, its bytes in the common area
    auto& k = family_op<OpsPlaceholder>(g, "k", "Placeholder", 0);
    REQUIRE(k.feed_input({2, 2}, ir::Bulk(std::vector<double>{1.0, 0.5, -2.0, 0.0})));
    CHECK(k.is_const_);
    CHECK_FALSE(k.is_in_type());
    k.prepare_content();
    CHECK(k.is_content_prepared_);
    k.io_type_ = "in";
    k.confirm_cpu_addr_type();
    const ir::Values<uint16_t>* codes = k.value_state.hard.get()->as<uint16_t>();
    REQUIRE(codes);
    CHECK(std::vector<uint16_t>(codes->begin(), codes->end()) == std::vector<uint16_t>{0x3C00, 0x3800, 0xC000, 0x0000});
    k.write_op_data();
    CHECK(k.addr_para_.common_offs == 64);
    CHECK(k.addr_para_.common_size == 8);
    REQUIRE(compile.book.reports.size() == 2);
    CHECK(compile.book.reports[1].cpu_common_size == 8);
    CHECK(compile.book.reports[1].cpu_common_offs == std::optional<int64_t>(64));

    // data that does not fill the shape is refused, and nothing is taken in
    auto& bad = family_op<OpsPlaceholder>(g, "b", "Placeholder", 0);
    CHECK_FAILS_WITH(bad.feed_input({2, 2}, ir::Bulk(std::vector<double>{1.0, 2.0, 3.0})), ErrorKind::Assertion,
                     "[ERROR] b input data of 3 elements does not fill its shape [2, 2] of 4");
    CHECK_FALSE(bad.shape_.has_value());
    CHECK_FALSE(bad.is_const_);
}

TEST_CASE("a Cast folds known values and refuses run-time data, naming the input and both its types") {
    ir::CompileGraph g;
    CompileServices compile;
    OpServicesScope scope(&compile);
    auto cast_of = [&g](const char* name, Operator& input, int64_t src, int64_t dst) -> OpsCast& {
        auto& op = family_op<OpsCast>(g, name, "Cast", 1);
        op.src_format_ = src;
        op.dst_format_ = dst;
        ir::CompileGraph::link(input, op);
        return op;
    };
    constexpr int64_t F32 = 1, I32 = 3, BOOL = 10, HALF = 19;
    // known while compiling: TensorFlow's truncation to int32
    auto& known = cast_of("known", constant_of(g, "k", {3}, {1.8, -2.5, 3.0}), F32, I32);
    REQUIRE(known.gen_shape());
    known.prepare_content();
    REQUIRE(known.is_content_prepared_);
    CHECK(known.value_state.value().get()->doubles() == std::vector<double>{1.0, -2.0, 3.0});
    // computed when the model runs: refused, whatever pair of types the NPU computes
    Operator& x = model_input(g, "x", {2, 3});
    struct Case {
        const char* name;
        int64_t src, dst;
        const char* types;
    };
    for (const Case& k : {Case{"truth", BOOL, F32, "SrcT tf.bool and DstT tf.float32"},
                          Case{"narrow", F32, HALF, "SrcT tf.float32 and DstT tf.float16"}}) {
        auto& late = cast_of(k.name, x, k.src, k.dst);
        REQUIRE(late.gen_shape());
        CHECK(*late.shape_ == Dims{2, 3});
        CHECK_FAILS_WITH(late.prepare_content(), ErrorKind::Assertion,
                         std::string("[ERROR] ") + k.name + " Cast of run-time data: its input 'x' is computed when "
                         "the model runs, not known when it compiles, and the d100 casts values known while compiling "
                         "alone (its attributes " + k.types + ")");
    }
}
