// The loader: read and parse the frozen graph (or take the host's parse of it), validate
// it, check the configured names against it, record the input order, then transform and
// rewrite it in a fixed order on one reading of it, written once, decide the weight cache
// and take the file's MD5.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "host/content_store_host.hpp"
#include "host/node_records_host.hpp"
#include "common/hardware_limits.hpp"
#include "common/md5.hpp"
#include "common/message_fields.hpp"

#include "bind_graph_validation.hpp"
#include "common/errors.hpp"
#include "graph_validation.hpp"
#include "bind_module_names.hpp"
#include "bind_loader.hpp"
#include "pipeline/driver_passes/bind_driver_passes.hpp"

namespace npu::graphdef_driver {
namespace {

using driver::texts;

// Each node's name in order, read in the records of the compiler's own graph where it is
// one (no host object per node), else from the host's nodes.
template <class Each>
void each_node_name(py::handle graph_def, Each&& each) {
    py::object nodes = graph_def.attr("node");
    if (const std::vector<graphdef::NodeRecord>* records = node_records_of(nodes)) {
        for (const graphdef::NodeRecord& n : *records) each(n.name);
        return;
    }
    for (py::handle node : nodes) each(str_of(node.attr("name")));
}

// The configured input names in the order their nodes stand in the graph.
py::list inputs_in_file_order(const LoadSettings& settings, py::handle graph_def) {
    const std::unordered_set<std::string> configured(settings.input_names.begin(), settings.input_names.end());
    py::list out;
    each_node_name(graph_def, [&](const std::string& n) {
        if (configured.count(n)) out.append(py::str(n));
    });
    return out;
}

// A file read through its descriptor: whole reads, OSError (naming the file) on a failure.
class ModelFileReader {
public:
    explicit ModelFileReader(const std::string& path) : path_(path) {
        {
            // opening a pipe waits for its writer, which may be a thread of this process
            py::gil_scoped_release unlocked;
            do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd_ < 0 && errno == EINTR);
        }
        if (fd_ < 0) raise();
        struct stat st;
        int error = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (error) {
            ::close(fd_);  // the destructor of an object not made does not run
            errno = error;
            raise();
        }
        regular_ = S_ISREG(st.st_mode);
        size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
    }
    ~ModelFileReader() { ::close(fd_); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    ModelFileReader(const ModelFileReader&) = delete;
    ModelFileReader& operator=(const ModelFileReader&) = delete;

    // A regular file's size; anything else (a pipe, a device) has no size to go by.
    bool sized() const { return regular_; }
    uint64_t size() const { return size_; }

    // Copies the next n bytes into out; fewer only at the end of the file.
    std::size_t operator()(char* out, std::size_t n) {
        std::size_t got = 0;
        int error = 0;
        {
            py::gil_scoped_release unlocked;  // a pipe's writer may be a thread of this process
            while (got < n) {
                const ssize_t k = ::read(fd_, out + got, n - got);
                if (k == 0) break;
                if (k < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                got += static_cast<std::size_t>(k);
            }
        }
        if (error) {
            errno = error;
            raise();
        }
        return got;
    }

private:
    [[noreturn]] void raise() const {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
        throw py::error_already_set();
    }
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
};

// Every load-time rewrite, on one reading of the graph, written once over it. The rewrites
// and their order are the rewrite module's (graphdef_rewrite_core's load_rewrites, over its
// typed graph): this driver's layer does not reach the platform's code, so it hands over
// the settings that choose them and takes the records and the weight survey back.
py::object rewrite(const LoadSettings& settings, py::object graph_def) {
    py::tuple done = import("npu_compiler.platform.graphdef_rewrite_core")
                         .attr("load_rewrites")(std::move(graph_def), settings.input_names, settings.output_ops,
                                                settings.input_ops, py::arg("first_generation") = settings.first_generation,
                                                py::arg("mpw_npu_softmax") = settings.first_generation && settings.mpw_npu_softmax,
                                                py::arg("fuse_bn") = settings.fuse_bn,
                                                py::arg("exclude_fuse_bn") = settings.exclude_fuse_bn,
                                                py::arg("compress") = settings.compress,
                                                py::arg("max_cache_size") = settings.max_cache_size,
                                                py::arg("largest_weight_rows") = settings.largest_weight_rows,
                                                py::arg("largest_weight_cols") = settings.largest_weight_cols);
    // A process-wide setting by its definition: the operators read it while compiling.
    if (!done[1].is_none()) py::setattr(name("Config"), "USE_WEIGHT_CACHE", py::bool_(done[1][py::int_(2)]));
    return done[0];
}

// The first generation's factory knows BatchMatMul, TensorFlow 2 writes BatchMatMulV2 for
// a batched tf.matmul: each is read as a BatchMatMul with the same adjoint flags, the
// gradient hints dropped (BatchMatMul has none). A pair whose batch dimensions broadcast
// is refused by BatchMatMul's shape step, which names the node and both shapes.
void read_batch_matmul_v2(py::handle graph_def) {
    graph_def.attr("retype_nodes")("BatchMatMulV2", "BatchMatMul", std::vector<std::string>{"grad_x", "grad_y"});
}

// The interface of the settings as they stand: INPUT_OPS in file order, OUTPUT_OPS.
py::object settings_interface(const LoadSettings& settings, const py::list& input_order) {
    py::dict inputs;
    for (py::handle n : input_order) inputs[n] = settings.input_ops[n];
    return name("ModelInterface")(py::arg("inputs") = inputs, py::arg("outputs") = py::list(settings.output_ops));
}

// The interface of what the user named, found on the graph as read; the load then loads
// for it (its inputs and outputs are those the transforms keep and the names checked).
py::object named_interface(LoadSettings& settings, py::handle graph_def, py::handle named) {
    py::tuple found = import("npu_compiler.platform.graphdef_rewrite_core")
                          .attr("model_interface")(graph_def, named.attr("inputs"), named.attr("outputs"),
                                                   named.attr("input_source"), named.attr("output_source"));
    py::dict inputs = found[0];
    py::list outputs = found[1];
    if (found[2].cast<bool>()) {
        std::string shown;
        for (py::handle n : outputs) shown += (shown.empty() ? "" : ", ") + str_of(n);
        print_line("[INFO] no --output given: the outputs are the nodes nothing reads: " + shown);
    }
    settings.input_ops = inputs;
    settings.output_ops = outputs;
    settings.input_names = texts(inputs);
    return name("ModelInterface")(py::arg("inputs") = inputs, py::arg("outputs") = outputs);
}

}  // namespace

LoadSettings LoadSettings::read(py::handle settings) {
    auto setting = [&](const char* n) { return py::object(settings.attr(n)); };
    LoadSettings s;
    s.input_ops = setting("INPUT_OPS");
    s.output_ops = setting("OUTPUT_OPS");
    s.exclude_fuse_bn = setting("EXCLUDE_FUSE_BN_OPS");
    s.max_cache_size = setting("MAX_CACHE_SIZE");
    // a settings object without the MAC geometry (a host's own) leaves the layer unchecked here
    py::object row_unit = py::getattr(settings, "MAC_ROW_UNIT", py::none());
    if (!row_unit.is_none()) s.largest_weight_rows = limits::largest_weight_rows(to_int(row_unit, "MAC_ROW_UNIT"));
    // a one-row MatMul becomes a conv2d, whose operands are 16-bit
    py::object col_unit = py::getattr(settings, "MAC_COL_UNIT_16BIT", py::none());
    if (!col_unit.is_none()) s.largest_weight_cols = limits::largest_weight_cols(to_int(col_unit, "MAC_COL_UNIT_16BIT"));
    s.split_cmd = setting("SPLIT_CMD");
    s.input_names = texts(s.input_ops);
    s.compress = truthy(setting("COMPRESS"));
    s.fuse_bn = truthy(setting("FUSE_BN"));
    // a settings object without the first generation's settings (a host's own) keeps the Softmax
    s.mpw_npu_softmax = !truthy(py::getattr(settings, "NRE", py::bool_(true))) &&
                        truthy(py::getattr(settings, "ACT_FUNC_USE_NPU", py::bool_(false)));
    return s;
}

py::object LoadedGraph::to_host() const {
    return name("LoadedGraph")(py::arg("graph_def") = graph_def, py::arg("md5") = md5,
                               py::arg("input_order") = input_order, py::arg("interface") = interface);
}

LoadedGraph LoadedGraph::take(py::handle loaded) {
    LoadedGraph g;
    g.graph_def = loaded.attr("graph_def");
    if (g.graph_def.is_none()) fail_value("the loaded graph was given to a compile before, which took its graph_def");
    // a host's GraphDef message is taken by its bytes
    g.graph_def = import("npu_compiler.platform.graphdef_support").attr("graph_records")(g.graph_def);
    py::setattr(loaded, "graph_def", py::none());
    g.md5 = loaded.attr("md5");
    for (py::handle n : loaded.attr("input_order")) g.input_order.append(n);
    g.interface = py::getattr(loaded, "interface", py::none());
    return g;
}

ModelFile read_graph_def(const std::string& path, bool with_md5, std::size_t run_bytes, bool hold_contents) {
    ModelFile file;
    file.graph_def = import("npu_compiler.platform.graphdef_rewrite_core").attr("GraphRecords")();
    py::object merge = file.graph_def.attr("MergeFromString");
    Md5 digest;
    ModelFileReader reader(path);
    // A stream's bytes are read whole first: runs need the size of what is left to go by.
    std::string streamed;
    std::size_t streamed_at = 0;
    if (!reader.sized()) {
        char block[1 << 16];
        for (std::size_t n; (n = reader(block, sizeof block)) > 0;) streamed.append(block, n);
    }
    auto read = [&](char* out, std::size_t n) {
        if (reader.sized()) return reader(out, n);
        const std::size_t got = std::min(n, streamed.size() - streamed_at);
        std::memcpy(out, streamed.data() + streamed_at, got);
        streamed_at += got;
        return got;
    };
    // A run is a host bytes object handed to the parser as it stands, or, when contents are
    // held apart, a buffer of ours whose large contents the store takes while the rest goes
    // to the parser. The contents of a regular file are left in it, read again when wanted
    // (the file kept open); those of a stream are held in memory (a content that is most of
    // its run keeps the run itself).
    py::object run;
    std::shared_ptr<std::string> own_run;
    std::vector<std::string> handles;
    contents::RunInFile in_file;  // where the next run starts in the file
    if (hold_contents && reader.sized()) in_file.file = std::make_shared<contents::OpenFile>(reader.fd(), reader.path());
    auto open = [&](std::size_t n) {
        if (hold_contents) {
            own_run = std::make_shared<std::string>(n, '\0');
            return &(*own_run)[0];
        }
        run = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        if (!run) throw py::error_already_set();
        return PyBytes_AS_STRING(run.ptr());
    };
    auto close_held = [&](std::size_t filled) {
        std::shared_ptr<std::string> whole = std::move(own_run);
        whole->resize(filled);
        if (with_md5) digest.update(whole->data(), filled);
        std::string rest;
        const bool cut = contents::cut_contents(whole, content_store(), rest, handles, contents::CUT_CONTENT_BYTES,
                                                in_file.file ? &in_file : nullptr);
        in_file.offset += filled;
        if (cut) {
            whole.reset();  // only the contents that keep it hold it now
            merge(py::bytes(rest));
        } else {
            merge(py::bytes(*whole));
        }
    };
    auto close = [&](std::size_t filled) {
        if (hold_contents) return close_held(filled);
        py::object whole = std::move(run);
        if (filled < static_cast<std::size_t>(PyBytes_GET_SIZE(whole.ptr())))
            whole = py::bytes(PyBytes_AS_STRING(whole.ptr()), filled);
        if (with_md5) digest.update(PyBytes_AS_STRING(whole.ptr()), filled);
        merge(whole);
    };
    // A field too large for a run, from a file whose contents stay in it, is cut as it
    // streams by: its contents are never in memory whole, only digested on their way.
    auto stream = [&](auto& in, uint64_t field) {
        if (!in_file.file) return false;
        std::string rest;
        contents::cut_streamed_field(in, field, in_file, content_store(), rest, handles, [&](const char* p, std::size_t n) {
            if (with_md5) digest.update(p, n);
        });
        in_file.offset += field;
        merge(py::bytes(rest));
        return true;
    };
    try {
        wire::read_field_runs(reader.sized() ? reader.size() : streamed.size(), run_bytes, read, open, close, stream);
    } catch (...) {
        // a refused file leaves nothing held
        for (const std::string& h : handles) content_store().drop(h.data(), h.size());
        throw;
    }
    file.md5 = py::str(with_md5 ? digest.hexdigest() : std::string());
    return file;
}

void check_configured_names(py::handle graph_def, py::handle names, NameRole role) {
    // the few names configured are looked for, not every node's name held
    std::unordered_set<std::string> missing;
    for (py::handle n : names) missing.insert(str_of(n));
    if (missing.empty()) return;
    each_node_name(graph_def, [&](const std::string& n) { missing.erase(n); });
    const char* setting = role == NameRole::Input ? "INPUT_OPS" : "OUTPUT_OPS";
    const char* what = role == NameRole::Input ? "input" : "output";
    for (py::handle n : names)
        if (missing.count(str_of(n)))
            throw CompileExit(std::string("[ERROR] config ") + setting + " error, no " + what + " op called \"" +
                              validation::escaped(str_of(n), '"') + "\"");
}

LoadedGraph load_frozen_graph(const std::string& path, const LoadSettings& given_settings, ModelFile file,
                              bool record_md5, StageClock& clock, bool keep_contents_held, py::handle named) {
    LoadSettings settings = given_settings;
    // The file read and parsed a run of whole fields at a time, unless the caller has done so.
    if (file.graph_def.is_none()) {
        ModelFile read = read_model(path, record_md5);
        file.graph_def = std::move(read.graph_def);
        file.md5 = std::move(read.md5);
    }
    LoadedGraph loaded;
    loaded.md5 = record_md5 ? std::move(file.md5) : py::object(py::str(""));
    // Validated before any transform or TensorFlow call sees the graph; a graph of
    // TensorFlow's own classes (a host's) is read into the compiler's by its bytes.
    py::object graph_def = import("npu_compiler.platform.graphdef_support").attr("graph_records")(std::move(file.graph_def));
    try {
        if (!named.is_none()) loaded.interface = named_interface(settings, graph_def, named);
        if (settings.first_generation) read_batch_matmul_v2(graph_def);
        // the first generation compiles while loops (a cycle through a NextIteration stands,
        // as its builder orders them) and softmax heads: a refused Softmax there gets no
        // remedy of dropping it
        validate_graph_def(graph_def, file.factory, settings.first_generation ? "" : settings.target,
                           !settings.first_generation, settings.first_generation);
        check_configured_names(graph_def, settings.input_ops, NameRole::Input);
        check_configured_names(graph_def, settings.output_ops, NameRole::Output);
        // the first generation compiles conditionals: a Switch named as an output is refused
        // naming what to name instead; so is a TensorArray's flow, which holds no data
        if (settings.first_generation) {
            std::vector<std::string> outputs;
            for (py::handle n : settings.output_ops) outputs.push_back(str_of(n));
            check_first_generation_outputs(graph_def, outputs);
        }
        loaded.input_order = inputs_in_file_order(settings, graph_def);
        if (named.is_none()) loaded.interface = settings_interface(settings, loaded.input_order);
        clock.mark("load");
        // The parse is handed over: the rewrites write their result over it.
        loaded.graph_def = rewrite(settings, graph_def);
    } catch (...) {
        // a refused graph leaves nothing in the content store
        name("drop_contents")(name("content_handles")(graph_def));
        throw;
    }
    // Unless the compile takes them from the store, the contents held apart since the read
    // go back into the graph, held there alone.
    if (!keep_contents_held) write_back_contents(loaded.graph_def);
    clock.mark("rewrites");
    return loaded;
}

}  // namespace npu::graphdef_driver
