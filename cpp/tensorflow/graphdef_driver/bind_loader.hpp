// The one loader of a frozen graph: read the file, parse and validate it, check the
// configured names, record the input order, run the load-time rewrites and take the
// file's MD5. The command line and both drivers load through it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "pipeline/driver_passes/stage_clock.hpp"

namespace npu::graphdef_driver {

using driver::StageClock;

// The settings a load reads, taken once from a settings object (Config or any object
// with its attributes). The host objects go unchanged to the GraphDef rewrites.
struct LoadSettings {
    py::object input_ops;        // INPUT_OPS: input name -> shape
    py::object output_ops;       // OUTPUT_OPS
    py::object exclude_fuse_bn;  // EXCLUDE_FUSE_BN_OPS
    py::object max_cache_size;   // MAX_CACHE_SIZE
    int64_t largest_weight_rows = 0;  // the most inputs one convolution reads, of MAC_ROW_UNIT
    int64_t largest_weight_cols = 0;  // the most outputs one convolution gives, of MAC_COL_UNIT_16BIT
    py::object split_cmd;        // SPLIT_CMD
    std::vector<std::string> input_names;  // the keys of INPUT_OPS, in its order
    bool compress = false;                 // COMPRESS: matrix multiplies stay as they are
    bool fuse_bn = false;                  // FUSE_BN: batch norms folded
    // The first generation's load: the transforms alone (and the batch-norm fold when
    // FUSE_BN asks), none of the rewrites into forms of the later generations' operators.
    bool first_generation = false;
    // The first generation under NRE false with ACT_FUNC_USE_NPU: a Softmax is loaded written
    // out with its row maximum taken out first, whose steps the MPW native library writes on
    // the NPU (the Softmax's own NPU form shifts its rows by a command of the NRE library's).
    bool mpw_npu_softmax = false;
    // The driver the graph is for ("v120", "d180", "d100"), named by the refusals that
    // depend on it (a while loop on the targets that compile none).
    std::string target = "v120";

    static LoadSettings read(py::handle settings);
};

// A loaded graph: the rewritten GraphDef, the file's MD5 ("" when not taken), the
// configured inputs in the order their nodes stand in the file and the model's interface
// (a host ModelInterface: `inputs`, input name -> shape in file order, and `outputs`), which
// every driver given the graph compiles by. A compile given the host's LoadedGraph takes
// its GraphDef over (None is left in its place), so that the compile decides how long the
// graph lives.
struct LoadedGraph {
    py::object graph_def;
    py::object md5;
    py::list input_order;
    py::object interface;

    py::object to_host() const;                // a LoadedGraph host tuple
    static LoadedGraph take(py::handle loaded);
};

// A model file's GraphDef and its MD5, read once by the host (the command line checks
// the input shapes on it); `graph_def` is None when the loader reads the file itself. The
// loader takes the parse over: it becomes the rewritten graph, written over it.
struct ModelFile {
    py::object graph_def = py::none();
    py::object md5 = py::str("");
    // The operation factory whose types the graph may hold; none: the TensorFlow
    // operator module's (the first-generation driver loads with its own).
    py::object factory = py::none();
};

// Fields of a model file are handed to the parser in runs of about this many bytes.
constexpr std::size_t MODEL_RUN_BYTES = std::size_t(1) << 20;

// The one reading of a model file, bound as the module's `read_graph_def`: the file is
// parsed a run of whole top-level fields at a time (a node is one field; a field larger
// than `run_bytes` is a run of its own), each merged into the GraphDef and added to the
// MD5 as it is read, so that no more of the file's bytes than one run are held beside the
// parse. The parse equals that of the whole file, refusals included: bytes that form no
// whole field go to the parser together with the rest of the file. A file that cannot be
// read raises OSError, bytes that are no GraphDef the parser's DecodeError. `md5` is ""
// without `with_md5`. The loader and the command line read through that name, looked up
// at call time. With `hold_contents`, each tensor content of more than
// contents::CUT_CONTENT_BYTES is held in the process's content store as it is read and the
// GraphDef holds its handle (common/content_store.hpp): the parse never holds the weights.
ModelFile read_graph_def(const std::string& path, bool with_md5, std::size_t run_bytes = MODEL_RUN_BYTES,
                         bool hold_contents = false);

// Loads `path`; `clock` is charged "load" (read, parse, validate) and "rewrites". The
// graph loaded holds its contents itself, unless `keep_contents_held`: then the large
// ones stay in the content store (the graph holds their handles) for a compile that
// builds its operators on views of them. The interface is that of the settings' INPUT_OPS
// and OUTPUT_OPS, unless `named` (the command line's: `inputs`, name -> shape, `outputs`,
// `input_source`, `output_source`) gives what the user named: then the load finds it on
// the graph as read, before anything else (graphdef_rewrite_core's `model_interface`),
// and loads for it.
LoadedGraph load_frozen_graph(const std::string& path, const LoadSettings& settings, ModelFile file,
                              bool record_md5, StageClock& clock, bool keep_contents_held = false,
                              py::handle named = py::none());

// The configured names `names` that the graph lacks end the load, naming the setting.
enum class NameRole { Input, Output };
void check_configured_names(py::handle graph_def, py::handle names, NameRole role);

}  // namespace npu::graphdef_driver
