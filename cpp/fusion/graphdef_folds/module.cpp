// npu_compiler.v120.graphdef_folds: the fusion patterns of the TensorFlow compile driver.
#include "bind_folds.hpp"

using namespace npu;

NPU_MODULE(graphdef_folds, m) {
    m.doc() = "Fusion patterns of the TensorFlow compile driver.";
    m.attr("np") = import("numpy");
    m.attr("graphdef_layers") = graphdef_folds::layers();
    m.attr("GraphEdit") = graphdef_folds::graph_edit();
    // the compiler's own GraphDef classes hold the messages of all three names
    py::module_ proto = import("npu_compiler.platform.graphdef_proto");
    for (const char* name : {"tensor_shape_pb2", "types_pb2", "attr_value_pb2"}) m.attr(name) = proto;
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
