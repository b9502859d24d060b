// npu_compiler.v120.graphdef_folds: the fusion patterns of the TensorFlow compile driver.
#include "bind_folds.hpp"
#include "host/late_names_host.hpp"

using namespace npu;

namespace {

// The compiler's own GraphDef classes hold the messages of all three names: bound when
// first read, no fold reads them.
const LateName LATE_NAMES[] = {
    {"tensor_shape_pb2", "npu_compiler.platform.graphdef_proto", nullptr},
    {"types_pb2", "npu_compiler.platform.graphdef_proto", nullptr},
    {"attr_value_pb2", "npu_compiler.platform.graphdef_proto", nullptr},
};

}  // namespace

NPU_MODULE(graphdef_folds, m) {
    m.doc() = "Fusion patterns of the TensorFlow compile driver.";
    m.attr("np") = import("numpy");
    m.attr("graphdef_layers") = graphdef_folds::layers();
    m.attr("GraphEdit") = graphdef_folds::graph_edit();
    serve_late_names(m, LATE_NAMES);
    m.attr("Config") = config();
    py::object base = folds::make_fold_base(m);
    graphdef_folds::bind_biasadd_folds(m, base);
    graphdef_folds::bind_batch_norm_fold(m, base);
    graphdef_folds::bind_selu_fold(m, base);
    // The ReLU forms first, so a whole Conv2D -> BiasAdd -> Relu chain becomes one operator
    // before the bias-add forms search. The batch-norm fold is defined here but never in
    // the list: under FUSE_BN the loader folds batch norms in the GraphDef, leaving out
    // those EXCLUDE_FUSE_BN_OPS names, and the list is the same whatever the settings were
    // when the module was first imported.
    py::list folds;
    for (const char* name : {"FoldConv2DBiasAddRelu", "FoldDepthwiseConv2dBiasAddRelu", "FoldConv2DBiasAdd",
                             "FoldDepthwiseConv2dBiasAdd", "FoldFusedSubSelu"})
        folds.append(m.attr(name));
    m.attr("fold_class_list") = folds;
}
