// The one loader of a frozen graph: read the file, parse and validate it, check the
// configured names, record the input order, run the load-time rewrites and take the
// file's MD5. The command line and both drivers load through it.
#pragma once

#include <string>
#include <vector>

#include "common/pyhost.hpp"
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
    py::object split_cmd;        // SPLIT_CMD
    std::vector<std::string> input_names;  // the keys of INPUT_OPS, in its order
    bool compress = false;                 // COMPRESS: matrix multiplies stay as they are
    bool fuse_bn = false;                  // FUSE_BN: batch norms folded

    static LoadSettings read(py::handle settings);
};

// A loaded graph: the rewritten GraphDef, the file's MD5 ("" when not taken) and the
// configured inputs in the order their nodes stand in the file. A compile given the host's
// LoadedGraph takes its GraphDef over (None is left in its place), so that the compile
// decides how long the graph lives.
struct LoadedGraph {
    py::object graph_def;
    py::object md5;
    py::list input_order;

    py::object to_host() const;                // a LoadedGraph host tuple
    static LoadedGraph take(py::handle loaded);
};

// The file's bytes and their GraphDef, parsed once by the host that read them (the
// command line checks the input shapes on it); `graph_def` is None when the loader
// reads and parses the file itself. The loader takes both over: the bytes go once their
// digest is taken; the parse becomes the rewritten graph, written over it.
struct ModelFile {
    py::object data = py::none();
    py::object graph_def = py::none();
    // The operation factory whose types the graph may hold; none: the TensorFlow
    // operator module's (the first-generation driver loads with its own).
    py::object factory = py::none();
};

// Loads `path`; `clock` is charged "load" (read, parse, validate) and "rewrites".
LoadedGraph load_frozen_graph(const std::string& path, const LoadSettings& settings, ModelFile file,
                              bool record_md5, StageClock& clock);

// The configured names `names` that the graph lacks end the load, naming the setting.
enum class NameRole { Input, Output };
void check_configured_names(py::handle graph_def, py::handle names, NameRole role);

// The one parse of a model file's bytes into a new GraphDef, bound as the module's
// `parse_graph_def`: the loader and the command line parse through that name, looked up
// at call time. A DecodeError goes to the caller.
py::object parse_graph_def(py::bytes data);

}  // namespace npu::graphdef_driver
