// The first-generation compile driver's state, kept on the driver object between its
// methods, and the view of it each pass takes. Host edge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/firmware_loader/ledger_firmware.hpp"
#include "firstgen/ops/compile_parts.hpp"
#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "firstgen/ops_join/bind_ops_join.hpp"
#include "host/python_host.hpp"
#include "compile_record.hpp"
#include "output_marks.hpp"
#include "pipeline/driver_passes/bind_driver_fields.hpp"
#include "pipeline/driver_passes/pass_list.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::firstgen {
class Operator;
}

namespace npu::d100 {

// What one d100 compile's operators write into: its graph's running order, area ledger and
// log of placements (and the table of merged-operator patterns the compile tries), the process's native writer (the library holds one image), the
// settings read at the driver's entry while it runs (else Config's now), and its firmware
// records, the private firmware placed at its own ledger's NPU end.
class DriverCompile final : public firstgen::CompileParts {
public:
    // `firmware_dir`: where the library loads firmware from; `private_types`: the types
    // with private firmware (FirmwareLoader.PRIVATE_FIRMWARE_TYPE when the compile starts).
    DriverCompile(std::string firmware_dir, std::vector<std::string> private_types);
    ~DriverCompile() override { graph.attach(nullptr); }
    DriverCompile(const DriverCompile&) = delete;
    DriverCompile& operator=(const DriverCompile&) = delete;

    const native::NativeWriter& writer() override;
    firstgen::OperatorOrder& order() override { return graph.running_order(); }
    firstgen::AddressBook& ledger() override { return graph.area_ledger(); }
    firstgen::PlacementLog& placements() override { return graph.placements(); }
    const firstgen::CompileSettings& settings() override;
    void write_private_firmware(const firmware::FirmwareRequest& request) override;

    // The public firmware at the NPU end, recorded.
    void write_public_firmware();

    firstgen::FirstGenCompile graph;
    firmware::FirmwareRecords firmware;
    // the merged-operator patterns this compile tries, made for it by ops_join
    firstgen::CompilePatterns merge_patterns;
    // the settings of the driver's entry that runs (DriverState::entry_settings)
    const std::optional<firstgen::CompileSettings>* entry = nullptr;

private:
    firmware::LedgerFirmware placement_;  // over the graph's ledger
    firstgen::CompileSettings read_;      // Config's, read by the latest step outside the driver's entry
};

struct DriverState {
    py::object graph = py::none();       // the loaded frozen graph (LoadedGraph)
    // the configured inputs in the order their nodes stand in the file, read from the
    // loaded graph when the compile takes it
    std::vector<std::string> input_order;
    py::object input_data = py::none();  // input name -> data fed while compiling
    // the loop frames the check analysed on the loaded graph's nodes, which the builder of
    // the operator list takes (a graph builder FrameAnalysis; None outside those passes)
    py::object frames_checked = py::none();
    // this compile's graph: the operator list, the running order, the loop frames and the
    // area ledger (made new by each compile's reset; the latest compile's is current)
    std::unique_ptr<DriverCompile> compile;
    OutputMarks outputs;                 // the operator carrying each model output's mark
    py::object image_dir = py::none();   // the native library's temporary directory
    // The image's three areas after the flush, each read once into the bytes object the
    // parcel's head keeps.
    py::bytes cmd, records, data;
    py::object head = py::none();        // the parcel, once packed
    // false (npuc): the compile takes the loaded graph over, holds it without the
    // constants' contents once the operators are built, and lets the operators' values go
    // once they are written
    bool keep_graph = true;
    // the settings read at the entry of the driver's method that runs; none between them
    std::optional<firstgen::CompileSettings> entry_settings;

    DriverState() = default;
    DriverState(const DriverState&) = delete;
    DriverState& operator=(const DriverState&) = delete;
    // The process's own graph is current again when this compile's was.
    ~DriverState();
    // This compile's graph; "[BUG] " before the compile made one.
    firstgen::FirstGenCompile& compile_graph();
    // A new graph for a new compile, current from now on; the previous one goes.
    void start_compile_graph();
    // The compile's graph goes, and with it every operator no one else holds.
    void let_go_of_compile();
};

// The shared passes' settings and the first generation's own (NRE places the public
// firmware; the operators' steps decide by them all), read once per entry.
struct Settings : passes::Settings {
    firstgen::CompileSettings firstgen;
    // DEBUG_INFO_ENABLE and NPU_UNIT, which the parcel's head takes as given
    py::object debug_info_enable, npu_unit;
};

class Compile {
public:
    explicit Compile(py::object driver);
    py::object driver() const { return driver_; }
    DriverState& state() { return state_; }
    const Settings& settings() const { return settings_; }
    // Config, for the settings handed unchanged to host functions (the loader, the graph
    // builder).
    py::object config() const { return config_attr_root(); }
    py::module_ ops_module() const { return import("npu_compiler.d100.ops"); }
    py::object ops_base() const { return ops_module().attr("OpsBase"); }
    // The compile as its plain passes take it: the graph, the settings, the outputs' marks.
    CompileRecord record();

    // The model's interface the compile takes: the loaded graph's (once there is one), else
    // Config's INPUT_OPS (input name -> shape) and OUTPUT_OPS.
    void take_interface();
    py::object input_ops() const { return interface_ ? interface_->inputs : config().attr("INPUT_OPS"); }
    py::object output_ops() const { return interface_ ? interface_->outputs : config().attr("OUTPUT_OPS"); }

private:
    static py::object config_attr_root() { return npu::config(); }
    py::object driver_;
    DriverState& state_;
    Settings settings_;
    std::optional<driver::HostInterface> interface_;
    // the running order the sequencer walked, which the group plan right after it takes
    // over (CompileRecord::sequenced): the filter of the order by the list costs a walk of
    // every operator
    std::vector<firstgen::Operator*> sequenced_;
};


// The settings `settings` are the entry's while this lives.
class EntrySettings {
public:
    EntrySettings(DriverState& s, const firstgen::CompileSettings& settings) : s_(s) { s_.entry_settings = settings; }
    ~EntrySettings() { s_.entry_settings.reset(); }
    EntrySettings(const EntrySettings&) = delete;
    EntrySettings& operator=(const EntrySettings&) = delete;

private:
    DriverState& s_;
};

using Pass = driver::Pass<Compile>;
using PassList = driver::PassList<Compile>;

// ---- the front end (bind_front_end.cpp)
// The operation factory of the types a d100 compile takes: the first generation's
// factory (every family of its table is built). The load checks a graph's types against
// it (`loading`: a batch norm passes too when FUSE_BN folds it there), so that one pass
// names every type the target cannot compile; the loaded graph is checked again without
// that allowance (a batch norm the load could not fold stays).
py::object operation_types(bool loading);

// The settings a d100 compile needs (the element size and type, a boolean
// ACT_FUNC_USE_NPU), checked on `config` with no model: npuc calls it before it reads one.
void check_config(py::handle config);
void check_settings(Compile& c);
void load_model(Compile& c);
void check_model(Compile& c);
void reset_compile_state(Compile& c);
void build_operator_list(Compile& c);
void hold_graph_without_contents(Compile& c);
void rewrite_graph(Compile& c);
void settle_operators(Compile& c);
void merge_patterns(Compile& c);

// Expansion and pruning (expand_and_prune.hpp) on the compile's record.
void expand_and_prune(Compile& c);

// ---- the back end (bind_back_end.cpp)
// The model's inputs and outputs given their places in their areas, in the image's order
// (interface_places.hpp).
void place_interface(Compile& c);
void write_operators(Compile& c);
void drop_values(Compile& c);
void sequence_operators(Compile& c);
void plan_groups(Compile& c);
void flush_image(Compile& c);
py::object build_parcel(Compile& c);

// The image's three files (commands, operator records, initial data) in its directory.
std::vector<std::string> image_paths(const DriverState& s);

// Whether the operator wrote a command (its tail command offset is set).
bool writes_commands(const firstgen::Operator& op);

// The operators of the compile's list, in list order (none before the list is built).
std::vector<firstgen::Operator*> listed_operators(DriverState& s);

}  // namespace npu::d100
