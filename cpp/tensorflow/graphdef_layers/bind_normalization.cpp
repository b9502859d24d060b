// Batch normalisation on the host: OpsFusedBatchNorm over the hook bodies of
// normalization.cpp and its node's attributes.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "normalization.hpp"

namespace npu::ops {
namespace {

// Batch normalisation over five inputs. The node's attributes are read at the weight step and not
// in the constructor, so a bad attribute does not show until then.
class OpsFusedBatchNorm : public Operator, public BatchNormFields {
public:
    OpsFusedBatchNorm(const OpArgs& args) : Operator(args) {
        type_ = "FusedBatchNorm";
        cmd_op = "BN";
        input_num_ = 5;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override { return batch_norm_gen_shape(*this); }
    void prepare_content() override { batch_norm_prepare_content(*this); }
    void update_weights() override {
        // Must come first, because the weight step is handed the fields this fills. Each call
        // reads the node again.
        read_attrs();
        batch_norm_update_weights(*this, *this, graphdef_weights());
    }
    void write_op_cmd() override {
        // Does not read the attributes itself; the fields hold what the last `update_weights` left
        // in them.
        records::write_recorded(*this, [&](lower::RequestRecord& r) { batch_norm_write_op_cmd(*this, *this, r); });
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return batch_norm_flops(*this); }

private:
    // The node's attributes as the weight step reads them, each read once it is looked at.
    void read_attrs() {
        // An absent attribute is kept as an empty optional, distinct from an explicit false.
        is_training = has_node_attr(*this, "is_training") ? std::optional<bool>(attr_bool(*this, "is_training"))
                                                          : std::nullopt;
        // An absent `is_training` counts as true. In both cases `data_format` and `epsilon` are
        // not read and keep their earlier values; only an explicit false goes on to them.
        if (is_training.value_or(true)) return;
        data_format = has_node_attr(*this, "data_format") ? std::optional<std::string>(attr_bytes(*this, "data_format"))
                                                          : std::nullopt;
        epsilon = has_node_attr(*this, "epsilon")
                      ? std::optional<double>(attr_float(*this, "epsilon"))
                      : std::nullopt;
    }
};

}  // namespace

void bind_normalization(py::module_& m) {
    auto bn = op_class<OpsFusedBatchNorm, Operator>(m, "OpsFusedBatchNorm", " batch norm ");
    def_constructor(bn);
    def_hooks(bn, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops
