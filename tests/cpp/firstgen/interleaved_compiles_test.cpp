// Two first-generation compiles alive at once, their steps interleaved and their settings
// apart: each operator reaches its own compile's writer, order, ledger, placement log and
// settings through its graph's context, so the two images come out byte for byte as the
// two compiles give them one after the other. The process's services refuse every part,
// its settings too: a step that reads past its compile fails the test. Each compile writes
// through an instance of the stand-in library of its own (the library holds one image),
// opened from a copy of it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "firstgen/exec_sequencer/exec_sequence.hpp"
#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/compile_parts.hpp"
#include "firstgen/ops/ops_arith.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stand-in library opened from a copy of its own, `n`th of the test: another instance,
// with its own image.
const native::NativeWriter& standin_copy(int n) {
    static std::vector<std::unique_ptr<native::Library>> libraries;
    static std::vector<std::unique_ptr<native::NativeWriter>> writers;
    while (static_cast<int>(writers.size()) <= n) {
        char pattern[] = "/tmp/npu_standin_XXXXXX";
        const std::string dir = mkdtemp(pattern);
        const std::string path = dir + "/libstandin.so";
        std::ofstream(path, std::ios::binary) << file_bytes(NPU_NATIVE_STANDIN);
        libraries.push_back(std::make_unique<native::Library>(path));
        writers.push_back(std::make_unique<native::NativeWriter>(*libraries.back()));
        std::remove(path.c_str());  // the opened library stays mapped
        std::remove(dir.c_str());
    }
    return *writers[static_cast<size_t>(n)];
}

// One compile: its graph, whose operators write into these parts, its image and its steps.
struct OwnCompile final : CompileParts {
    firstgen::FirstGenCompile graph;
    Book book;
    CompileSettings given;
    const native::NativeWriter& image;
    firmware::FirmwareRecords records;
    std::string dir;
    std::vector<Operator*> ops;       // in the order the model lists them
    std::vector<Operator*> computed;  // those that are shaped and written

    OwnCompile(const native::NativeWriter& w, const CompileSettings& settings) : given(settings), image(w) {
        graph.attach(this);
        book.at = AreaEnds{0, 0, 0, 0};
        char pattern[] = "/tmp/npu_interleaved_XXXXXX";
        dir = mkdtemp(pattern);
        image.init(path("cmd"), path("ops"), path("data"), native::CmdConfig{});
    }
    ~OwnCompile() override {
        graph.attach(nullptr);
        image.exit();
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    const native::NativeWriter& writer() override { return image; }
    OperatorOrder& order() override { return graph.running_order(); }
    AddressBook& ledger() override { return book; }
    PlacementLog& placements() override { return graph.placements(); }
    const CompileSettings& settings() override { return given; }
    void write_private_firmware(const firmware::FirmwareRequest&) override {}

    // The steps, as the driver runs them: each operator placed and shaped, written, the
    // command chain sequenced, the image flushed and read back.
    void shape() {
        for (Operator* op : ops) op->place_in_order(nullptr, Position::After);
        for (Operator* op : computed) REQUIRE(op->gen_shape());
    }
    void write() {
        for (Operator* op : computed) {
            op->io_type_ = "mid";
            op->confirm_cpu_addr_type();
            op->write_op_cmd(false);
            op->write_op_info();
        }
    }
    void sequence() { build_exec_sequence(ops, graph.running_order(), {records, image}); }
    std::vector<std::string> flushed() {
        image.flush();
        return {file_bytes(path("cmd")), file_bytes(path("ops")), file_bytes(path("data"))};
    }
};

// An operator's output placed at `offset` of the common area.
Operator& in_common(Operator& op, int64_t offset) {
    op.addr_para_.cpu_type = native::CPU_COMMON_ADDR;
    op.addr_para_.cpu_offs = offset;
    return op;
}

// A bias added to each row of a [4, 16] input: four element-wise commands.
void bias_model(OwnCompile& c) {
    Operator& x = model_input(c.graph, "x", {4, 16});
    Operator& b = in_common(constant(c.graph, "b", {16}, 0.5), 512);
    auto& add = family_op<OpsBiasAdd>(c.graph, "add", "BiasAdd", 2);
    add.data_format_ = "NHWC";
    Operator& reader = c.graph.make<Operator>("reader");
    ir::CompileGraph::link(x, add);
    ir::CompileGraph::link(b, add);
    ir::CompileGraph::link(add, reader);
    c.ops = {&x, &b, &add, &reader};
    c.computed = {&add};
}

// A single number added to a [2, 3] input: its broadcast copy in the scratch stretch, then
// the element-wise command.
void scalar_model(OwnCompile& c) {
    Operator& x = model_input(c.graph, "x", {2, 3});
    Operator& k = in_common(constant(c.graph, "k", {1}, 1.0, {3.0}), 512);
    auto& add = family_op<OpsAdd>(c.graph, "add", "Add", 2);
    Operator& reader = c.graph.make<Operator>("reader");
    ir::CompileGraph::link(x, add);
    ir::CompileGraph::link(k, add);
    ir::CompileGraph::link(add, reader);
    c.ops = {&x, &k, &add, &reader};
    c.computed = {&add};
}

// The process's services while the two compiles run: no writer, order, ledger, placement
// log or settings: a step that reached for those past its own compile fails.
struct NoCompile final : OpServices {
    [[noreturn]] static void outside() { fail("[BUG] a step reached past its compile's parts"); }
    const native::NativeWriter& writer() override { outside(); }
    OperatorOrder& order() override { outside(); }
    AddressBook& ledger() override { outside(); }
    PlacementLog& placements() override { outside(); }
    const CompileSettings& settings() override { outside(); }
    void write_private_firmware(const firmware::FirmwareRequest&) override { outside(); }
    ir::ValueSlot host_hardware_form(const ir::ValueSlot&, HardwareFloat) override { outside(); }
    bool host_value_empty(const ir::ValueSlot&) override { outside(); }
    ir::Bulk host_numbers_in(const ir::ValueSlot&, const std::string&) override { outside(); }
    std::string host_type_name(const ir::ValueSlot&) override { outside(); }
    ir::OpRef new_operator(const std::string&, Operator&) override { outside(); }
};

using Step = std::function<void(OwnCompile&)>;

// Settings of the two compiles as far apart as a d100 compile takes them (its element
// size is 2 bytes alone): the library variants, the unit functions' device and the
// placement at the areas' ends.
CompileSettings first_settings() {
    CompileSettings s;
    s.act_func_use_npu = true;
    return s;
}
CompileSettings second_settings() {
    CompileSettings s;
    s.nre = false;
    s.legacy_space_method = true;
    return s;
}

}  // namespace

TEST_CASE("two compiles whose steps interleave give the images they give one after the other") {
    const std::vector<Step> steps = {[](OwnCompile& c) { c.shape(); }, [](OwnCompile& c) { c.write(); },
                                     [](OwnCompile& c) { c.sequence(); }};
    NoCompile process;
    OpServicesScope scope(&process);
    std::vector<std::string> alone_bias, alone_scalar;
    {
        OwnCompile first(standin_copy(0), first_settings());
        bias_model(first);
        for (const Step& step : steps) step(first);
        alone_bias = first.flushed();
    }
    {
        OwnCompile second(standin_copy(1), second_settings());
        scalar_model(second);
        for (const Step& step : steps) step(second);
        alone_scalar = second.flushed();
    }
    REQUIRE(alone_bias[0].size() > 0);
    REQUIRE(alone_scalar[0].size() > 0);
    CHECK(alone_bias != alone_scalar);

    OwnCompile first(standin_copy(0), first_settings()), second(standin_copy(1), second_settings());
    bias_model(first);
    scalar_model(second);
    for (const Step& step : steps) {
        step(first);
        step(second);
    }
    CHECK(first.flushed() == alone_bias);
    CHECK(second.flushed() == alone_scalar);
    // each compile's order and ledger hold its own operators and areas alone
    CHECK(names(first.graph.running_order().links()) == std::vector<std::string>{"x", "b", "add", "reader"});
    CHECK(names(second.graph.running_order().links()) == std::vector<std::string>{"x", "k", "add", "reader"});
    CHECK(first.book.reports.size() > 0);
    CHECK(second.book.reports.size() > 0);
}
