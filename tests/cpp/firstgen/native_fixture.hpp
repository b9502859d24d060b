// What the first generation's core tests write through: the native library stand-in opened
// as a shared object (no interpreter), one image in a directory of its own, an address
// book that keeps the reports it is given, and the operator services of one compile.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/native_cmdlib/library.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/operator.hpp"
#include "ir/compile_graph.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "test_support.hpp"

namespace npu::firstgen::testing {

inline const native::NativeWriter& standin() {
    static const native::Library* library = new native::Library(NPU_NATIVE_STANDIN);
    static const native::NativeWriter* writer = new native::NativeWriter(*library);
    return *writer;
}

// One image in a directory of its own, started and ended through the writer.
struct Image {
    std::string dir;
    explicit Image(const native::NativeWriter& w) : writer(w) {
        char pattern[] = "/tmp/npu_writer_XXXXXX";
        dir = mkdtemp(pattern);
        writer.init(path("cmd"), path("ops"), path("data"), native::CmdConfig{});
    }
    ~Image() {
        writer.exit();
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    // Each command of the image, read back once flushed: its kind, append flag and the
    // words after its next-command word.
    struct Command {
        int kind;
        bool append;
        std::vector<uint32_t> fields;
    };
    std::vector<Command> commands() {
        using namespace native_image;
        writer.flush();
        const std::vector<uint32_t> words = read_words(path("cmd"));
        std::vector<Command> out;
        for (size_t at = 0; at < words.size();) {
            const uint32_t count = words[at] & WORD_COUNT_MASK;
            out.push_back({static_cast<int>((words[at] & ~APPEND_BIT) >> KIND_SHIFT), (words[at] & APPEND_BIT) != 0,
                           std::vector<uint32_t>(words.begin() + static_cast<long>(at) + 2,
                                                 words.begin() + static_cast<long>(at + count))});
            at += count;
        }
        return out;
    }
    const native::NativeWriter& writer;
};

// The address manager's four ends, advanced by every report as the manager does; the
// reports are kept.
struct Book final : AddressBook {
    AreaEnds at;
    int64_t free_block = -1;
    std::vector<SizeRequest> reports;
    AreaEnds ends() override { return at; }
    int64_t common_free_block(int64_t) override { return free_block; }
    void assign(const SizeRequest& r) override {
        reports.push_back(r);
        at.cpu_in += r.cpu_in_size;
        at.cpu_out += r.cpu_out_size;
        at.npu += r.npu_size;
        if (r.cpu_common_size > 0) {
            const int64_t start = r.cpu_common_offs.value_or(-1);
            at.cpu_common = std::max(at.cpu_common, (start >= 0 ? start : at.cpu_common) + r.cpu_common_size);
        }
    }
};

// The services of one compile: its own graph, log and settings, the stand-in library, and
// the private firmware requests kept. It knows no host.
struct CompileServices final : OpServices {
    FirstGenCompile graph;
    Book book;
    PlacementLog log;
    CompileSettings given;
    std::vector<std::string> firmware;  // the types that asked for private firmware

    const native::NativeWriter& writer() override { return standin(); }
    OperatorOrder& order() override { return graph.running_order(); }
    AddressBook& ledger() override { return book; }
    PlacementLog& placements() override { return log; }
    const CompileSettings& settings() override { return given; }
    void write_private_firmware(const firmware::FirmwareRequest& r) override {
        if (r.need_fw) firmware.emplace_back(r.type);
    }
    ir::ValueSlot host_hardware_form(const ir::ValueSlot&, HardwareFloat) override { fail("[BUG] no host here"); }
    bool host_value_empty(const ir::ValueSlot&) override { fail("[BUG] no host here"); }
    ir::Bulk host_numbers_in(const ir::ValueSlot&, const std::string&) override { fail("[BUG] no host here"); }
    std::string host_type_name(const ir::ValueSlot&) override { fail("[BUG] no host here"); }
    // the operators a step makes (layout companions), by class name: `make` when given
    std::function<ir::OpRef(const std::string&, Operator&)> make;
    ir::OpRef new_operator(const std::string& cls, Operator& like) override {
        if (!make) fail("[BUG] this compile makes no " + cls);
        return make(cls, like);
    }
    // the softmax-and-log operators a step makes (the Softmax's maximum step): `make_step`
    std::function<ir::OpRef(const std::string&, const std::string&, int64_t)> make_step;
    ir::OpRef make_softmax_step(const std::string& cls, const std::string& name, int64_t axis) override {
        if (!make_step) fail("[BUG] this compile makes no " + cls);
        return make_step(cls, name, axis);
    }
};

// One compile against the stand-in: a graph of its own, its services in scope (the book's
// ends at `at`) and an image open while it lasts.
struct StandinCompile {
    ir::CompileGraph g;  // outlives the services, whose order links its operators
    CompileServices services;
    std::optional<OpServicesScope> scope;
    std::optional<Image> image;

    explicit StandinCompile(const AreaEnds& at = AreaEnds{0, 0, 64, 32}) {
        services.book.at = at;
        scope.emplace(&services);
        image.emplace(standin());
    }
    StandinCompile(const StandinCompile&) = delete;
    StandinCompile& operator=(const StandinCompile&) = delete;
    ~StandinCompile() {
        image.reset();
        scope.reset();
    }
    // `op` reads `inputs`, every one placed in the order before it.
    void feed(Operator& op, const std::vector<Operator*>& inputs) {
        for (Operator* in : inputs) {
            ir::CompileGraph::link(*in, op);
            if (services.graph.running_order().find(*in) < 0) in->place_in_order(nullptr, Position::After);
        }
        op.place_in_order(nullptr, Position::After);
    }
};

// An operator whose commands are one MCU command (as the MCU families write theirs).
struct McuOp : Operator {
    using Operator::Operator;
    void calc_common_addr(bool need_append) override { calc_mcu_addr(*this, need_append); }
};

// The names of the operators `ops` holds (pointers or links), in order.
template <class Ops>
std::vector<std::string> names(const Ops& ops) {
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(op->name_);
    return out;
}

}  // namespace npu::firstgen::testing
