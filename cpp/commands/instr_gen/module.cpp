// npu_compiler.d180.instr_gen: the NPU command-word generator. Command kinds and field
// tables, field packing, op-command tiling, dispatch of command requests, and the
// finishing of command streams.
#include "bind_chain.hpp"
#include "bind_command_classes.hpp"
#include "host/python_host.hpp"
#include "bind_completions.hpp"
#include "bind_dispatch.hpp"
#include "bind_frame.hpp"
#include "bind_weight_layout.hpp"
#include "dimension_fields.hpp"


using namespace npu;

NPU_MODULE(instr_gen, m) {
    m.doc() = "NPU command-word generator: command kinds, field tables, packing, tiling, dispatch and chaining.";
    instr::frame::bind_imports(m);
    instr::frame::bind_constants(m);
    instr::create_classes(m);
    instr::dispatch::bind(m);       // get_tmp_size, gen_op_cmd, update_weights
    instr::chain::bind(m);          // remove_next_addr, set_last_cmd
    instr::completions::bind(m);    // prune, compress, get_model_bw_info
    instr::layout::bind_layout_entry(m);  // layout_weights
    py::list dimension_fields;  // (table attribute, field) of each field a model's dimension reaches
    for (const instr::DimensionField& d : instr::DIMENSION_FIELDS)
        dimension_fields.append(py::make_tuple(std::string(d.table->attr), std::string(d.field)));
    m.attr("DIMENSION_FIELDS") = py::tuple(dimension_fields);
}
