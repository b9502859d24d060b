// The GRU operator and SubGru, the view of one of its outputs. Shapes, scratch, weights,
// commands and the views are plain C++ (gru_hooks.hpp) over the lowering's GRU plan; a GRU
// of known inputs is PyTorch's own torch.nn.GRU at compile time, with the model's weights.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "gru_hooks.hpp"
#include "lowering/bind_weights.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kSubGru[] = "SubGru";
constexpr char kGru[] = "Gru";

bool truth_of(py::handle v) {
    const int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The converter's attributes, read at each hook's entry.
gru::GruAttrs gru_attrs(const Operation& op) {
    gru::GruAttrs a;
    a.has_biasadd = truth_of(item(op.attrs_, "has_biasadd"));
    a.num_layers = item(op.attrs_, "num_layers").cast<int64_t>();
    a.batch_first = truth_of(item(op.attrs_, "batch_first"));
    return a;
}

int64_t sub_index(const Operation& op) { return item(op.attrs_, "sub_index").cast<int64_t>(); }

// torch.nn.GRU with the model's weights on the known sequence and initial state, gradients
// off: the output sequence and the final states, flat.
std::pair<py::array_t<float>, py::array_t<float>> run_gru(Operation& op, const gru::GruAttrs& a) {
    py::module_ torch = import("torch");
    py::object float32 = torch.attr("float32");
    auto tensor_of = [&](Operation& in) {
        return torch.attr("tensor")(in.value(), py::arg("dtype") = float32).attr("contiguous")().attr("view")(
            to_list(in.held_dims()));
    };
    const Shape data = op.input(0).held_dims(), state = op.input(1).held_dims();
    // the input sizes are read off the last dimensions: a shape of another rank (an input
    // whose shape was set since) is refused before any is read
    if (data.size() < 2 || data.size() > 3 || state.size() < 2 || state.size() > 3)
        fail_value("[ERROR] GRU " + op.name_ + " reads a sequence of shape " + list_text(data) + " and a state of shape " +
                   list_text(state) + ": a GRU takes a sequence and a state of rank 2 or 3");
    py::object no_grad = torch.attr("no_grad")();
    no_grad.attr("__enter__")();
    try {
        py::object layer = torch.attr("nn").attr("GRU")(
            py::arg("input_size") = data.back(), py::arg("hidden_size") = state.back(),
            py::arg("num_layers") = a.num_layers, py::arg("bias") = a.has_biasadd, py::arg("batch_first") = a.batch_first);
        const size_t per_layer = a.has_biasadd ? 4 : 2;
        const char* names[] = {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"};
        py::object parameter = torch.attr("nn").attr("Parameter");
        for (int64_t l = 0; l < a.num_layers; ++l)
            for (size_t k = 0; k < per_layer; ++k)
                py::setattr(layer, (names[k] + std::to_string(l)).c_str(),
                            parameter(tensor_of(op.input(2 + static_cast<size_t>(l) * per_layer + k))));
        py::tuple result = layer(tensor_of(op.input(0)), tensor_of(op.input(1)));
        auto flat = [](py::handle t) {
            return py::array_t<float>(t.attr("contiguous")().attr("view")(-1).attr("numpy")());
        };
        auto out = std::make_pair(flat(result[0]), flat(result[1]));
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
    } catch (...) {
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

class SubGru : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kSubGru, FORBIDDEN> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        gru::sub_gen_shape(*this, sub_index(*this));
        return true;
    }
    void prepare_content() override { gru::sub_prepare_content(*this, sub_index(*this)); }
    void set_ref_info() override { gru::sub_set_ref_info(*this, sub_index(*this)); }
};

class Gru : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|UPDATE_WEIGHTS|WRITE_OP_CMD, kGru, FORBIDDEN> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        gru::gen_shape(*this, gru_attrs(*this));
        return true;
    }
    // With every input known: the module's outputs, kept back to back as the buffer holds
    // them and shown to the host as the pair of flat lists.
    void prepare_content() override {
        for (Operation* in : inputs())
            if (!in->is_content_prepared()) return;
        const gru::GruAttrs a = gru_attrs(*this);
        update_prepared_info();
        auto [sequence, states] = run_gru(*this, a);
        std::vector<float> both(sequence.data(), sequence.data() + sequence.size());
        both.insert(both.end(), states.data(), states.data() + states.size());
        py::list pair;
        pair.append(sequence.attr("tolist")());
        pair.append(states.attr("tolist")());
        const int64_t size = size_;  // the size stays the shape step's
        ir::write_value(*this, ir::Bulk(std::move(both)), view_of(pair));
        size_ = size;
    }
    void acquire_tmp_size() override { gru::acquire_tmp_size(*this, gru_attrs(*this)); }
    void update_weights() override { gru::update_weights(*this, gru_attrs(*this), lower::host_value_weights()); }
    void write_op_cmd() override { gru::write_op_cmd(*this, gru_attrs(*this), lower::host_value_weights()); }

    // {"weight_ih_l<k>": CompressInfo or None, "weight_hh_l<k>": ...}, layer by layer.
    py::dict weights_compress_info() {
        py::dict out;
        py::object info = import_module("torch_layers").attr("CompressInfo");
        for (const gru::CompressionEntry& e : gru::compression_entries(*this, gru_attrs(*this)))
            out[py::str(e.key)] = e.weight ? compression_host(e.weight->weights_compression_, info) : py::none();
        return out;
    }
};

}  // namespace

void bind_gru(py::module_& m) {
    auto cls_SubGru = op_class<SubGru, Operation>(m, "SubGru");
    def_common_constructor(cls_SubGru);
    def_members(cls_SubGru, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Gru = op_class<Gru, Operation>(m, "Gru");
    def_common_constructor(cls_Gru);
    def_members(cls_Gru, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"update_weights", {}, "Inputs in order: the data, the initial hidden state, then for each layer k weight_ih_k, weight_hh_k, bias_ih_k and bias_hh_k."}, {"write_op_cmd", {}, "One time step of one layer, repeated for every step and layer: ih_mm and hh_mm (the three input and the three hidden projections with bias), add_r and sigmoid_r give r_t, add_z and sigmoid_z give z_t, mul_n, add_n and tanh_n give n_t = tanh(W_in x_t + b_in + r_t * (W_hn h + b_hn)), rsub_z gives 1 - z_t, mul_nrz, mul_hz and add_o give h_t = (1 - z_t) * n_t + z_t * h."}});
    cls_Gru.def_property_readonly("_weights_compress_info", &Gru::weights_compress_info);
}

}  // namespace npu::torch_ops
