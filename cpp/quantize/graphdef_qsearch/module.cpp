// npu_compiler.v120.graphdef_qsearch: fixed-point fraction lengths (Q) of a TensorFlow
// model's weights and layer outputs. Weight Q from the constants, layer-output Q from
// calibration runs of the float model (absolute range, or KL divergence), then one Q
// shared by associated operators. Histograms, smoothing, the KL search and the Q rules
// run in the plain C++ core; TensorFlow runs the graph.
#include "bind_qsearch.hpp"
#include "host/tf_host.hpp"

using namespace npu;

NPU_MODULE(graphdef_qsearch, m) {
    m.attr("np") = import("numpy");
    m.attr("tf") = import_tf_v1("calibration");
    m.attr("get_shape_num") = import_module("numeric_support").attr("get_shape_num");
    qsearch::bind_q_rules(m);
    qsearch::bind_kl(m);
    qsearch::bind_tuning(m);
    qsearch::bind_calibration(m);
}
