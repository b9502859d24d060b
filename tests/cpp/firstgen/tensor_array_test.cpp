// The TensorArray family on hand-built operators, writing through the stand-in library:
// an array's shape, storage and size word; the element shape its scatter sets and its
// write checks; a scatter's rows chained along the flow input; a read's shape and value
// copy; a gather's shape; the size operator's value.
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_control.hpp"
#include "firstgen/ops/ops_mcu_binary.hpp"
#include "firstgen/ops/ops_reduce.hpp"
#include "firstgen/ops/ops_series.hpp"
#include "firstgen/ops/ops_tensor_array.hpp"
#include "firstgen/ops/ops_views.hpp"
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


// An operator of `shape`, its value known when `values` are given.
Operator& tensor(ir::CompileGraph& g, const char* name, const Dims& shape, std::vector<double> values = {}) {
    Operator& t = g.make<Operator>(name);
    t.shape_ = shape;
    t.size_ = output_bytes(t, shape);
    t.exe_info_ = "exe";
    if (!values.empty()) {
        ir::write_value_field(t.value_state, ir::Bulk(std::move(values)));
        t.is_content_prepared_ = true;
    }
    return t;
}

}  // namespace

TEST_CASE("a TensorArray: its rows scattered along the flow, read with a value copy, gathered; its storage") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.book.at = AreaEnds{0, 0, 64, 32};
    compile.make = [&g](const std::string& cls, Operator& like) -> ir::OpRef {
        if (cls == "OpsTensorArrayScatterV3_1")
            return ir::OpRef(&family_on<OpsTensorArrayScatterV3_1>(g, like.name_, "TensorArrayScatterV3_1", 4, "cpu"));
        REQUIRE(cls == "OpsValueCopy");
        return ir::OpRef(&family_on<OpsValueCopy>(g, like.name_, "ValueCopy", 1, "cpu"));
    };
    OpServicesScope scope(&compile);
    Image image(standin());

    Operator& size = tensor(g, "n", {}, {4});
    auto& array = family_on<OpsTensorArrayV3>(g, "ta", "TensorArrayV3", 1, "ignore");
    array.dynamic_size_attr_ = false;
    auto& port = family_on<OpsTensorArrayV3_1>(g, "ta:1", "TensorArrayV3_1", 1, "ignore");
    Operator& indices = tensor(g, "i", {3}, {0, 1, 2});
    Operator& rows = tensor(g, "x", {3, 2, 3});
    Operator& flow = tensor(g, "flow", {});
    auto& scatter = family_on<OpsTensorArrayScatterV3>(g, "S", "TensorArrayScatterV3", 4, "ignore");
    scatter.need_expand_ = true;
    ir::CompileGraph::link(size, array);
    ir::CompileGraph::link(array, port);
    for (Operator* in : {static_cast<Operator*>(&port), &indices, &rows, &flow}) ir::CompileGraph::link(*in, scatter);
    for (Operator* op : std::vector<Operator*>{&size, &array, &port, &indices, &rows, &flow, &scatter})
        op->place_in_order(nullptr, Position::After);

    REQUIRE(array.gen_shape());
    CHECK(*array.shape_ == Dims{6});
    REQUIRE(port.gen_shape());
    CHECK(*shown_shape(port) == Dims{6});
    REQUIRE(scatter.gen_shape());
    CHECK(*array.element_shape_ == Dims{2, 3});

    scatter.zt_expand_ops();
    CHECK_FALSE(scatter.need_expand_);
    REQUIRE(scatter.inputs().size() == 4);
    std::vector<Operator*> chain;
    for (Operator* at = scatter.inputs()[3]; at != &flow; at = at->inputs()[3]) chain.insert(chain.begin(), at);
    CHECK(names(chain) == std::vector<std::string>{"S", "S:1", "S:2"});
    CHECK(flow.outputs() == std::vector<Operator*>{chain[0]});  // row 0 took the scatter's place
    CHECK(chain[0] != &scatter);
    CHECK(names(chain[2]->outputs()) == std::vector<std::string>{"S"});
    CHECK(names(rows.outputs()) == std::vector<std::string>{"S", "S", "S:1", "S:2"});
    CHECK(index_in_order(*chain[2]) + 1 == index_in_order(scatter));
    CHECK(*chain[1]->shape_ == Dims{2, 3});
    chain[1]->confirm_cpu_addr_type();
    chain[1]->write_op_cmd(false);
    CHECK(chain[1]->priv_attr_ == std::vector<int64_t>{1});

    // a write of another element shape is refused
    Operator& other = tensor(g, "y", {3, 2});
    auto& write = family_on<OpsTensorArrayWriteV3>(g, "w", "TensorArrayWriteV3", 4, "cpu");
    for (Operator* in : {static_cast<Operator*>(&port), &indices, &other, &flow}) ir::CompileGraph::link(*in, write);
    CHECK_THROWS_WITH(write.gen_shape(), "[ERROR] w TensorArray write error: write op with different shape");

    // a read with an NPU reader gets a value copy between them
    Operator& index = tensor(g, "k", {}, {1});
    auto& read = family_on<OpsTensorArrayReadV3>(g, "r", "TensorArrayReadV3", 3, "cpu");
    Operator& reader = tensor(g, "use", {2, 3});
    reader.device_ = "npu";
    for (Operator* in : {static_cast<Operator*>(&port), &index, &flow}) ir::CompileGraph::link(*in, read);
    ir::CompileGraph::link(read, reader);
    read.place_in_order(nullptr, Position::After);
    REQUIRE(read.gen_shape());
    CHECK(*read.shape_ == Dims{2, 3});
    CHECK(read.size_ == 0);
    read.zt_expand_ops();
    REQUIRE(read.outputs().size() == 1);
    Operator& copy = *read.outputs()[0];
    CHECK(copy.name_ == "r(value_copy)");
    CHECK(names(reader.inputs()) == std::vector<std::string>{"r(value_copy)"});
    CHECK(copy.size_ == 12);

    // an MCU reader that takes the element through the read's record, where the read's
    // routine places it at run time, reads the read itself; one whose words name where it
    // reads (fixed while compiling, where the read has no place) gets the copy
    for (const std::string reader : {"neg", "maximum"}) {
        CAPTURE(reader);
        auto& seen = family_on<OpsTensorArrayReadV3>(g, "d_" + reader, "TensorArrayReadV3", 3, "cpu");
        for (Operator* in : {static_cast<Operator*>(&port), &index, &flow}) ir::CompileGraph::link(*in, seen);
        Operator* user = nullptr;
        if (reader == "neg") {
            user = &family_on<OpsNeg>(g, "neg", "Neg", 1, "cpu");
            ir::CompileGraph::link(seen, *user);
        } else {
            user = &family_on<OpsMaximum>(g, "max", "Maximum", 2, "cpu");
            ir::CompileGraph::link(tensor(g, "floor", {2, 3}, {0, 0, 0, 0, 0, 0}), *user);
            ir::CompileGraph::link(seen, *user);
        }
        seen.place_in_order(nullptr, Position::After);
        REQUIRE(seen.gen_shape());
        REQUIRE(user->gen_shape());
        REQUIRE(user->device_ == "cpu");  // no input broadcast: no NPU copy either
        seen.zt_expand_ops();
        CHECK(user->inputs().back()->name_ == (reader == "neg" ? seen.name_ : seen.name_ + "(value_copy)"));
    }

    // behind a view (which aliases the read, holding no buffer either) every reader needs
    // the copy: the view's record, written while compiling, names the read's place, which
    // the read has only at run time, so neither the NPU nor the MCU finds the element
    // through it (an MCU reader behind the view once read no address)
    for (const char* device : {"npu", "cpu"}) {
        CAPTURE(device);
        auto& seen = family_on<OpsTensorArrayReadV3>(g, std::string("v") + device, "TensorArrayReadV3", 3, "cpu");
        auto& view = family_on<OpsReshape>(g, std::string("flat_") + device, "Reshape", 2, "ignore");
        Operator& to = tensor(g, "to", {2}, {1, 6});
        Operator& behind = tensor(g, "behind", {1, 6});
        behind.device_ = device;
        for (Operator* in : {static_cast<Operator*>(&port), &index, &flow}) ir::CompileGraph::link(*in, seen);
        ir::CompileGraph::link(seen, view);
        ir::CompileGraph::link(to, view);
        ir::CompileGraph::link(view, behind);
        seen.place_in_order(nullptr, Position::After);
        REQUIRE(seen.gen_shape());
        REQUIRE(view.gen_shape());
        CHECK(view.ref_op() == &seen);
        seen.zt_expand_ops();
        REQUIRE(view.inputs().size() == 2);
        CHECK(view.inputs()[0]->name_ == seen.name_ + "(value_copy)");
    }

    // so do a Sum behind the view, whose reduction runs on the NPU though its device names
    // the MCU, and a model output behind it, whose value is copied into the output area
    for (const std::string reader : {"sum", "output"}) {
        CAPTURE(reader);
        auto& seen = family_on<OpsTensorArrayReadV3>(g, "r_" + reader, "TensorArrayReadV3", 3, "cpu");
        auto& view = family_on<OpsReshape>(g, "flat_" + reader, "Reshape", 2, "ignore");
        Operator& to = tensor(g, "to", {2}, {2, 3});
        for (Operator* in : {static_cast<Operator*>(&port), &index, &flow}) ir::CompileGraph::link(*in, seen);
        ir::CompileGraph::link(seen, view);
        ir::CompileGraph::link(to, view);
        seen.place_in_order(nullptr, Position::After);
        REQUIRE(seen.gen_shape());
        REQUIRE(view.gen_shape());
        if (reader == "sum") {
            auto& sum = family_on<OpsSum>(g, "sum", "Sum", 2, "cpu");
            ir::CompileGraph::link(view, sum);
            ir::CompileGraph::link(tensor(g, "axis", {}, {1}), sum);
        } else {
            auto& out = family_on<OpsIdentity>(g, "out", "Identity", 1, "skip");
            ir::CompileGraph::link(view, out);
            REQUIRE(out.gen_shape());
            CHECK(out.ref_op() == &view);
            out.io_type_ = "out";
        }
        seen.zt_expand_ops();
        REQUIRE(view.inputs().size() == 2);
        CHECK(view.inputs()[0]->name_ == seen.name_ + "(value_copy)");
    }

    auto& gather = family_on<OpsTensorArrayGatherV3>(g, "gth", "TensorArrayGatherV3", 3, "cpu");
    Operator& five = tensor(g, "five", {5});
    for (Operator* in : {static_cast<Operator*>(&port), &five, &flow}) ir::CompileGraph::link(*in, gather);
    REQUIRE(gather.gen_shape());
    CHECK(*gather.shape_ == Dims{5, 2, 3});
    CHECK(gather.size_ == 30 * 2);

    auto& count = family_on<OpsTensorArraySizeV3>(g, "sz", "TensorArraySizeV3", 2, "cpu");
    ir::CompileGraph::link(port, count);
    ir::CompileGraph::link(flow, count);
    REQUIRE(count.gen_shape());
    count.prepare_content();
    CHECK(numbers_of(count.value_state.value(), "sz") == std::vector<double>{4});

    array.confirm_cpu_addr_type();
    array.write_op_data();
    CHECK(array.size_ == 2 + 4 * 6 * 2);  // the size word and four elements of [2, 3]
    CHECK(array.priv_attr_ == std::vector<int64_t>{2, 3});
    CHECK(array.addr_para_.cpu_size == 50);
    port.calc_common_addr(false);
    CHECK(port.addr_para_.cpu_offs == array.addr_para_.cpu_offs);
}

TEST_CASE("a dynamic TensorArray and one of an unknown size are refused") {
    ir::CompileGraph g;
    CompileServices compile;
    OpServicesScope scope(&compile);
    Operator& size = tensor(g, "n", {});
    auto& array = family_on<OpsTensorArrayV3>(g, "ta", "TensorArrayV3", 1, "ignore");
    array.dynamic_size_attr_ = false;
    ir::CompileGraph::link(size, array);
    CHECK_THROWS_WITH(array.gen_shape(), "[ERROR] ta TensorArrayV3 input op0 must be prepared");
    ir::write_value_field(size.value_state, ir::Bulk(std::vector<double>{4}));
    size.is_content_prepared_ = true;
    array.dynamic_size_attr_ = true;
    CHECK_THROWS_WITH(array.gen_shape(), "[ERROR] ta TensorArrayV3 dynamic size is not supported: its attribute dynamic_size is true, where "
                                         "the NPU computes false alone");
}
