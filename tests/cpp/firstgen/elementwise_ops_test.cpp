// The element-wise families' hooks on hand-built operators, without an interpreter,
// writing through the stand-in library: the three command forms of Add and BiasAdd and the
// convolution form's expansion, an MCU two-input operator's record words, the division's
// forms and chain, Pow's fitted commands and its broadcast step, the fitted activations'
// commands, Neg's multiplier, Add's merge into the convolution before it, the place of a
// model output behind an alias step, and Select's element-wise form.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/pow_fit.hpp"
#include "firstgen/ops/ops_arith.hpp"
#include "firstgen/ops/ops_control.hpp"
#include "firstgen/ops/ops_conv.hpp"
#include "firstgen/ops/ops_mcu_binary.hpp"
#include "firstgen/ops/ops_series.hpp"
#include "firstgen/ops/ops_shape_values.hpp"
#include "firstgen/ops/ops_views.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;
using namespace npu::native_image;

namespace {

using Commands = std::vector<Image::Command>;

// Three words describe a vector in a command: its area, its offset in bytes and its length in
// elements. A second row of sixteen fp16 numbers is vec(area, 32, 16). The wider offsets the
// operators hold are cut to 32 bits, the width of a command's fields.
std::vector<uint32_t> vec(uint32_t type, int64_t offset, int64_t length) {
    return {type, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
}
// Strings the parts together in the order given, so an expected command reads as its fields do. A
// bare list such as {64, 1, 16} can stand between two vectors, as the convolution form's block
// does.
std::vector<uint32_t> join(std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Takes the word's bits as a float, where a cast would convert the integer's value: the word
// 0x3F800000 gives 1.0f. Copying through memcpy avoids reading a uint32_t through a float pointer,
// which C++ leaves undefined.
float float_word(uint32_t w) {
    float v;
    std::memcpy(&v, &w, 4);
    return v;
}

// An operator's output placed at `offset` of the common area (a constant the data step
// wrote, or a result of an earlier step).
Operator& in_common(Operator& op, int64_t offset) {
    // Area and offset are set as a pair, because commands name a vector by both. Tests call this
    // before anything that reads the operand writes its command, and compare the command with the
    // same byte offset.
    op.addr_para_.cpu_type = native::CPU_COMMON_ADDR;
    op.addr_para_.cpu_offs = offset;
    return op;
}

// One compile over a graph of its own: the stand-in's image, every area from its start,
// and the catalogue making what an expansion asks for.
struct Compile {
    ir::CompileGraph g;  // outlives the services, whose order links its operators
    CompileServices services;
    // Declared after `services` because it takes their address: members are built in this order
    // and torn down in reverse, so the scope ends while the services it points to still exist.
    OpServicesScope scope{&services};
    Image image{standin()};
    // the classes an expansion may make, by catalogue name
    std::map<std::string, std::function<Operator&(const std::string&)>> classes;

    // `float_size` is the bytes of one element: 2 unless a test asks for 4, which doubles the byte
    // offsets and sizes but not the element counts in the commands. The settings are filled in
    // before any operator is made, since `makes` hands them to the catalogue.
    explicit Compile(int64_t float_size = 2) {
        services.given.float_size = float_size;
        services.given.act_func_use_npu = true;
        services.book.at = AreaEnds{0, 0, 0, 0};
        // The hook holds `this`, so a Compile stays where it was built and the helpers take it by
        // reference; a copy's hook would still look in the first one's `classes`. A class no test
        // registered fails at once, which shows up an expansion that asks for an unexpected step.
        services.make = [this](const std::string& cls, Operator& like) {
            auto found = classes.find(cls);
            if (found == classes.end()) fail("[BUG] this test makes no " + cls);
            return ir::OpRef(&found->second(like.name_));
        };
    }
    template <class T>
    void makes(const std::string& cls) {
        // `cls` is captured by value because the function is called long after this argument is
        // gone. A step is named after the operator that asked for it, as in "add_OpsAddConv"; two
        // steps of one class from one operator therefore share a name, as Select's two powers do.
        classes[cls] = [this, cls](const std::string& name) -> Operator& {
            return catalogue_op<T>(g, cls, name + "_" + cls, services.given);
        };
    }
    // `op` between `inputs` and a reader of its own, all in the order; its shape settled.
    Operator& wire(Operator& op, const std::vector<Operator*>& inputs) {
        // The order of `inputs` becomes the order of the operator's inputs, so the first operand
        // comes first. A null neighbour with After appends to the running order, so each operand
        // stands before the operator that reads it. An operand passed here should not already have
        // been placed.
        for (Operator* in : inputs) {
            ir::CompileGraph::link(*in, op);
            in->place_in_order(nullptr, Position::After);
        }
        // The reader gives the result a consumer, which lets a test see how an expansion puts a
        // step between the operator and whatever reads it.
        Operator& reader = g.make<Operator>(op.name_ + "_reader");
        ir::CompileGraph::link(op, reader);
        op.place_in_order(nullptr, Position::After);
        reader.place_in_order(nullptr, Position::After);
        // Shapes come last because they are worked out from the linked inputs. Tests read
        // `optimize_`, `need_expand_` and `device_` right after this call, so a device or data
        // format that matters to the choice of form has to be set before `wire`.
        REQUIRE(op.gen_shape());
        return reader;
    }
    // The commands `op` writes as a step in the middle of the model.
    Commands written(Operator& op) {
        // The role comes first, since the area is chosen by it: "mid" leads to the common area,
        // "out" to the output area. The command is written last because it names that place. What
        // comes back is the whole image, including commands that operators written earlier put
        // there.
        op.io_type_ = "mid";
        op.confirm_cpu_addr_type();
        op.write_op_cmd(false);
        return image.commands();
    }
};

// A division of the model input x of `shape` by a constant [1] in the common area, wired
// in before a reader of its own.
struct Division {
    OpsDiv& div;
    Operator& reader;
};
Division division(Compile& c, const Dims& shape) {
    Operator& x = model_input(c.g, "x", shape);
    Operator& d = in_common(constant(c.g, "d", {1}, 1.0, {2.0}), 512);
    auto& div = family_op<OpsDiv>(c.g, "div", "Div", 2);
    // Both members are references to operators the graph owns, so a caller may take `.div` from
    // the returned temporary and go on using it. The steps of the chain are not registered here: a
    // test that expands the division first calls `makes` for Div_1 and Div_2.
    return {div, c.wire(div, {&x, &d})};
}

// An NCHW BiasAdd of the model input x [1, 16, 8, 8] and a bias [16] in the common area,
// wired in before a reader of its own, the steps of its convolution form made on demand.
struct BiasAddition {
    OpsBiasAdd& add;
    Operator& reader;
};
BiasAddition nchw_bias_add(Compile& c) {
    c.makes<OpsAddConv>("OpsAddConv");
    c.makes<OpsArith_2>("OpsArith_2");
    Operator& x = model_input(c.g, "x", {1, 16, 8, 8});
    Operator& b = in_common(constant(c.g, "b", {16}, 0.25), 4096);
    auto& add = family_op<OpsBiasAdd>(c.g, "add", "BiasAdd", 2);
    // Set before `wire`, as the format decides the form. Under NCHW the sixteen bias values belong
    // to axis 1 of [1, 16, 8, 8], while ordinary broadcasting would line [16] up with the last
    // axis, of length 8.
    add.data_format_ = "NCHW";
    return {add, c.wire(add, {&x, &b})};
}

// Pow of the model input x [3] under exponents [2, 3] in the common area, its broadcast
// step made on demand, on the NPU and wired in before a reader of its own.
OpsPow& broadcast_power(Compile& c) {
    c.makes<OpsPow_1>("OpsPow_1");
    Operator& x = model_input(c.g, "x", {3});
    Operator& e = in_common(constant(c.g, "e", {2, 3}, 1.0), 512);
    auto& pow = family_op<OpsPow>(c.g, "pow", "Pow", 2);
    // The device is set before the shapes are settled, so that `wire` meets the NPU form, the one
    // whose base has to be brought to the output's shape by a step of its own.
    pow.device_ = "npu";
    c.wire(pow, {&x, &e});
    return pow;
}

}  // namespace

TEST_CASE("Add and BiasAdd: the element-wise command over each slice, after broadcast copies, or the convolution form") {
    SUBCASE("a bias as long as the rows: one command a row, the bias read at one place") {
        // The rows of [4, 16] hold 16 elements of 2 bytes, so input and output advance by 32 bytes
        // a command: 0, 32, 64, 96. The bias vector stays at 512 throughout, which makes a
        // broadcast copy needless.
        Compile c;
        Operator& x = model_input(c.g, "x", {4, 16});
        Operator& b = in_common(constant(c.g, "b", {16}, 0.5), 512);
        auto& add = family_op<OpsBiasAdd>(c.g, "add", "BiasAdd", 2);
        add.data_format_ = "NHWC";
        c.wire(add, {&x, &b});
        CHECK(add.device_ == "npu");
        const Commands cmds = c.written(add);
        REQUIRE(cmds.size() == 4);
        const int64_t out = add.addr_para_.cpu_offs;
        for (size_t i = 0; i < 4; ++i) {
            CAPTURE(i);
            const int64_t row = static_cast<int64_t>(32 * i);
            CHECK(cmds[i].kind == KIND_ADD);
            // The first command of an operator starts it and the later ones are appended to it, so
            // the flag is false for row 0 and true for rows 1 to 3.
            CHECK(cmds[i].append == (i > 0));
            CHECK(cmds[i].fields == join({vec(native::CPU_IN_ADDR, row, 16), vec(native::CPU_COMMON_ADDR, 512, 16),
                                          vec(native::CPU_COMMON_ADDR, out + row, 16)}));
        }
        CHECK(add.addr_para_.npu_offs == 0);
        // Four commands still make one operator: the book gets a single report, and its NPU size
        // is the one the operator holds.
        REQUIRE(c.services.book.reports.size() == 1);
        CHECK(c.services.book.reports[0].npu_size == add.addr_para_.npu_size);
    }
    SUBCASE("a single number: copied to the output's shape in the scratch stretch, then one command") {
        Compile c;
        Operator& x = model_input(c.g, "x", {2, 3});
        Operator& k = in_common(constant(c.g, "k", {1}, 1.0, {3.0}), 512);
        auto& add = family_op<OpsAdd>(c.g, "add", "Add", 2);
        c.wire(add, {&x, &k});
        CHECK(add.device_ == "cpu_npu");
        const Commands cmds = c.written(add);
        // The copy has to come first, because the addition reads what it leaves in the scratch
        // stretch. Six elements of 2 bytes make that stretch 12 bytes, and the second operand of
        // the addition points there instead of at the constant's own place, 512.
        REQUIRE(cmds.size() == 2);
        CHECK(cmds[0].kind == KIND_BROADCAST);
        CHECK(cmds[1].kind == KIND_ADD);
        const int64_t scratch = add.addr_para_.common_offs;
        CHECK(add.addr_para_.common_size == 6 * 2);
        CHECK(cmds[1].fields == join({vec(native::CPU_IN_ADDR, 0, 6), vec(native::CPU_COMMON_ADDR, scratch, 6),
                                      vec(native::CPU_COMMON_ADDR, add.addr_para_.cpu_offs, 6)}));
    }
    SUBCASE("an NCHW BiasAdd: the moving step before, the step behind, one command over [64, 1, 16]") {
        Compile c;
        auto [add, reader] = nchw_bias_add(c);
        CHECK(add.device_ == "cpu_npu_cpu");
        REQUIRE(add.need_expand_);
        // Expanding makes the steps, places them around the operator and clears `need_expand_`, so
        // a later pass over the order does not expand it again.
        add.zt_expand_ops();
        CHECK_FALSE(add.need_expand_);
        CHECK(names(c.services.graph.running_order().links()) ==
              std::vector<std::string>{"x", "b", "add_OpsAddConv", "add", "add_OpsArith_2", "add_reader"});
        // The operator's second input is now the moving step, which reads the bias in its place,
        // while x is still read directly. On the other side the reader takes its data from the
        // step behind rather than from the addition.
        Operator& mover = *add.inputs()[1];
        CHECK(mover.type_ == "Add_Conv");
        CHECK(names(mover.inputs()) == std::vector<std::string>{"b"});
        CHECK(names(reader.inputs()) == std::vector<std::string>{"add_OpsArith_2"});
        Operator& behind = *reader.inputs()[0];
        // The step behind computes nothing anew: once its shape is settled, `ref_op` answers the
        // addition, whose result it stands for. The shape is asked for here because the expansion
        // put the step in after `wire` had settled the others.
        REQUIRE(behind.gen_shape());
        CHECK(behind.ref_op() == &add);

        const Commands cmds = c.written(add);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_ARITH_BY_CONV);
        CHECK_FALSE(cmds[0].append);
        // The scratch stretch holds 160 elements, ten for each of the 16 channels, hence 320 bytes
        // at FLOAT_SIZE 2. Input and output count 1 * 16 * 8 * 8 = 1024 elements, and the block
        // [64, 1, 16] covers the same number: 8 * 8 places by 16 channels.
        const int64_t filter = add.addr_para_.common_offs;
        CHECK(add.addr_para_.common_size == 16 * 10 * 2);
        CHECK(cmds[0].fields == join({vec(native::CPU_IN_ADDR, 0, 1024), vec(native::CPU_COMMON_ADDR, filter, 160),
                                      {64, 1, 16}, vec(native::CPU_COMMON_ADDR, add.addr_para_.cpu_offs, 1024)}));
        // the vector's input, the block's count and place; the output 64 elements longer
        CHECK(add.priv_attr_ == std::vector<int64_t>{1, 0, 0, 16, filter});
        // 2048 bytes of result and 128 for the 64 extra elements, 2176 in all. The vector in the
        // command still counts 1024, so the extra stretch belongs to the memory plan and not to
        // the result's shape.
        CHECK(add.size_ == 1024 * 2 + 64 * 2);
        CHECK(add.is_resident_);
    }
}

TEST_CASE("an MCU two-input operator's record words name its operands, or its broadcast copies in the scratch stretch") {
    struct Case {
        Dims a, b;
        // The two halves of the word say which operand is broadcast: 1 in the low half for the
        // second, 1 in the high half (65536) for the first. With [1, 3] and [2, 1] both are copied
        // to [2, 3], giving 65537.
        int64_t flag;
        bool first_copied, second_copied;
        int64_t scratch;
    };
    // The places of the operands themselves: the model input begins its area at 0, and the
    // constant is put at 512 below. An operand that already has the output's shape is named there,
    // without a copy.
    const int64_t f = 2, a0 = 0, a1 = 512;
    const std::vector<Case> cases = {
        {{2, 3}, {3}, 1, false, true, 6 * f},
        {{3}, {2, 3}, 65536, true, false, 6 * f},
        {{1, 3}, {2, 1}, 65537, true, true, 12 * f},
    };
    for (const Case& k : cases) {
        CAPTURE(dims_text(k.a) + " " + dims_text(k.b));
        Compile c;
        Operator& x = model_input(c.g, "x", k.a);
        Operator& y = in_common(constant(c.g, "y", k.b, 1.0), a1);
        auto& op = family_op<OpsMaximum>(c.g, "m", "Maximum", 2);
        c.wire(op, {&x, &y});
        const Commands cmds = c.written(op);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_MCU);
        CHECK(cmds[0].fields[0] == static_cast<uint32_t>(known_type_id("Maximum")));
        const int64_t scratch = op.addr_para_.common_offs;
        CHECK(op.addr_para_.common_size == k.scratch);
        const int64_t first = k.first_copied ? scratch : a0;
        // Copies lie one behind the other. When both are made, the second starts after the first's
        // six elements, at scratch + 12; when it is the sole copy, it takes the start of the
        // stretch.
        const int64_t second = k.second_copied ? (k.first_copied ? scratch + 6 * f : scratch) : a1;
        CHECK(op.priv_attr_ == std::vector<int64_t>{k.flag, first, second});
        CHECK(op.need_fw_);
        // A step on the MCU needs its function in the firmware, so writing the command also enters
        // the type in the services' list, once for this one operator.
        CHECK(c.services.firmware == std::vector<std::string>{"Maximum"});
    }
}

TEST_CASE("Div: the MCU below nine elements, else its chain: the divisor's step before, one multiplier, the step behind") {
    SUBCASE("[2, 4] / [1] on the MCU") {
        Compile c;
        // Eight elements, one below the limit, so the division stays a single MCU step. No step
        // classes are registered in this case: an expansion would stop the test at the `make`
        // hook.
        OpsDiv& div = division(c, {2, 4}).div;
        CHECK_FALSE(div.optimize_);
        CHECK_FALSE(div.need_expand_);
        const Commands cmds = c.written(div);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_MCU);
    }
    SUBCASE("[3, 3] / [1]: the chain Div_1, Div, Div_2") {
        Compile c;
        c.makes<OpsDiv_1>("OpsDiv_1");
        c.makes<OpsDiv_2>("OpsDiv_2");
        // Nine elements is the smallest size that takes the chain, so this case and the [2, 4] one
        // stand on either side of the limit.
        auto [div, reader] = division(c, {3, 3});
        REQUIRE(div.optimize_);
        REQUIRE(div.need_expand_);
        div.zt_expand_ops();
        CHECK(names(c.services.graph.running_order().links()) ==
              std::vector<std::string>{"x", "d", "div_OpsDiv_1", "div", "div_OpsDiv_2", "div_reader"});
        // The divisor's path is rerouted through Div_1, which reads d, while x remains the
        // division's first input. Div_2 stands between the division and its reader, so the reader
        // no longer reads the division itself.
        CHECK(div.inputs()[1]->type_ == "Div_1");
        CHECK(names(div.inputs()[1]->inputs()) == std::vector<std::string>{"d"});
        CHECK(reader.inputs()[0]->type_ == "Div_2");
    }
    SUBCASE("[4, 4] / [1]: one multiplier over 16 elements at 0.0, the output 64 elements longer") {
        Compile c;
        OpsDiv& div = division(c, {4, 4}).div;
        REQUIRE(div.optimize_);
        CHECK(div.size_ == 32);
        const Commands cmds = c.written(div);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_ONEMULTIPLIER);
        // The multiplier word is 0.0 although the divisor here is 2.0: the command written at
        // compile time does not carry the divisor. Input and output are whole vectors of 16
        // elements, so one command is enough.
        CHECK(cmds[0].fields == join({vec(native::CPU_IN_ADDR, 0, 16), {fp16::from_float(0.0f)},
                                      vec(native::CPU_COMMON_ADDR, div.addr_para_.cpu_offs, 16)}));
        // The size grows on the way from settled shape to written command: 16 * 2 = 32 bytes
        // before, and 64 more elements of 2 bytes after, 32 + 128 = 160. The command's own length
        // stays 16.
        CHECK(div.size_ == 160);
    }
}

// A chain whose last step aliases the operator that computes the chain's result, and the
// area that operator's command writes to (the output vector's first word, of the fields).
struct AliasedResult {
    Operator& computes;
    Operator& step;
    // The words in front of the output vector: 3 + 1 = 4 for the division's input and multiplier,
    // 3 + 3 + 3 = 9 for the BiasAdd's input, filter and block. A 0 means the fields end with the
    // output vector and one more word, so the index is counted from the back.
    size_t area_word;
};

TEST_CASE("a model output behind an alias step: the operator it aliases writes into the output area") {
    struct Case {
        const char* what;
        std::function<AliasedResult(Compile&)> chain;
        size_t commands = 1;  // the commands of the operator it aliases, the first writing its output
    };
    const std::vector<Case> cases = {
        {"[4, 4] / [1], Div_2 behind the multiplier",
         [](Compile& c) {
             c.makes<OpsDiv_1>("OpsDiv_1");
             c.makes<OpsDiv_2>("OpsDiv_2");
             OpsDiv& div = division(c, {4, 4}).div;
             div.zt_expand_ops();
             // After the expansion the computing operator's first output is the step behind it,
             // the reader having been moved on to that step. Taken before the expansion, this
             // would be the reader.
             return AliasedResult{div, *div.outputs().at(0), 4};  // input vector, multiplier, output
         }},
        {"an NCHW BiasAdd, Arith_2 behind its convolution form",
         [](Compile& c) {
             OpsBiasAdd& add = nchw_bias_add(c).add;
             add.zt_expand_ops();
             return AliasedResult{add, *add.outputs().at(0), 9};  // input, filter, block, output
         }},
    };
    for (const Case& k : cases)
        for (const bool through_identity : {false, true}) {
            CAPTURE(k.what);
            CAPTURE(through_identity);
            // Each pass builds its chain afresh, because marking an output changes roles and
            // places in the graph and would carry over into the next pass.
            Compile c;
            const AliasedResult chain = k.chain(c);
            REQUIRE(chain.step.gen_shape());
            REQUIRE(chain.step.ref_op() == &chain.computes);
            // the output's mark: handed to the chain's last step, or an Identity reading it
            // (TensorFlow 2 freezes every output as one)
            Operator* output = &chain.step;
            if (through_identity) {
                output = &family_op<OpsIdentity>(c.g, "out", "Identity", 1);
                // The Identity is linked as one more reader of the step and appended to the order,
                // so the mark sits two aliases away from the operator that computes. The chain's
                // own reader stays linked.
                ir::CompileGraph::link(chain.step, *output);
                output->place_in_order(nullptr, Position::After);
                REQUIRE(output->gen_shape());
            }
            output->io_type_ = "out";
            // The whole order is confirmed, not just the marked operator: the one that computes
            // stands earlier and carries no mark of its own, yet its place depends on the mark
            // further down. The role and area checked next show that the mark reached it through
            // the aliases.
            for (ir::Operator* op : c.services.graph.running_order().operators()) firstgen_operator(*op).confirm_cpu_addr_type();
            CHECK(chain.computes.io_type_ == ir::IoRole::Out);
            CHECK(chain.computes.addr_para_.cpu_type == native::CPU_OUT_ADDR);

            chain.computes.write_op_cmd(false);
            const Commands cmds = c.image.commands();
            REQUIRE(cmds.size() == k.commands);
            const std::vector<uint32_t>& f = cmds[0].fields;
            const size_t area = chain.area_word ? chain.area_word : f.size() - 4;
            REQUIRE(area < f.size());
            CHECK(f[area] == native::CPU_OUT_ADDR);
            CHECK(f[area + 1] == static_cast<uint32_t>(chain.computes.addr_para_.cpu_offs));
            // the step and the Identity name the result where it lies
            chain.step.write_op_cmd(false);
            // The step and the Identity are settled after the computing operator has been written,
            // since they take over its place, area and offset alike. For the Identity working out
            // its addresses is enough. Without an Identity, `output` is the step itself and the
            // loop below checks it twice.
            if (through_identity) output->calc_common_addr(false);
            for (Operator* shows : {&chain.step, output}) {
                CAPTURE(shows->name_);
                CHECK(shows->addr_para_.cpu_type == native::CPU_OUT_ADDR);
                CHECK(shows->addr_para_.cpu_offs == chain.computes.addr_para_.cpu_offs);
            }
        }
}

TEST_CASE("a model output behind an alias of an input or a known value leaves them where they lie") {
    Compile c;
    Operator& x = model_input(c.g, "x", {2, 3});
    Operator& k = constant(c.g, "k", {2, 3}, 1.0);
    for (Operator* data : {&x, &k}) {
        CAPTURE(data->name_);
        // A copy of the role as it was before the view is confirmed, to compare with afterwards.
        // No operator computes an input or a constant, so there is no command that could be
        // pointed at the output area; passing the view's "out" back to them would misplace data
        // that already lies elsewhere.
        const ir::IoType role = data->io_type_;
        auto& view = family_op<OpsReshape>(c.g, data->name_ + "_view", "Reshape", 2);
        ir::CompileGraph::link(*data, view);
        // The second input of the Reshape is its target shape. [3, 2] keeps the six elements of
        // [2, 3], so the view can alias its data without moving anything.
        ir::CompileGraph::link(integers_of(c.g, "s", {3, 2}), view);
        REQUIRE(view.gen_shape());
        REQUIRE(view.ref_op() == data);
        view.io_type_ = "out";
        view.confirm_cpu_addr_type();
        CHECK(data->io_type_.text() == role.text());
    }
    CHECK(x.addr_para_.cpu_type == native::CPU_IN_ADDR);
}

TEST_CASE("Pow on the NPU: one fitted command a run of one exponent; a broadcast base first copied by its step") {
    SUBCASE("exponents [2, 2, 3, 3, 3] at FLOAT_SIZE 4: runs at +0 and +8") {
        Compile c(4);
        Operator& x = in_common(model_input(c.g, "x", {5}), 1024);
        // Role and place are changed together: x now counts as an intermediate result at byte 1024
        // of the common area, and the commands are expected to read it there instead of in the
        // input area.
        x.io_type_ = "mid";
        Operator& e = in_common(constant(c.g, "e", {5}, 1.0, {2, 2, 3, 3, 3}), 512);
        auto& pow = family_op<OpsPow>(c.g, "pow", "Pow", 2);
        pow.device_ = "npu";
        c.wire(pow, {&x, &e});
        CHECK_FALSE(pow.need_expand_);
        const Commands cmds = c.written(pow);
        REQUIRE(cmds.size() == 2);
        const int64_t out = pow.addr_para_.cpu_offs;
        struct Run {
            int64_t skip, length;
            float index;
        };
        // Equal neighbours in [2, 2, 3, 3, 3] form two runs. The second starts after two elements
        // of 4 bytes, hence the skip of 8, and the same skip applies to input and output: 1024 + 8
        // and out + 8, over three elements.
        const Run runs[] = {{0, 2, 2.0f}, {8, 3, 3.0f}};
        for (size_t i = 0; i < 2; ++i) {
            CAPTURE(i);
            const std::vector<uint32_t>& f = cmds[i].fields;
            CHECK(cmds[i].kind == KIND_MACLAURIN);
            CHECK(std::vector<uint32_t>(f.begin(), f.begin() + 3) ==
                  vec(native::CPU_COMMON_ADDR, 1024 + runs[i].skip, runs[i].length));
            CHECK(f[3] == static_cast<uint32_t>(known_type_id("Pow")));
            CHECK(float_word(f[4]) == runs[i].index);
            // The output vector is found from the end, three words before the closing limit word,
            // so the check does not depend on how many words the fit takes in between.
            CHECK(std::vector<uint32_t>(f.end() - 4, f.end() - 1) ==
                  vec(native::CPU_COMMON_ADDR, out + runs[i].skip, runs[i].length));
            CHECK(f.back() == 1);  // the limits apply
        }
    }
    SUBCASE("exponent 0.5: refused on the NPU, whose fitted fractional power is 0 near 0") {
        Compile c;
        Operator& x = in_common(model_input(c.g, "x", {4}), 1024);
        x.io_type_ = "mid";
        Operator& e = in_common(constant(c.g, "e", {}, 1.0, {0.5}), 512);
        auto& pow = family_op<OpsPow>(c.g, "pow", "Pow", 2);
        pow.device_ = "npu";
        // Linked and placed by hand, because `wire` requires the shape step to succeed and here it
        // is the call that must throw. The refusal comes that early so that no place or command is
        // ever worked out for such a power.
        for (Operator* in : {&x, &e}) {
            ir::CompileGraph::link(*in, pow);
            in->place_in_order(nullptr, Position::After);
        }
        pow.place_in_order(nullptr, Position::After);
        CHECK_THROWS_WITH(pow.gen_shape(), doctest::Contains("[ERROR] pow Pow: the exponent 0.5 is fractional"));
    }
    SUBCASE("a base [3] under exponents [2, 3]: the step before reads both") {
        Compile c;
        OpsPow& pow = broadcast_power(c);
        REQUIRE(pow.need_expand_);
        pow.zt_expand_ops();
        Operator& step = *pow.inputs()[0];
        CHECK(step.type_ == "Pow_1");
        CHECK(names(step.inputs()) == std::vector<std::string>{"x", "e"});
        // The step takes the base's place and the exponents stay the second input: the power still
        // needs their values to form its runs. The step reads them as well, since the result's
        // shape [2, 3] comes from both operands together.
        CHECK(names(pow.inputs()) == std::vector<std::string>{"pow_OpsPow_1", "e"});
        REQUIRE(step.gen_shape());
        CHECK(*step.shape_ == Dims{2, 3});
    }
}

TEST_CASE("the NPU's Log, and its Sqrt under NPU32 or NPU16, are refused naming the node, the unit, the span and the way round") {
    struct Case {
        const char* type;
        bool nre;
        const char* unit;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"Log", true, "NPU32",
         "[ERROR] f Log on the NPU is a series fit over [4.5399929762484854e-05, 403.4287934927351] (with its fits "
         "below and above it, the positive fp16 values), which gives no -inf at 0, no NaN below 0 and no +inf at "
         "+inf; with ACT_FUNC_USE_NPU: false the MCU computes it"},
        {"Sqrt", true, "NPU32",
         "[ERROR] f Sqrt on the NPU (NPU_UNIT: NPU32) is a series fit over [0.0001, 100.0], held at its ends "
         "outside it, which gives no NaN below 0 and misses the square root above 100.0; with "
         "ACT_FUNC_USE_NPU: false (or NPU_UNIT: NPU64) the MCU computes it"},
        {"Sqrt", false, "NPU16",
         "[ERROR] f Sqrt on the NPU (NPU_UNIT: NPU16) is a series fit over [1e-05, 1000.0], held at its ends "
         "outside it, which gives no NaN below 0 and misses the square root above 1000.0; with "
         "ACT_FUNC_USE_NPU: false (or NPU_UNIT: NPU64) the MCU computes it"},
    };
    for (const Case& k : cases) {
        CAPTURE(k.type);
        CAPTURE(k.nre);
        Compile c;
        Operator& x = model_input(c.g, "x", {2, 8});
        auto& fit = family_op<OpsMaclaurinSeries>(c.g, "f", k.type, 1);
        fit.device_ = "npu";
        // Table and unit are set by hand and have to agree: NPU32 goes with the NRE table, NPU16
        // with the other. The pair decides the span the refusal names, as in [0.0001, 100.0]
        // against [1e-05, 1000.0] for Sqrt.
        fit.nre_table_ = k.nre;
        fit.npu_unit_ = k.unit;
        c.wire(fit, {&x});
        REQUIRE(fit.gen_shape());
        // Unlike a fractional power, these operators settle their shape without complaint; the
        // refusal comes when their addresses are worked out. The text is compared in full because
        // its numbers and its advice are what a user acts on.
        CHECK_FAILS_WITH(fit.calc_common_addr(false), ErrorKind::Assertion, k.refusal);
    }
}

TEST_CASE("fitted activations send their table's fit with the first command of a set, zero arrays after") {
    struct Case {
        const char* type;
        bool nre;
        // Four bounds make three intervals, and the 36 coefficients are twelve for each. Indices
        // 0, 12 and 24 are the constant terms and 1, 13 and 25 the slopes: Abs has slope -1 below
        // zero and 1 above, and Relu6 has the constant 6.0 from index 24.
        std::vector<float> span;
        std::vector<std::pair<size_t, float>> coefficients;  // some of the 36
        uint32_t use_limit;  // 1: the input held inside the span, which leaves inputs out
    };
    const std::vector<Case> cases = {
        // held: a zero coefficient of an outer interval times an infinite input was NaN
        {"Relu", false, {-65500.0f, 0.0f, 0.0f, HUGE_VALF}, {{13, 1.0f}, {25, 1.0f}, {12, 0.0f}}, 1},
        {"Relu6", false, {-65500.0f, 0.0f, 6.0f, 65500.0f}, {{24, 6.0f}}, 1},
        {"Abs", false, {-65500.0f, 0.0f, 0.0f, 65500.0f}, {{1, -1.0f}, {13, 1.0f}, {25, 1.0f}}, 0},
        {"Sigmoid", true, {-32.0f, -8.0f, 0.266111f, 7.0f}, {{0, 0.0f}, {11, 0.0f}}, 1},
        {"Sigmoid", false, {-32.0f, -8.0f, 0.266111f, 32.0f}, {{0, 0.0f}, {11, 0.0f}}, 1},
        {"Tanh", false, {-6.52f, -2.5f, 2.5f, 6.52f}, {}, 1},  // the NRE fit
        {"Tanh", true, {-6.52f, -2.5f, 2.5f, 6.52f}, {}, 1},
        {"Selu", true, {-10.0f, -5.0f, 0.0f, 65500.0f}, {}, 1},  // open below
    };
    for (const Case& k : cases) {
        CAPTURE(k.type);
        CAPTURE(k.nre);
        Compile c;
        Operator& x1 = model_input(c.g, "x1", {2, 8});
        Operator& x2 = model_input(c.g, "x2", {2, 8});
        auto& first = family_op<OpsMaclaurinSeries>(c.g, "a1", k.type, 1);
        auto& second = family_op<OpsMaclaurinSeries>(c.g, "a2", k.type, 1);
        first.device_ = second.device_ = "npu";
        first.nre_table_ = second.nre_table_ = k.nre;
        c.wire(first, {&x1});
        c.wire(second, {&x2});
        for (Operator* op : {static_cast<Operator*>(&first), static_cast<Operator*>(&second)}) {
            op->io_type_ = "mid";
            op->confirm_cpu_addr_type();
            op->write_op_cmd(false);
        }
        // each writes the same commands (the sigmoid's tail is fitted by commands of its own)
        const Commands cmds = c.image.commands();
        // Both operators have the same type, table and shape, so they write equally many commands
        // and the second one's begin at the middle. The position is computed because the number of
        // commands differs between types.
        REQUIRE(cmds.size() % 2 == 0);
        const Image::Command& second_first = cmds[cmds.size() / 2];
        const std::vector<uint32_t>& f = cmds[0].fields;
        CHECK(cmds[0].kind == KIND_MACLAURIN);
        CHECK(f[5] == static_cast<uint32_t>(fitting_for(k.nre ? nre_fitting_params() : mpw_fitting_params(), k.type).para_len));
        // The words run in order: input 0 to 2, type 3, index 4, rank 5, bounds 6 to 9,
        // coefficients 10 to 45, output 46 to 48, limit 49. Bounds are stored as fp16 and
        // coefficients as 32-bit floats, so the two are compared in different ways.
        for (size_t i = 0; i < 4; ++i) CHECK(f[6 + i] == fp16::from_float(k.span[i]));
        for (const auto& [at, value] : k.coefficients) CHECK(float_word(f[10 + at]) == value);
        REQUIRE(f.size() == 50);  // the input, the fit (type, index, rank, span, 36), the output, use_limit
        CHECK(f[49] == k.use_limit);
        // the second sent zero arrays: the library computes it with the set it holds
        CHECK(std::vector<uint32_t>(second_first.fields.begin() + 3, second_first.fields.begin() + 46) ==
              std::vector<uint32_t>(f.begin() + 3, f.begin() + 46));
    }
}

TEST_CASE("Neg of nine elements or more: one multiplier at -1.0 on the NPU, the output 64 elements longer") {
    Compile c(4);
    Operator& x = in_common(model_input(c.g, "x", {3, 3}), 1024);
    x.io_type_ = "mid";
    auto& neg = family_op<OpsNeg>(c.g, "neg", "Neg", 1);
    c.wire(neg, {&x});
    // Nine elements of 4 bytes before writing. The 64 extra elements also count 4 bytes each, so
    // the size at the end is 36 + 256 = 292.
    CHECK(neg.size_ == 36);
    const Commands cmds = c.written(neg);
    REQUIRE(cmds.size() == 1);
    CHECK(neg.device_ == "npu");
    CHECK(cmds[0].kind == KIND_ONEMULTIPLIER);
    // The multiplier is an fp16 word even though the elements are 4 bytes wide here. The lengths
    // count elements and so stay 9 at either width.
    CHECK(cmds[0].fields == join({vec(native::CPU_COMMON_ADDR, 1024, 9), {fp16::from_float(-1.0f)},
                                  vec(native::CPU_COMMON_ADDR, neg.addr_para_.cpu_offs, 9)}));
    CHECK(neg.size_ == 292);
}

namespace {

// x -> an NCHW 3x3 convolution [1, 16, 8, 8] -> Add of a constant `constant` -> a reader
// (and, with `second_reader`, the convolution read once more), in the order, the shapes set.
struct ConvThenAdd {
    OpsConv2D& conv;
    OpsAdd& add;
    Operator& reader;
};
ConvThenAdd conv_then_add(Compile& c, const Dims& constant_shape, bool second_reader) {
    Operator& x = model_input(c.g, "x", {1, 4, 8, 8});
    // The kernel is 3 by 3, from the 4 channels of x to 16. With SAME padding and strides of 1 the
    // 8 by 8 plane is kept, which gives the [1, 16, 8, 8] checked below.
    Operator& w = constant(c.g, "w", {3, 3, 4, 16}, 1.0 / 64);
    auto& conv = family_op<OpsConv2D>(c.g, "conv", "Conv2D", 2);
    conv.padding_ = "SAME";
    conv.strides_ = Dims{1, 1, 1, 1};
    conv.data_format_ = "NCHW";
    Operator& b = constant(c.g, "b", constant_shape, 0.5);
    auto& add = family_op<OpsAdd>(c.g, "add", "Add", 2);
    ir::CompileGraph::link(x, conv);
    ir::CompileGraph::link(w, conv);
    ir::CompileGraph::link(conv, add);
    ir::CompileGraph::link(b, add);
    Operator& reader = c.g.make<Operator>("r");
    ir::CompileGraph::link(add, reader);
    // The extra reader is linked but not placed in the running order. The refusal to merge
    // therefore rests on who reads the convolution's result, not on what the order holds.
    if (second_reader) ir::CompileGraph::link(conv, c.g.make<Operator>("other"));
    for (Operator* op : {&x, &w, static_cast<Operator*>(&conv), &b, static_cast<Operator*>(&add), &reader})
        op->place_in_order(nullptr, Position::After);
    REQUIRE(conv.gen_shape());
    CHECK(*conv.shape_ == Dims{1, 16, 8, 8});
    // Set by hand instead of through the Add's own shape step, so that a constant such as [8, 1,
    // 1], which does not broadcast against 16 channels, still gets as far as the question whether
    // the two may merge.
    add.shape_ = Dims{1, 16, 8, 8};
    return {conv, add, reader};
}

}  // namespace

TEST_CASE("Add merges into an NCHW convolution it alone reads, with a constant per channel") {
    struct Case {
        const char* what;
        Dims constant;
        bool second_reader;
        bool merges;
    };
    const std::vector<Case> cases = {
        {"a [16, 1, 1] constant", {16, 1, 1}, false, true},
        {"a [16, 1, 1, 1] constant, which broadcasts along the batch", {16, 1, 1, 1}, false, false},
        {"a constant of other channels", {8, 1, 1}, false, false},
        {"a convolution read twice", {16, 1, 1}, true, false},
    };
    for (const Case& k : cases) {
        CAPTURE(k.what);
        Compile c;
        c.makes<OpsConv2DAdd>("OpsConv2DAdd");
        auto [conv, add, reader] = conv_then_add(c, k.constant, k.second_reader);
        // x and b are taken before the merge, which relinks them; the references stay good because
        // the graph owns the operators.
        Operator& x = *conv.inputs()[0];
        Operator& b = *add.inputs()[1];
        // Asked before `merge` in every case: a yes also makes the Add keep hold of the
        // convolution it found.
        CHECK(add.can_be_merged() == k.merges);
        if (!k.merges) continue;

        auto [merged, pair] = add.merge();
        REQUIRE(merged != nullptr);
        CHECK(names(pair) == std::vector<std::string>{"conv", "add"});
        CHECK(merged->type_ == "Conv2DAdd");
        CHECK(names(merged->inputs()) == std::vector<std::string>{"x", "w", "b"});
        CHECK(names(merged->outputs()) == std::vector<std::string>{"r"});
        CHECK(names(reader.inputs()) == std::vector<std::string>{"add_OpsConv2DAdd"});
        CHECK(names(x.outputs()) == std::vector<std::string>{"add_OpsConv2DAdd"});
        CHECK(names(b.outputs()) == std::vector<std::string>{"add_OpsConv2DAdd"});
        // The merged operator is placed right behind the Add, and the old pair is still in the
        // order at this point. `merge` answers the pair so that its caller can take the two out,
        // though the data links already pass them by.
        CHECK(index_in_order(*merged) == index_in_order(add) + 1);
        // The cast to a reference throws if another class was made, so the checks below run on the
        // right type. They show that what the convolution had settled, its pads, shape and
        // execution details, is carried over rather than worked out again.
        auto& fused = dynamic_cast<OpsConv2DAdd&>(*merged);
        CHECK(fused.conv_type_ == std::optional<std::string>("Conv2D"));
        CHECK(fused.pads_ == conv.pads_);
        CHECK(*fused.shape_ == Dims{1, 16, 8, 8});
        CHECK(fused.exe_info_ == conv.exe_info_);
    }
}

TEST_CASE("an Add that may merge and is never merged lets its graph free the convolution it holds") {
    // the driver merges after every yes; a caller in C++ alone may not, and the graph then
    // frees the convolution (made first) while the Add still holds it
    Compile c;
    OpsAdd& add = conv_then_add(c, {16, 1, 1}, false).add;
    REQUIRE(add.can_be_merged());
    // The question alone leaves this hold behind, without a merge to let go of it. The rest of the
    // test is the end of the scope, where the graph is destroyed with the hold still in place.
    CHECK(add.conv2d_op_.get() == add.inputs()[0]);
}

TEST_CASE("an expansion answers the operators it made, in the order it placed them") {
    struct Case {
        std::string what;
        std::function<Operator&(Compile&)> build;  // the operator that expands, in its graph
        std::vector<std::string> made;             // the types it answers
    };
    const std::vector<Case> cases = {
        {"[3, 3] / [1]: the divisor's step, the step behind",
         [](Compile& c) -> Operator& {
             c.makes<OpsDiv_1>("OpsDiv_1");
             c.makes<OpsDiv_2>("OpsDiv_2");
             return division(c, {3, 3}).div;
         },
         {"Div_1", "Div_2"}},
        {"an NCHW BiasAdd's convolution form: its two MCU operators",
         [](Compile& c) -> Operator& { return nchw_bias_add(c).add; }, {"Add_Conv", "Arith_2"}},
        {"Pow of a base [3] under exponents [2, 3]: its broadcast step",
         [](Compile& c) -> Operator& { return broadcast_power(c); }, {"Pow_1"}},
        {"a Log fitted on the NPU under MPW: OpsLogUpdate",
         [](Compile& c) -> Operator& {
             c.makes<OpsLogUpdate>("OpsLogUpdate");
             Operator& x = model_input(c.g, "x", {4, 16});
             // The operator is made for the NPU from the start, and the table and the need to
             // expand are then set by hand before `wire`. The registered OpsLogUpdate is what the
             // expansion asks for, and its type reads "Log_1".
             auto& log = family_on<OpsLog>(c.g, "log", "Log", 1, "npu");
             log.nre_table_ = false;
             log.need_expand_ = true;  // as its construction on the NPU under MPW sets it
             c.wire(log, {&x});
             return log;
         },
         {"Log_1"}},
    };
    for (const Case& k : cases) {
        CAPTURE(k.what);
        Compile c;
        Operator& op = k.build(c);
        REQUIRE(op.need_expand_);
        // A copy taken before the expansion, since the order itself is about to change. Whatever
        // stands in the order afterwards and not in this copy was added by the expansion.
        const std::vector<ir::Operator*> before = c.services.graph.running_order().operators();
        const std::vector<Operator*> made = op.expand_made();
        CHECK_FALSE(op.need_expand_);
        std::vector<std::string> types;
        for (Operator* m : made) types.push_back(m->type_);
        CHECK(types == k.made);
        // exactly the operators new in the order, each once, as the order holds them
        std::vector<ir::Operator*> added;
        for (ir::Operator* o : c.services.graph.running_order().operators())
            if (std::find(before.begin(), before.end(), o) == before.end()) added.push_back(o);
        // Comparing pointers in sequence catches a step left out, answered twice or answered in
        // another order, which the list of types alone could miss. The answer is turned into base
        // pointers so that the two vectors have one type.
        CHECK(added == std::vector<ir::Operator*>(made.begin(), made.end()));
    }
    SUBCASE("an operator that expands into nothing answers none") {
        Compile c;
        Operator& x = model_input(c.g, "x", {2, 3});
        auto& relu = family_on<OpsRelu>(c.g, "relu", "Relu", 1, "npu");
        c.wire(relu, {&x});
        CHECK(relu.expand_made().empty());
    }
}

TEST_CASE("Select by a condition of its operands' shape: each operand's power of its 0/1 condition, multiplied") {
    Compile c;  // ACT_FUNC_USE_NPU true: the catalogue's Pow would be the NPU's fit
    c.makes<OpsLogicalNot>("OpsLogicalNot");
    c.makes<OpsPow>("OpsPow");
    Operator& x = model_input(c.g, "x", {2, 3});
    // The condition lies in the input area at byte 64, clear of x, which takes bytes 0 to 11. The
    // two offsets turn up again in the record words of the first power.
    Operator& cond = model_input(c.g, "c", {2, 3}, 64);
    Operator& y = in_common(constant(c.g, "y", {2, 3}, 0.5), 512);
    auto& select = family_op<OpsSelect>(c.g, "s", "Select", 3);
    // The test starts the Select on the MCU, and settling its shape moves it to the NPU: a
    // condition of the operands' shape turns the choice into arithmetic. Where c is 1, x^1 * y^0
    // gives x; where c is 0, x^0 * y^1 gives y.
    select.device_ = "cpu";
    Operator& reader = c.wire(select, {&cond, &x, &y});
    CHECK(select.device_ == "npu");
    REQUIRE(select.need_expand_);
    const std::vector<Operator*> made = select.expand_made();
    CHECK_FALSE(select.need_expand_);
    CHECK(names(c.services.graph.running_order().links()) ==
          std::vector<std::string>{"c", "x", "y", "s_OpsLogicalNot", "s_OpsPow", "s_OpsPow", "s", "s_reader"});
    REQUIRE(made.size() == 3);
    // The steps are told apart by their place in the answer, as the two powers share the name
    // "s_OpsPow". The complement comes first because the second power reads it.
    Operator &complement = *made[0], &kept = *made[1], &dropped = *made[2];
    // x ^ c and y ^ (1 - c), computed by the MCU whatever ACT_FUNC_USE_NPU says
    CHECK(complement.type_ == "LogicalNot");
    CHECK(complement.inputs() == std::vector<Operator*>{&cond});
    CHECK(kept.inputs() == std::vector<Operator*>{&x, &cond});
    CHECK(dropped.inputs() == std::vector<Operator*>{&y, &complement});
    for (Operator* power : {&kept, &dropped}) {
        CHECK(power->type_ == "Pow");
        CHECK(power->device_ == "cpu");
        CHECK(power->outputs() == std::vector<Operator*>{&select});
        CHECK(*power->shape_ == Dims{2, 3});
    }
    // the Select reads the two powers alone; its inputs read it no more
    CHECK(select.inputs() == std::vector<Operator*>{&kept, &dropped});
    // The condition is read twice, by the complement and by the first power. The Select is gone
    // from its readers, and likewise from those of x and y, so the operands reach it through the
    // powers alone.
    CHECK(cond.outputs() == std::vector<Operator*>{&complement, &kept});
    CHECK(x.outputs() == std::vector<Operator*>{&kept});
    CHECK(y.outputs() == std::vector<Operator*>{&dropped});
    CHECK(complement.outputs() == std::vector<Operator*>{&dropped});
    CHECK(reader.inputs() == std::vector<Operator*>{&select});
    REQUIRE(select.gen_shape());
    CHECK(*select.shape_ == Dims{2, 3});

    // Written in the order they were made and before the Select: each step must have its place in
    // the common area before a later command can name it.
    for (Operator* step : made) {
        step->io_type_ = "mid";
        step->confirm_cpu_addr_type();
        step->write_op_cmd(false);
    }
    const Commands cmds = c.written(select);
    // The image holds everything written so far: three MCU steps and the Select's single
    // multiplication. In the record words {0, 0, 64} the first 0 says that neither operand is
    // broadcast.
    REQUIRE(cmds.size() == 4);
    for (size_t i = 0; i < 3; ++i) CHECK(cmds[i].kind == KIND_MCU);
    CHECK(kept.priv_attr_ == std::vector<int64_t>{0, 0, 64});  // read where x and c lie
    CHECK(cmds[3].kind == KIND_MUL);
    CHECK(cmds[3].fields == join({vec(native::CPU_COMMON_ADDR, kept.addr_para_.cpu_offs, 6),
                                  vec(native::CPU_COMMON_ADDR, dropped.addr_para_.cpu_offs, 6),
                                  vec(native::CPU_COMMON_ADDR, select.addr_para_.cpu_offs, 6)}));
}

TEST_CASE("Select by a condition of one element copies one operand whole on the MCU; another shape is refused") {
    // The test body runs again for each subcase, so each one starts with a graph and services of
    // its own, with x and y made anew.
    Compile c;
    Operator& x = model_input(c.g, "x", {2, 3});
    Operator& y = in_common(constant(c.g, "y", {2, 3}, 0.5), 512);
    SUBCASE("one element") {
        Operator& cond = in_common(constant(c.g, "c", {1}, 1.0), 256);
        auto& select = family_on<OpsSelect>(c.g, "s", "Select", 3, "cpu");
        c.wire(select, {&cond, &x, &y});
        CHECK_FALSE(select.need_expand_);
        CHECK(select.device_ == "cpu");
        const Commands cmds = c.written(select);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_MCU);
    }
    SUBCASE("a scalar, as one element") {
        // A scalar has an empty shape but still one element, so it takes the same path as [1]. The
        // result's shape comes from the operands, [2, 3], not from the condition.
        Operator& cond = in_common(constant(c.g, "c", {}, 1.0, {1.0}), 256);
        auto& select = family_on<OpsSelect>(c.g, "s", "Select", 3, "cpu");
        c.wire(select, {&cond, &x, &y});
        CHECK_FALSE(select.need_expand_);
        CHECK(*select.shape_ == Dims{2, 3});
        const Commands cmds = c.written(select);
        REQUIRE(cmds.size() == 1);
        CHECK(cmds[0].kind == KIND_MCU);
    }
    SUBCASE("a row of the operands' width, or a vector choosing rows") {
        // [3] could broadcast along the rows and [2] could pick whole rows, yet both are refused:
        // neither has one element, and neither equals the operands' [2, 3]. The message names the
        // condition and its shape, so the expected text is built for each.
        for (const Dims& shape : {Dims{3}, Dims{2}}) {
            Operator& cond = in_common(constant(c.g, "c", shape, 1.0), 256);
            auto& select = family_on<OpsSelect>(c.g, "s", "Select", 3, "cpu");
            // The links are made by hand since `wire` would require the shape to settle. Nothing
            // is placed in the running order, because the refusal comes before the order matters.
            for (Operator* in : {&cond, &x, &y}) ir::CompileGraph::link(*in, select);
            CHECK_THROWS_WITH(select.gen_shape(),
                              ("[ERROR] s Select: its condition 'c' of shape " + dims_text(shape) +
                               " is neither of one element nor of its operands' shape [2, 3]: the d100 copies one "
                               "operand whole by a condition of one element (on the MCU) or selects element by "
                               "element by a condition of the operands' shape, and selects no rows").c_str());
        }
    }
}
