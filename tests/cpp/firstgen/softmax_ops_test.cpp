// The softmax family's hooks on hand-built operators, without an interpreter, writing
// through the stand-in library at F 4: the Softmax's fit of e^x and its chain's expansion
// over [2, 3, 10] (the
// steps' order, shapes, aliases and readers), each step's commands as the image holds them
// (the row sums and divisions, the first MCU step linked to itself, the second naming the
// divisions' output), and the fused softmax-and-log pair (the maximum step's loop, its exit
// offset patched 16 bytes into its attributes, the NPU step's shifts, fit, mean and words).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "firstgen/ops/catalogue_classes.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_softmax.hpp"
#include "ir/compile_graph.hpp"
#include "native_fixture.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;
using namespace npu::native_image;

namespace {

using Dims = std::vector<int64_t>;
constexpr int64_t F = 4;  // the element size of these compiles

template <class T>
T& family_op(ir::CompileGraph& g, const std::string& name, const char* type, int64_t inputs) {
    auto owned = std::make_unique<T>(name);
    T& op = *owned;
    g.adopt(std::move(owned));
    op.set_families(kinds_of<T>());
    op.type_ = type;
    op.type_id_ = known_type_id(type);
    op.input_num_ = inputs;
    op.exe_info_ = "exe";
    return op;
}

// A tensor of `shape` that an earlier operator wrote at `offset` of the area `area`.
Operator& written_tensor(ir::CompileGraph& g, const char* name, const char* type, const Dims& shape, int64_t area,
                         int64_t offset) {
    Operator& t = g.make<Operator>(name);
    t.type_ = type;
    t.shape_ = shape;
    t.size_ = count_at_least_one(shape) * F;
    t.exe_info_ = "exe";
    t.addr_para_.set_cpu_type(area);
    t.addr_para_.cpu_offs = offset;
    return t;
}

// The chain's steps as the catalogue makes them, named after the operator they follow.
ir::OpRef chain_step(ir::CompileGraph& g, const std::string& cls, Operator& like) {
    if (cls == "OpsSoftmaxSum") return ir::OpRef(&family_op<OpsSoftmaxSum>(g, like.name_, "Softmax_1", 1));
    if (cls == "OpsSoftmaxMcu") return ir::OpRef(&family_op<OpsSoftmaxMcu>(g, like.name_, "Softmax_2", 1));
    if (cls == "OpsSoftmaxDiv") return ir::OpRef(&family_op<OpsSoftmaxDiv>(g, like.name_, "Softmax_3", 1));
    if (cls == "OpsSoftmaxMcu2") return ir::OpRef(&family_op<OpsSoftmaxMcu2>(g, like.name_, "Softmax_4", 1));
    fail("[BUG] the chain makes no " + cls);
}

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

Kind kind_of(uint32_t header) { return static_cast<Kind>((header >> KIND_SHIFT) & 0x3F); }

// A command of the image: its kind, append flag, next-command word and fields.
struct Command {
    Kind kind;
    bool append;
    uint32_t next;
    std::vector<uint32_t> fields;
};

Command command_at(const std::vector<uint32_t>& words, int64_t at) {
    const size_t first = static_cast<size_t>(at / 4);
    const uint32_t header = words.at(first);
    const size_t count = header & WORD_COUNT_MASK;
    return {kind_of(header), (header & APPEND_BIT) != 0, words.at(first + 1),
            std::vector<uint32_t>(words.begin() + static_cast<std::ptrdiff_t>(first + 2),
                                  words.begin() + static_cast<std::ptrdiff_t>(first + count))};
}

int64_t bytes_of(const std::vector<uint32_t>& words, int64_t at) {
    return 4 * static_cast<int64_t>(words.at(static_cast<size_t>(at / 4)) & WORD_COUNT_MASK);
}

uint32_t u(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

TEST_CASE("a softmax chain over [2, 3, 10] expands step by step and writes its rows' commands") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.given.float_size = F;
    compile.book.at = AreaEnds{0, 0, 2000, 64};
    compile.make = [&g](const std::string& cls, Operator& like) { return chain_step(g, cls, like); };
    OpsSoftmaxAndLogBefore* maxima = nullptr;
    compile.make_step = [&g, &maxima](const std::string& cls, const std::string& name, int64_t axis) {
        REQUIRE(cls == "OpsSoftmaxAndLogBefore");
        maxima = &family_op<OpsSoftmaxAndLogBefore>(g, name, "SoftmaxAndLogBefore", 1);
        maxima->extra_attr_.set("softmax_axis", axis);
        return ir::OpRef(maxima);
    };
    OpServicesScope scope(&compile);
    Image image(standin());

    Operator& x = written_tensor(g, "x", "Placeholder", {2, 3, 10}, native::CPU_IN_ADDR, 0);
    auto& sm = family_op<OpsSoftmax>(g, "sm", "Softmax", 1);
    sm.device_ = "npu";
    init_softmax_fields(sm);
    CHECK(sm.need_expand_);
    CHECK(sm.own_extra_attr("axis") == ExtraValue{int64_t{-1}});
    Operator& reader = g.make<Operator>("r");
    ir::CompileGraph::link(x, sm);
    ir::CompileGraph::link(sm, reader);
    ir::CompileGraph::link(sm, reader);  // the reader takes the softmax twice
    for (Operator* op : {&x, static_cast<Operator*>(&sm), &reader}) op->place_in_order(nullptr, Position::After);
    REQUIRE(sm.gen_shape());
    CHECK(sm.size_ == 60 * F);

    // every step expands into the next as the driver calls them, until none asks; each
    // answers what it made in placing order: the Softmax its row maxima and the next step,
    // every later step the one after it
    std::vector<std::vector<Operator*>> answered{sm.expand_made()};
    std::vector<Operator*> chain{&sm};
    while (chain.back()->outputs().size() == 1 && chain.back()->outputs()[0] != &reader) {
        chain.push_back(chain.back()->outputs()[0]);
        if (chain.back()->need_expand_) answered.push_back(chain.back()->expand_made());
    }
    REQUIRE(chain.size() == 5);
    REQUIRE(answered.size() == 4);
    CHECK(answered[0] == std::vector<Operator*>{maxima, chain[1]});
    for (size_t i = 1; i < answered.size(); ++i) CHECK(answered[i] == std::vector<Operator*>{chain[i + 1]});
    // the row maxima right before the Softmax, its second input
    REQUIRE(maxima);
    CHECK(maxima->name_ == "sm(row max)");
    CHECK(*maxima->shape_ == Dims{2, 3});
    CHECK(maxima->inputs() == std::vector<Operator*>{&x});
    CHECK(maxima->outputs() == std::vector<Operator*>{&sm});
    CHECK(index_in_order(*maxima) + 1 == index_in_order(sm));
    auto& sum = dynamic_cast<OpsSoftmaxSum&>(*chain[1]);
    auto& mcu = dynamic_cast<OpsSoftmaxMcu&>(*chain[2]);
    auto& div = dynamic_cast<OpsSoftmaxDiv&>(*chain[3]);
    auto& mcu2 = dynamic_cast<OpsSoftmaxMcu2&>(*chain[4]);
    const std::vector<Dims> shapes{{2, 3, 10}, {6}, {6}, {2, 3, 10}, {2, 3, 10}};
    for (size_t i = 0; i < chain.size(); ++i) {
        CAPTURE(i);
        CHECK(chain[i]->name_ == "sm");
        CHECK_FALSE(chain[i]->need_expand_);
        CHECK(*chain[i]->shape_ == shapes[i]);
        CHECK(index_in_order(*chain[i]) == index_in_order(sm) + static_cast<int64_t>(i));
        if (i > 0) CHECK(chain[i]->inputs() == std::vector<Operator*>{chain[i - 1]});
    }
    CHECK(sm.inputs() == std::vector<Operator*>{&x, maxima});
    CHECK(sum.size_ == 6 * F);
    CHECK(div.size_ == 60 * F);
    // the last step aliases the divisions and takes over the reader, both of its inputs
    CHECK(mcu2.size_ == 0);
    CHECK(shown_size(mcu2) == 60 * F);
    CHECK(mcu2.ref_op() == &div);
    CHECK(div.aliases() == std::vector<Operator*>{&mcu2});
    CHECK(mcu2.outputs() == std::vector<Operator*>{&reader, &reader});
    CHECK(reader.inputs() == std::vector<Operator*>{&mcu2, &mcu2});
    CHECK(index_in_order(reader) == index_in_order(mcu2) + 1);

    for (Operator* step : {static_cast<Operator*>(&sm), static_cast<Operator*>(&sum), static_cast<Operator*>(&mcu),
                           static_cast<Operator*>(&div), static_cast<Operator*>(&mcu2)}) {
        step->confirm_cpu_addr_type();
        step->write_op_cmd(false);
    }
    mcu.set_next_exec_addr(&div, std::nullopt);
    div.set_next_exec_addr(&mcu2, std::nullopt);
    standin().flush();
    const std::vector<uint32_t> words = read_words(image.path("cmd"));

    // each row less its maximum (the scalar 0.0 the maximum step patches) into the
    // Softmax's own output, the first not appended
    const int64_t e = sm.addr_para_.cpu_offs;
    int64_t at = 64;
    CHECK(sm.addr_para_.npu_offs == at);
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const Command c = command_at(words, at);
        CHECK(c.kind == KIND_SUBSCALAR);
        CHECK(c.append == (i > 0));
        CHECK(c.fields == std::vector<uint32_t>{native::CPU_IN_ADDR, u(40 * i), 10, bits(0.0f),
                                                native::CPU_COMMON_ADDR, u(e + 40 * i), 10});
        at += bytes_of(words, at);
    }
    // the exponentials: the fit of the Softmax record over all 60 shifted elements, in
    // place, inputs held inside its span
    const Command fit = command_at(words, at);
    CHECK(fit.kind == KIND_MACLAURIN);
    REQUIRE(fit.fields.size() == 50);
    CHECK(std::vector<uint32_t>(fit.fields.begin(), fit.fields.begin() + 6) ==
          std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(e), 60, 24, bits(1.0f), 12});
    CHECK(std::vector<uint32_t>(fit.fields.begin() + 46, fit.fields.end()) ==
          std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(e), 60, 1});

    // six sums of 10 at e + 40i, each into element i of the row sums, all appended
    at += bytes_of(words, at);
    CHECK(sum.addr_para_.npu_offs == at);
    const int64_t sums_at = at;
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const Command c = command_at(words, at);
        CHECK(c.kind == KIND_SUMALL);
        CHECK(c.append);
        CHECK(c.fields == std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(e + 40 * i), 10, native::CPU_COMMON_ADDR,
                                                u(sum.addr_para_.cpu_offs + 4 * i), 1, bits(1.0f)});
        at += bytes_of(words, at);
    }
    CHECK(sum.addr_para_.npu_size == at - sums_at);
    CHECK(sum.addr_para_.cpu_size == 6 * F);

    // the first MCU step: one command of its type, linked to itself whatever follows it
    CHECK(mcu.addr_para_.npu_offs == at);
    const Command first_mcu = command_at(words, at);
    CHECK(first_mcu.kind == KIND_MCU);
    CHECK(first_mcu.fields == std::vector<uint32_t>{5005, 0});
    CHECK(first_mcu.next == u(at));
    CHECK(mcu.next_cmd_offset_ == at);
    CHECK(mcu.need_fw_);
    at += bytes_of(words, at);

    // six divisions by 1.0 of the exponentials' rows, the first not appended; the record
    // publishes one row's command size, row i's command at i times it
    REQUIRE(div.priv_attr_.size() == 1);
    const int64_t one_row = div.priv_attr_[0];
    CHECK(div.addr_para_.npu_offs == at);
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const Command c = command_at(words, div.addr_para_.npu_offs + i * one_row);
        CHECK(c.kind == KIND_DIVSCALAR);
        CHECK(c.append == (i > 0));
        CHECK(c.fields == std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(e + 40 * i), 10, bits(1.0f),
                                                native::CPU_COMMON_ADDR, u(div.addr_para_.cpu_offs + 40 * i), 10});
    }
    CHECK(div.addr_para_.npu_size == 6 * one_row);
    CHECK(div.tail_cmd_offset() == div.addr_para_.npu_offs + 5 * one_row);
    at += 6 * one_row;
    CHECK(command_at(words, div.tail_cmd_offset()).next == u(at));  // the last division goes on to the last step

    // the second MCU step names the divisions' output as its own, beside its own command
    const Command last = command_at(words, at);
    CHECK(last.kind == KIND_MCU);
    CHECK(last.fields == std::vector<uint32_t>{5007, 0});
    CHECK(mcu2.addr_para_.npu_offs == at);
    CHECK(mcu2.addr_para_.cpu_offs == div.addr_para_.cpu_offs);
    CHECK(mcu2.addr_para_.cpu_size == 60 * F);
    CHECK(mcu2.addr_para_.cpu_type == div.addr_para_.cpu_type);
    CHECK(compile.book.reports.back().cpu_common_size == 0);
}

TEST_CASE("under MPW a softmax of run-time data refuses before it places its row maxima") {
    // the shift by each row's maximum is the NRE variant's scalar subtraction
    ir::CompileGraph g;
    CompileServices compile;
    compile.given.float_size = F;
    compile.given.nre = false;
    bool made = false;
    compile.make = [&made](const std::string&, Operator&) -> ir::OpRef {
        made = true;
        return ir::OpRef();
    };
    compile.make_step = [&made](const std::string&, const std::string&, int64_t) -> ir::OpRef {
        made = true;
        return ir::OpRef();
    };
    OpServicesScope scope(&compile);
    Operator& x = written_tensor(g, "x", "Placeholder", {1, 4, 6}, native::CPU_IN_ADDR, 0);
    auto& sm = family_op<OpsSoftmax>(g, "head/sm", "Softmax", 1);
    sm.device_ = "npu";
    init_softmax_fields(sm);
    ir::CompileGraph::link(x, sm);
    REQUIRE(sm.gen_shape());
    CHECK_FAILS_WITH(sm.zt_expand_ops(), ErrorKind::Assertion,
                     "[ERROR] head/sm Softmax of run-time data with ACT_FUNC_USE_NPU true and NRE false: its NPU "
                     "form shifts each row by its maximum, which only the NRE native library can; compile it with "
                     "ACT_FUNC_USE_NPU false (on the MCU) or with NRE true");
    CHECK_FALSE(made);
    CHECK(sm.input_links().size() == 1);
    CHECK(sm.need_expand_);
}

TEST_CASE("a chain step with another input count is an internal fault") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.given.float_size = F;
    OpServicesScope scope(&compile);
    Operator& a = written_tensor(g, "a", "Softmax", {4, 1}, native::CPU_COMMON_ADDR, 0);
    Operator& b = written_tensor(g, "b", "Softmax", {4, 1}, native::CPU_COMMON_ADDR, 0);
    auto& sum = family_op<OpsSoftmaxSum>(g, "s", "Softmax_1", 1);
    ir::CompileGraph::link(a, sum);
    REQUIRE(sum.gen_shape());
    CHECK(*sum.shape_ == Dims{4});  // four rows of one
    ir::CompileGraph::link(b, sum);
    CHECK_FAILS_WITH(sum.gen_shape(), ErrorKind::Assertion, "[BUG] SoftmaxSum input_ops error!");
    auto& mcu2 = family_op<OpsSoftmaxMcu2>(g, "s", "Softmax_4", 1);
    ir::CompileGraph::link(a, mcu2);
    ir::CompileGraph::link(b, mcu2);
    CHECK_FAILS_WITH(mcu2.gen_shape(), ErrorKind::Assertion, "[BUG] SoftmaxMcu2 input_ops error!");
    CHECK(mcu2.ref_op() == nullptr);
}

TEST_CASE("the fused pair over [2, 3, 10]: the maximum step's loop and patched exit, the NPU step's scratch") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.given.float_size = F;
    compile.book.at = AreaEnds{0, 0, 1000, 128};
    OpServicesScope scope(&compile);
    Image image(standin());

    Operator& x = written_tensor(g, "x", "Placeholder", {2, 3, 10}, native::CPU_IN_ADDR, 80);
    auto& before = family_op<OpsSoftmaxAndLogBefore>(g, "l(Contain Softmax)", "SoftmaxAndLogBefore", 1);
    auto& main = family_op<OpsSoftmaxAndLog>(g, "l(Contain Softmax)", "SoftmaxAndLog", 2);
    before.extra_attr_.set("softmax_axis", int64_t{-1});
    main.extra_attr_.set("softmax_axis", int64_t{-1});
    Operator& reader = g.make<Operator>("r");
    ir::CompileGraph::link(x, before);
    ir::CompileGraph::link(x, main);
    ir::CompileGraph::link(before, main);
    ir::CompileGraph::link(main, reader);
    for (Operator* op : {&x, static_cast<Operator*>(&before), static_cast<Operator*>(&main), &reader})
        op->place_in_order(nullptr, Position::After);

    REQUIRE(before.gen_shape());
    REQUIRE(main.gen_shape());
    CHECK(*before.shape_ == Dims{2, 3});
    CHECK(before.size_ == 6 * F);
    CHECK(*main.shape_ == Dims{2, 3, 10});
    CHECK(main.own_extra_attr("softmax_axis") == ExtraValue{int64_t{2}});
    // the maximum step never knows its rows' maxima, so the NPU step has no value either
    before.prepare_content();
    main.prepare_content();
    CHECK_FALSE(main.is_content_prepared_);

    before.confirm_cpu_addr_type();
    main.confirm_cpu_addr_type();
    before.write_op_cmd(false);
    main.write_op_cmd(false);
    before.set_next_exec_addr(&main, std::nullopt);
    for (Operator* op : {&x, static_cast<Operator*>(&before), static_cast<Operator*>(&main)}) op->write_op_info();
    before.fill_vacancy_data(false);
    standin().flush();
    const std::vector<uint32_t> words = read_words(image.path("cmd"));

    // six maxima of the rows at 80 + 40i, the first with the caller's flag, then the MCU
    // command, which links back to the first
    const int64_t start = before.addr_para_.npu_offs;
    CHECK(start == 128);
    int64_t at = start;
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const Command c = command_at(words, at);
        CHECK(c.kind == KIND_ONE_MAX);
        CHECK(c.append == (i > 0));
        CHECK(c.fields == std::vector<uint32_t>{native::CPU_IN_ADDR, u(80 + 40 * i), 10, native::CPU_COMMON_ADDR,
                                                u(before.addr_para_.cpu_offs + 4 * i), 1});
        at += bytes_of(words, at);
    }
    const int64_t maxima = at - start;
    const Command loop = command_at(words, at);
    CHECK(loop.kind == KIND_MCU);
    CHECK(loop.append);
    CHECK(loop.fields == std::vector<uint32_t>{8007, 0});
    CHECK(loop.next == u(start));
    CHECK(before.next_cmd_offset_ == start);
    at += bytes_of(words, at);
    CHECK(before.addr_para_.npu_size == at - start);
    CHECK(before.addr_para_.cpu_size == 6 * F);
    REQUIRE(before.exit_loop_offset_.has_value());
    CHECK(*before.exit_loop_offset_ == main.addr_para_.npu_offs);
    CHECK(main.addr_para_.npu_offs == at);

    // the NPU step: six shifts x + 40i -> c + 40i by 0.0, the fit of 60 from c to c + 240
    // and its two squarings there, the mean 60 x 1 -> 6 x 1 at c + 480, the MCU command;
    // every command appended
    const int64_t c = main.addr_para_.common_offs;
    CHECK(c == 1000 + 6 * F);  // behind the row maxima
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const Command s = command_at(words, at);
        CHECK(s.kind == KIND_SUBSCALAR);
        CHECK(s.append);
        CHECK(s.fields == std::vector<uint32_t>{native::CPU_IN_ADDR, u(80 + 40 * i), 10, bits(0.0f),
                                                native::CPU_COMMON_ADDR, u(c + 40 * i), 10});
        at += bytes_of(words, at);
    }
    const Command fit = command_at(words, at);
    CHECK(fit.kind == KIND_MACLAURIN);
    REQUIRE(fit.fields.size() == 50);
    CHECK(std::vector<uint32_t>(fit.fields.begin(), fit.fields.begin() + 6) ==
          std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(c), 60, 8005, bits(1.0f), 12});
    // the exponential's record, e^(x/4) over [-18, -6, 3, 11.5] (as fp16 codes), 12
    // coefficients per interval, the input held inside the span
    CHECK(fit.fields[6] == fp16::from_float(-18.0f));
    CHECK(fit.fields[7] == fp16::from_float(-6.0f));
    CHECK(fit.fields[8] == fp16::from_float(3.0f));
    CHECK(fit.fields[9] == fp16::from_float(11.5f));
    CHECK(fit.fields[10] == bits(0.9650806238549466f));
    CHECK(fit.fields[10 + 12] == bits(1.0000000000004363f));
    CHECK(fit.fields[10 + 24] == bits(1.000336138436574f));
    CHECK(std::vector<uint32_t>(fit.fields.begin() + 46, fit.fields.end()) ==
          std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(c + 240), 60, 1});
    at += bytes_of(words, at);
    for (int k = 0; k < 2; ++k) {  // e^(x/4) squared twice in place: e^x
        CAPTURE(k);
        const Command square = command_at(words, at);
        CHECK(square.kind == KIND_MUL);
        CHECK(square.append);
        at += bytes_of(words, at);
    }
    const Command mean = command_at(words, at);
    CHECK(mean.kind == KIND_MEAN);
    CHECK(mean.fields == std::vector<uint32_t>{native::CPU_COMMON_ADDR, u(c + 240), 60, 1, native::CPU_COMMON_ADDR,
                                               u(c + 480), 6, 1});
    at += bytes_of(words, at);
    const Command finish = command_at(words, at);
    CHECK(finish.kind == KIND_MCU);
    CHECK(finish.fields == std::vector<uint32_t>{8005, 0});
    CHECK(main.tail_cmd_offset() == at);
    CHECK(main.priv_attr_ == std::vector<int64_t>{2, c, c + 480, c});
    CHECK(main.addr_para_.common_size == 720);
    CHECK(main.addr_para_.cpu_size == 240);
    CHECK(main.addr_para_.cpu_offs == c + 720);  // an output of the common area lies behind the scratch
    CHECK(main.need_fw_);

    // the maximum step's record: axis, 10.0 as an fp16 code, the maxima's bytes, the
    // down-sampling count and, patched 16 bytes in, the exit offset
    CHECK(before.priv_attr_ == std::vector<int64_t>{main.addr_para_.npu_offs});
    CHECK(before.vacancy_data_.op_attr_offset == before.vacancy_info_.op_attr_offset + 16);
    CHECK(before.vacancy_data_.op_attr_size == 4);
    const std::vector<uint32_t> ops = read_words(image.path("ops"));
    const size_t attrs = static_cast<size_t>(before.vacancy_info_.op_attr_offset / 4);
    REQUIRE(attrs + 5 <= ops.size());
    CHECK(std::vector<uint32_t>(ops.begin() + static_cast<std::ptrdiff_t>(attrs),
                                ops.begin() + static_cast<std::ptrdiff_t>(attrs + 5)) ==
          std::vector<uint32_t>{2, fp16::from_float(10.0f), u(maxima), 1, u(main.addr_para_.npu_offs)});
}

TEST_CASE("the fused operators take only the last axis; the MCU variant carries its one word") {
    ir::CompileGraph g;
    CompileServices compile;
    compile.given.float_size = F;
    compile.book.at = AreaEnds{0, 0, 0, 0};
    OpServicesScope scope(&compile);
    Image image(standin());
    Operator& x = written_tensor(g, "x", "Placeholder", {4, 10}, native::CPU_IN_ADDR, 0);
    for (int64_t axis : {0, -2}) {
        CAPTURE(axis);
        auto& mcu = family_op<OpsSoftmaxAndLogMcu>(g, "m", "SoftmaxAndLogMcu", 1);
        mcu.extra_attr_.set("softmax_axis", axis);
        ir::CompileGraph::link(x, mcu);
        CHECK_FAILS_WITH(mcu.gen_shape(), ErrorKind::Assertion, "[ERROR] m Cannot support custom the axis of softmax");
        auto& before = family_op<OpsSoftmaxAndLogBefore>(g, "b", "SoftmaxAndLogBefore", 1);
        before.extra_attr_.set("softmax_axis", axis);
        ir::CompileGraph::link(x, before);
        CHECK_FAILS_WITH(before.gen_shape(), ErrorKind::Assertion,
                         "[ERROR] b Cannot support custom the axis of softmax");
        CHECK_FALSE(before.shape_.has_value());
    }
    auto& mcu = family_op<OpsSoftmaxAndLogMcu>(g, "m", "SoftmaxAndLogMcu", 1);
    mcu.extra_attr_.set("softmax_axis", int64_t{1});
    ir::CompileGraph::link(x, mcu);
    REQUIRE(mcu.gen_shape());
    CHECK(mcu.size_ == 40 * F);
    mcu.place_in_order(nullptr, Position::After);
    mcu.confirm_cpu_addr_type();
    mcu.write_op_cmd(true);
    CHECK(mcu.priv_attr_ == std::vector<int64_t>{9});
    CHECK(mcu.addr_para_.cpu_size == 40 * F);
    CHECK(mcu.addr_para_.common_offs == -1);
    standin().flush();
    const Command c = command_at(read_words(image.path("cmd")), mcu.addr_para_.npu_offs);
    CHECK(c.kind == KIND_MCU);
    CHECK(c.append);
    CHECK(c.fields == std::vector<uint32_t>{8006, 0});
}
