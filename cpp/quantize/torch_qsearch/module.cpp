// npu_compiler.v122.torch_qsearch: fixed-point fraction lengths (Q) of a TorchScript
// model's weights and layer outputs. Weight Q from the constants' values, layer-output Q
// from calibration runs of the float model over a feature file (the model rewired so that
// one run returns every tensor observed), then one Q shared by associated operators and
// floors under the inputs of Sigmoid and Tanh. The Q rule, the feature lines and the
// association groups are the plain C++ the TensorFlow calibration runs; torch runs the model.
#include "bind_torch_qsearch.hpp"

using namespace npu;

NPU_MODULE(torch_qsearch, m) {
    m.attr("torch") = import("torch");
    m.attr("np") = import("numpy");
    m.attr("get_shape_num") = import_module("numeric_support").attr("get_shape_num");
    torch_qsearch::bind_q_rules(m);
    torch_qsearch::bind_tuning(m);
    torch_qsearch::bind_calibration(m);
}
