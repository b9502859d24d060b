// The operator families, one description per class: base, documentation, the
// values the constructor sets and the members in source order. Hooks whose bodies
// belong to a family's own compile support are bound as pending members until
// that support is built; the cost and forwarding members are complete here.
#include "attr_parsers.hpp"
#include "class_tables.hpp"
#include "module_names.hpp"

namespace npu::graphdef {
namespace {

// ---- member bodies shared by several classes ------------------------------------

// flops_<kind>(input shapes, output shape, {}) of the cost statistics.
Member flops_of_inputs(const char* flop_function) {
    // The cost function is looked up by name when get_flops is called, not when the table is
    // built. The lambda holds the bare pointer, so the name must be a string literal or live as
    // long as the class.
    return method("get_flops", {}, [flop_function](py::handle self, const Args&) -> py::object {
        return module_name(flop_function)(input_shapes(self), self.attr("_shape"), py::dict());
    });
}

// Fails `message` when every input is known at compile time: the hardware path
// computes these operators, compile-time evaluation is not supported.
Member refuses_constant_inputs(const char* message) {
    // Returns None while at least one input is unknown, which leaves the value to be computed at
    // run time. The test goes through the operator's own input_content_prepared. The message is
    // held as a pointer, so pass a literal.
    return method("prepare_content", {}, [message](py::handle self, const Args&) -> py::object {
        if (py::bool_(self.attr("input_content_prepared")(self.attr("_input_ops")))) fail(message);
        return py::none();
    });
}

// Goes through the Python attribute, so the member bound on the class at call time is used,
// including one bound later over the pending one of OpsMcuTwoInputs.
py::object mcu_struct_content(py::handle self, const char* calc_type) {
    return self.attr("_acquire_mcu_struct_content")(calc_type);
}

// Counts the elements of input 1, plus those of input 2 when has_biasadd is true: weights [256,
// 10] with a bias of [10] give 2560 + 10 = 2570. Input 2 is not touched without the flag, so
// operators with two inputs can use this too.
py::object matmul_weights_num(py::handle self, const Args& a) {
    int64_t n = element_count(input_op(self, 1).attr("shape"));
    if (py::bool_(a[0])) n += element_count(input_op(self, 2).attr("shape"));
    return py::int_(n);
}

// Orders the two inputs by element count, not by rank. [16] and [1, 8, 8, 16] come back swapped,
// as 16 < 1024; equal counts keep their order. The result does not tell whether a swap took place,
// so a caller for which operand order matters, as in a subtraction, must find that out itself.
py::object larger_and_smaller(py::handle, const Args& a) {
    py::object first = a[0][py::int_(0)], second = a[0][py::int_(1)];
    if (element_count(first.attr("shape")) >= element_count(second.attr("shape"))) return py::make_tuple(first, second);
    return py::make_tuple(second, first);
}

// Argument supplier for a forwarded call that passes one fixed flag; the operator itself is
// ignored.
ArgsOf with(bool flag) {
    return [flag](py::handle) { return Args{py::bool_(flag)}; };
}
// Supplies the shape of input 0 and a fixed flag. The shape is read from the operator at the call,
// since no operator exists yet while the descriptions are built.
ArgsOf first_input_shape_and(bool flag) {
    return [flag](py::handle self) { return Args{input_op(self, 0).attr("shape"), py::bool_(flag)}; };
}

// The inputs after the first (Concat: the axis leads) or before the last (ConcatV2).
ArgsOf data_inputs_and_shape(bool axis_first) {
    // Drops the axis operand, so that the base's write_op_cmd sees data tensors only. With four
    // inputs, Concat's [axis, a, b, c] and ConcatV2's [a, b, c, axis] both give [a, b, c]. The
    // output shape is read at the same moment, so it must be inferred before commands are written.
    return [axis_first](py::handle self) {
        py::list inputs = self.attr("_input_ops");
        py::list data;
        const size_t n = inputs.size();
        // The bounds are 1 to n for a leading axis and 0 to n - 1 for a trailing one. n is
        // unsigned, so an empty list needs its own case: n - 1 would wrap to a huge bound.
        for (size_t i = axis_first ? 1 : 0; i < (axis_first ? n : (n ? n - 1 : 0)); ++i) data.append(inputs[i]);
        return Args{data, self.attr("_shape")};
    };
}

// ---- class descriptions ------------------------------------------------------------

std::vector<InitStep> npu_op(int64_t inputs, const char* type) {
    // The common start of the constructor steps for NPU operators; callers append their own steps
    // behind these.
    return {set_int("_input_num", inputs), set_str("_device", "npu"), set_str("_type", type)};
}

// Sets the type alone: input count, device and cmd_op stand in the description of OpsMcuTwoInputs.
// calc_type is the word handed to the MCU command content and differs in case from the graph type.
ClassDescription mcu_binary(const char* name, const char* type, const char* calc_type) {
    // The public member takes no argument and supplies the calc_type fixed for this class to the
    // base's underscored member, which expects one.
    return {name, "OpsMcuTwoInputs", nullptr, {set_str("_type", type)},
            {constructor(), method("acquire_mcu_struct_content", {}, [calc_type](py::handle self, const Args&) {
                 return mcu_struct_content(self, calc_type);
             })}};
}

// Builds the three matrix multiplies over OpsMatMulBase. The type is the class name without its
// "Ops" prefix, so "OpsMatMul" gives "MatMul"; a name without those three letters in front would
// yield a wrong type. inputs and has_biasadd must agree: 3 with a bias, 2 without.
ClassDescription matmul(const char* name, int64_t inputs, bool has_biasadd, bool batched) {
    std::vector<InitStep> init = npu_op(inputs, name + 3);
    init.push_back(set_bool("_is_resident", false));
    // Starts as None and is read only when update_weights runs, so the data shape has to be stored
    // before that call.
    if (batched) init.push_back(set_none("_data_shape"));
    // The batched form passes the stored data shape instead of that of input 0, and always false
    // for the bias. A batched class with a bias would therefore count the bias in get_weights_num
    // but not announce it to _update_weights, so batched and has_biasadd must not be combined.
    ArgsOf layout_args = batched ? ArgsOf([](py::handle self) {
        return Args{self.attr("_data_shape"), py::bool_(false)};
    }) : first_input_shape_and(has_biasadd);
    return {name, "OpsMatMulBase", nullptr, init,
            {constructor(), pending("gen_shape"), pending("prepare_content"),
             forward("update_weights", "OpsMatMulBase", "_update_weights", layout_args, false),
             forward("write_op_cmd", "OpsMatMulBase", "write_op_cmd"),
             forward("get_weights_num", "OpsMatMulBase", "get_weights_num", with(has_biasadd)),
             forward("get_flops", "OpsMatMulBase", "get_flops", with(has_biasadd))}};
}

// Both choices for get_weights_num give 0 at present, because the member of OpsArithBase returns
// zero itself. The difference shows once the base's count changes: the forwarding classes follow
// it, the others stay at 0.
ClassDescription arithmetic(const char* name, const char* type, bool base_weights_num) {
    return {name, "OpsArithBase", nullptr, {set_str("_device", "npu"), set_str("_type", type)},
            {constructor(),
             base_weights_num ? forward("get_weights_num", "OpsArithBase", "get_weights_num")
                              : returns_zero("get_weights_num"),
             flops_of_inputs("flops_arithmetic")}};
}

// Input count, device and residency come from OpsActiveBase. Its two cost members return zero, so
// the forwarded weights and flops are zero as well.
ClassDescription activation(const char* name, const char* doc) {
    return {name, "OpsActiveBase", doc, {set_str("_type", name + 3)},
            {constructor(), pending("prepare_content"), pending("write_op_cmd"),
             forward("get_weights_num", "OpsActiveBase", "get_weights_num"),
             forward("get_flops", "OpsActiveBase", "get_flops")}};
}

// axis_first must match the operator's input order, because it decides which end of the input list
// is dropped before the base writes the copies. A wrong value would pass the axis on as data and
// lose a tensor.
ClassDescription concat(const char* name, const char* doc, bool axis_first) {
    return {name, "OpsConcatBase", doc, {set_int("_input_num", 2), set_str("_type", name + 3)},
            {constructor(), pending("gen_shape"), pending("prepare_content"),
             forward("write_op_cmd", "OpsConcatBase", "write_op_cmd", data_inputs_and_shape(axis_first)),
             forward("get_weights_num", "OpsConcatBase", "get_weights_num"),
             forward("get_flops", "OpsConcatBase", "get_flops")}};
}

// Builds the slice classes; with masks set, the constructor also parses the node's attributes.
ClassDescription slice(const char* name, const char* doc, int64_t inputs, bool masks) {
    std::vector<InitStep> init = npu_op(inputs, name + 3);
    std::vector<Member> members;
    // The constructor step and the member go in together: the description of OpsSliceBase holds no
    // _parse_attrs, so the step alone would have no slice parser to call.
    if (masks) {
        init.push_back(call_parse_attrs());
        members.push_back(method("_parse_attrs", {}, parse_strided_slice_attrs));
    }
    // Appended one by one so that they follow _parse_attrs when there is one and keep the source
    // order of the members.
    for (Member m : {constructor(), pending("gen_shape"), pending("prepare_content"),
                     forward("get_weights_num", "OpsSliceBase", "get_weights_num"),
                     forward("get_flops", "OpsSliceBase", "get_flops")})
        members.push_back(m);
    return {name, "OpsSliceBase", doc, init, members};
}

// The _parse_attrs that the constructor step needs stands in OpsReduceBase, as do shape inference,
// compile-time evaluation and the writing of commands. A reduction of its own kind differs here by
// type and documentation only.
ClassDescription reduce(const char* name, const char* doc) {
    std::vector<InitStep> init = npu_op(2, name + 3);
    init.push_back(call_parse_attrs());
    init.push_back(set_bool("_is_resident", false));
    init.push_back(set_str("cmd_op", "Reduce"));
    return {name, "OpsReduceBase", doc, init,
            {constructor(), returns_zero("get_weights_num"), forward("get_flops", "OpsReduceBase", "get_flops")}};
}

// Shape operators: no command, no weights, no operations.
ClassDescription shape_op(const char* name, const char* doc, int64_t inputs, bool squeeze) {
    // The "ignore" device goes with a write_op_cmd that does nothing: these operators change the
    // shape and leave the elements as they are, or deliver the shape itself.
    std::vector<InitStep> init = {set_int("_input_num", inputs), set_str("_device", "ignore"),
                                  set_str("_type", name + 3)};
    std::vector<Member> members;
    // Squeeze alone takes its dimensions from an attribute; the other shape operators have none to
    // parse.
    if (squeeze) {
        init.push_back(call_parse_attrs());
        members.push_back(method("_parse_attrs", {}, parse_squeeze_attrs));
    }
    for (Member m : {constructor(), pending("gen_shape"), pending("prepare_content"), returns_none("write_op_cmd"),
                     returns_zero("get_weights_num"), returns_zero("get_flops")})
        members.push_back(m);
    return {name, "OpsBase", doc, init, members};
}

// The four convolution classes share one base that holds a plain and a depthwise version of each
// hook. This function binds the public hook names to one of the two sets. inputs must be 3 with a
// bias and 2 without.
ClassDescription convolution(const char* name, int64_t inputs, bool depthwise, bool has_biasadd) {
    std::vector<InitStep> init = npu_op(inputs, name + 3);
    init.push_back(call_parse_attrs());
    init.push_back(set_bool("_is_resident", false));
    // These names must match members described for OpsConv2DBase. They are plain strings, so the
    // C++ compiler does not notice a misspelt one. For OpsDepthwiseConv2dNative, gen_shape thus
    // leads to ds_conv2d_gen_shape.
    const char* gen_shape = depthwise ? "ds_conv2d_gen_shape" : "conv2d_gen_shape";
    const char* update = depthwise ? "ds_conv2d_update_weights" : "conv2d_update_weights";
    const char* tmp = depthwise ? "ds_conv2d_acquire_tmp_size" : "conv2d_acquire_tmp_size";
    const char* write = depthwise ? "ds_conv2d_write_op_cmd" : "conv2d_write_op_cmd";
    const char* flops = depthwise ? "get_ds_conv2d_flops" : "get_conv2d_flops";
    // The weight count is the one cost member shared by both kinds; flops are counted per kind.
    // The bias flag has to reach weights, commands and both counts alike, or the counts would
    // disagree with what is written.
    return {name, "OpsConv2DBase", nullptr, init,
            {constructor(), forward("gen_shape", "OpsConv2DBase", gen_shape),
             forward("update_weights", "OpsConv2DBase", update, with(has_biasadd), false),
             forward("acquire_tmp_size", "OpsConv2DBase", tmp, nullptr, false),
             forward("write_op_cmd", "OpsConv2DBase", write, with(has_biasadd), false),
             forward("get_weights_num", "OpsConv2DBase", "get_weights_num", with(has_biasadd)),
             forward("get_flops", "OpsConv2DBase", flops, with(has_biasadd))}};
}

// Device, cmd_op, shape inference and the attribute parser come from OpsPoolBase. The refusal
// names the concrete operator, so each class brings its own text.
ClassDescription pool(const char* name, const char* refusal) {
    return {name, "OpsPoolBase", nullptr,
            {set_str("_type", name + 3), call_parse_attrs(), set_bool("_is_resident", false)},
            {constructor(), refuses_constant_inputs(refusal), pending("write_op_cmd"), returns_zero("get_weights_num"),
             forward("get_flops", "OpsPoolBase", "get_flops")}};
}

// The flags tell which hooks a class has of its own. Without writes it inherits write_op_cmd from
// OpsUnitaryBase, without scratch it describes no acquire_tmp_size, and without counts_flops its
// flops are zero.
ClassDescription unary(const char* name, const char* cmd_op, bool writes, bool scratch, bool counts_flops) {
    std::vector<InitStep> init = {set_str("_type", name + 3)};
    // A null cmd_op means that this description sets none, as for Square and Rsqrt; passing null
    // on to set_str would be no substitute.
    if (cmd_op) init.push_back(set_str("cmd_op", cmd_op));
    std::vector<Member> members = {constructor(), pending("prepare_content")};
    if (scratch) members.push_back(pending("acquire_tmp_size"));
    if (writes) members.push_back(pending("write_op_cmd"));
    members.push_back(returns_zero("get_weights_num"));
    members.push_back(counts_flops ? pending("get_flops") : returns_zero("get_flops"));
    return {name, "OpsUnitaryBase", nullptr, init, members};
}

// Inserted conversion and copy, and Abs: one input on the NPU.
ClassDescription single_input(const char* name, const char* type, bool scratch) {
    // The type is a parameter and not cut from the name, because OpsCopy carries the type "copy"
    // in lower case.
    std::vector<Member> members = {constructor(), pending("gen_shape"), pending("prepare_content")};
    if (scratch) members.push_back(pending("acquire_tmp_size"));
    for (Member m : {pending("write_op_cmd"), returns_zero("get_weights_num"), returns_zero("get_flops")})
        members.push_back(m);
    return {name, "OpsBase", nullptr,
            {set_int("_input_num", 1), set_str("_device", "npu"), set_str("_type", type),
             set_bool("_is_resident", false)},
            members};
}

// SpaceToBatchND and BatchToSpaceND: only folded into a dilated convolution.
ClassDescription dilation_helper(const char* name, const char* unsupported) {
    // Shape inference and compile-time preparation work as for other operators, but an operator
    // that was not folded away stops with the given message as soon as its commands, weights or
    // flops are asked for.
    return {name, "OpsBase", nullptr,
            {set_int("_input_num", 3), set_str("_device", "ignore"), set_str("_type", name + 3),
             set_bool("_is_resident", false)},
            {constructor(), pending("gen_shape"), pending("prepare_content"), not_supported("write_op_cmd", unsupported),
             not_supported("get_weights_num", unsupported), not_supported("get_flops", unsupported)}};
}

// This text and those below become the documentation of the Python classes. The four-space indents
// and the last line of blanks give them the layout of a docstring inside a class body.
const char* const CONCAT_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat(0, [t1, t2]) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat(1, [t1, t2]) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";
const char* const CONCAT_V2_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat([t1, t2], 0) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat([t1, t2], 1) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";
const char* const SUM_DOC =
    "Computes the sum of elements across dimensions of a tensor.\n\n"
    "    With x = [[1, 1, 1], [1, 1, 1]]: over axis 0 it gives [2, 2, 2], over axis 1\n"
    "    [3, 3], over both 6.\n    ";
const char* const MEAN_DOC =
    "Computes the mean of elements across dimensions of a tensor.\n\n"
    "    With x = [[1., 1.], [2., 2.]]: over axis 0 it gives [1.5, 1.5], over axis 1\n"
    "    [1., 2.], over both 1.5.\n    ";
const char* const RESHAPE_DOC =
    "Given `tensor`, this operation returns a tensor that has the same values\n"
    "    as `tensor` with shape `shape`.\n\n"
    "    One component of `shape` may be -1: its size is computed so that the total\n"
    "    size stays the same. A tensor of 9 elements reshaped to [3, -1] has shape [3, 3].\n    ";
// The dimensions count from 0 in the original shape: in [1, 2, 1, 3, 1, 1], positions 2 and 4 go
// and the ones at 0 and 5 stay.
const char* const SQUEEZE_DOC =
    "Removes dimensions of size 1 from the shape of a tensor.\n\n"
    "    A tensor of shape [1, 2, 1, 3, 1, 1] squeezes to [2, 3]; with squeeze_dims\n"
    "    [2, 4] it squeezes to [1, 2, 3, 1].\n    ";
const char* const EXPAND_DIMS_DOC =
    "Inserts a axisension of 1 into a tensor's shape.\n\n"
    "    A tensor of shape [2] expands at axis 0 to [1, 2], at axis 1 or -1 to [2, 1].\n    ";
const char* const TRANSPOSE_DOC =
    "Shuffle dimensions of x according to a permutation.\n\n"
    "    The output y has y.shape[i] == x.shape[perm[i]]. [[1, 2, 3], [4, 5, 6]] with\n"
    "    perm [1, 0] gives [[1, 4], [2, 5], [3, 6]].\n    ";
// The last two lines say that input 0 names the dimension to split and input 1 holds the data, so
// the data is not the first input here.
const char* const SPLIT_DOC =
    " Splits a tensor into `num_split` tensors along one dimension.\n"
    "    A tensor of shape [5, 30] split into 3 along dimension 1 gives three\n"
    "    tensors of shape [5, 10].\n"
    "    input_ops[0]: 指定哪个dim被分隔\n"
    "    input_ops[1]: 待分隔的数据\n    ";

}  // namespace

// Builds the whole list anew on each call. Bases are named by string, and each family base is
// added ahead of the classes that name it; keep this order, so that a single pass from front to
// back finds every family base already made. OpsBase is not in the list and must exist beforehand.
std::vector<ClassDescription> family_classes() {
    std::vector<ClassDescription> classes;
    // Takes the description by value and moves it in, which spares a second copy of its steps and
    // members.
    auto add = [&](ClassDescription desc) { classes.push_back(std::move(desc)); };

    // MCU-computed binary operators.
    add({"OpsMcuTwoInputs", "OpsBase", nullptr,
         {set_int("_input_num", 2), set_str("_device", "mcu"), set_str("cmd_op", "MCU"), set_none("_scalar_op")},
         {constructor(), pending("gen_shape"), pending("prepare_content"),
          pending("_acquire_mcu_struct_content", {"calc_type"}), pending("write_op_cmd")}});
    add(mcu_binary("OpsMaximum", "Maximum", "MAXIMUM"));
    add(mcu_binary("OpsMinimum", "Minimum", "MINIMUM"));
    // Pow has two inputs but the command kind of a tensor with a scalar, in line with its support
    // note: the exponent must be known at compile time. It derives from OpsBase directly, so it
    // gets none of the scalar and operand-order fields of OpsArithBase.
    add({"OpsPow", "OpsBase", nullptr,
         {set_int("_input_num", 2), set_str("_device", "npu"), set_str("_type", "Pow"),
          set_str("cmd_op", "TensorScalar")},
         {constructor(), pending("gen_shape"), pending("prepare_content"), pending("write_op_cmd"),
          returns_zero("get_weights_num"), flops_of_inputs("flops_arithmetic")}});

    // Matrix multiply.
    add({"OpsMatMulBase", "OpsBase", nullptr, {set_bool("_frozen_weight", true)},
         {constructor(), pending("_gen_shape", {"data_shape"}), pending("_update_weights", {"data_shape", "has_biasadd"}),
          pending("acquire_tmp_size"), pending("write_op_cmd"),
          method("get_weights_num", {"has_biasadd"}, matmul_weights_num),
          pending("get_flops", {"has_biasadd"})}});
    add(matmul("OpsMatMul", 2, false, false));
    // The batched variant, with its own _data_shape in place of the shape of input 0.
    add(matmul("OpsBatchMatMulV2", 2, false, true));
    // The bias is input 2, which the weight count adds to the weights.
    add(matmul("OpsMatMulBiasAdd", 3, true, false));

    // Two-input arithmetic.
    add({"OpsArithBase", "OpsBase", nullptr,
         {set_int("_input_num", 2), set_str("_device", "npu"), set_bool("_is_resident", false),
          set_bool("_is_expand_scalar", false), set_bool("_is_rscalar", false)},
         {constructor(), method("_get_large_small_op", {"input_ops"}, larger_and_smaller),
          pending("_get_matmul_batch_out", {"cmd_op", "small_op"}),
          pending_class_method("get_cmd_op", {"input0_shape", "input1_shape", "shape", "calc_type"}),
          pending("gen_shape"), pending_class_method("calc_binary", {"data_a", "data_b", "calc_type"}),
          pending("prepare_content"), pending("update_weights"), pending("acquire_tmp_size"), pending("write_op_cmd"),
          returns_zero("get_weights_num")}});
    add(arithmetic("OpsAddV2", "AddV2", true));
    add(arithmetic("OpsAdd", "Add", true));
    add(arithmetic("OpsSub", "Sub", true));
    add(arithmetic("OpsMul", "Mul", true));
    // Division is given a fixed zero weight count instead of the base's member.
    add(arithmetic("OpsDiv", "Div", false));
    add(arithmetic("OpsRealDiv", "RealDiv", false));
    // Takes the input count and the remaining hooks from OpsArithBase, but infers its own shape
    // and parses the node's attributes in the constructor.
    add({"OpsBiasAdd", "OpsArithBase", nullptr,
         {set_str("_device", "npu"), set_str("_type", "BiasAdd"), call_parse_attrs()},
         {method("_parse_attrs", {}, parse_bias_add_attrs), constructor(), pending("gen_shape"),
          method("get_weights_num", {}, [](py::handle self, const Args&) -> py::object {
              // The bias counts as weights, unlike the operands of the other arithmetic classes: a
              // bias of shape [64] gives 64.
              return py::int_(element_count(input_op(self, 1).attr("shape")));
          }),
          flops_of_inputs("flops_biasadd")}});

    // Activations.
    add({"OpsActiveBase", "OpsBase", nullptr,
         {set_int("_input_num", 1), set_str("_device", "npu"), set_bool("_is_resident", false)},
         {constructor(), pending("gen_shape"), returns_zero("get_weights_num"), returns_zero("get_flops")}});
    add(activation("OpsRelu", nullptr));
    add(activation("OpsRelu6", nullptr));
    add(activation("OpsSelu", nullptr));
    add(activation("OpsSigmoid", "result = 1 / (1 + exp(-x))"));
    add(activation("OpsTanh", nullptr));

    // Join.
    add({"OpsConcatBase", "OpsBase", "Concatenates tensors along one dimension.",
         {set_str("_device", "npu"), set_str("cmd_op", "Copy"), set_bool("_is_resident", false)},
         {constructor(), pending("gen_shape", {"axis", "data_ops"}), pending("write_op_cmd", {"input_ops", "out_shape"}),
          returns_zero("get_weights_num"), returns_zero("get_flops")}});
    // Concat has its axis as input 0, ConcatV2 as the last input; the flag must follow that.
    add(concat("OpsConcat", CONCAT_DOC, true));
    add(concat("OpsConcatV2", CONCAT_V2_DOC, false));
    // Pack's axis is an attribute, so there is no axis operand to drop and the class has its own
    // write_op_cmd instead of the forwarded one. Packing two tensors of shape [3] along axis 0
    // gives [2, 3].
    add({"OpsPack", "OpsConcatBase", "Packs a list of rank-`R` tensors into one rank-`(R+1)` tensor.",
         {set_int("_input_num", 1), set_str("_type", "Pack"), call_parse_attrs()},
         {method("_parse_attrs", {}, parse_pack_attrs), constructor(), pending("gen_shape"), pending("prepare_content"),
          pending("write_op_cmd"), forward("get_weights_num", "OpsConcatBase", "get_weights_num"),
          forward("get_flops", "OpsConcatBase", "get_flops")}});

    // Slice.
    add({"OpsSliceBase", "OpsBase", nullptr,
         {set_new_list("_begin"), set_new_list("_end"), set_new_list("_stride"), set_new_list("_axis")},
         {constructor(), pending("get_strided_len", {"in_shape", "begin", "end", "stride", "x"}),
          pending("transform_to_positive_index", {"value", "shape"}), pending("acquire_tmp_size"),
          pending("write_op_cmd"), returns_zero("get_weights_num"), returns_zero("get_flops")}});
    // The inputs are data, begin, end and strides; the masks are attributes, hence the parsing.
    // Slice below has data, begin and size, and no masks.
    add(slice("OpsStridedSlice", "Extracts a strided slice.", 4, true));
    add(slice("OpsSlice", "Extracts a slice.", 3, false));

    // Reduce.
    add({"OpsReduceBase", "OpsBase", nullptr, {set_none("_keep_dims")},
         {method("_parse_attrs", {}, parse_reduce_attrs), constructor(), pending("gen_shape"),
          pending_class_method("calc_reduce", {"data", "axis_num", "calc_type"}), pending("prepare_content"),
          pending("acquire_tmp_size"), pending("write_op_cmd"), returns_zero("get_weights_num"),
          pending("get_flops")}});
    add(reduce("OpsSum", SUM_DOC));
    add(reduce("OpsMean", MEAN_DOC));

    // Shape operators and transpose.
    add(shape_op("OpsShape", nullptr, 1, false));
    // The second input is the target shape, which the support note requires at compile time; the
    // same holds for the axis of ExpandDims.
    add(shape_op("OpsReshape", RESHAPE_DOC, 2, false));
    add(shape_op("OpsSqueeze", SQUEEZE_DOC, 1, true));
    add(shape_op("OpsExpandDims", EXPAND_DIMS_DOC, 2, false));
    // The second input is the permutation. Rows, columns and batch start at 0 and the channel at
    // 1; they are starting values, not a usable layout, until the operator's own shapes are known.
    add({"OpsTranspose", "OpsBase", TRANSPOSE_DOC,
         {set_int("_input_num", 2), set_str("_device", "cpu"), set_str("_type", "Transpose"),
          set_bool("_is_resident", false), set_int("_batch", 0), set_int("_row", 0), set_int("_col", 0),
          set_bool("_transpose_hwc_2_whc", false), set_int("_channel", 1)},
         {constructor(), pending("gen_shape"), pending("prepare_content"), pending("write_op_cmd"),
          pending("acquire_tmp_size"), returns_zero("get_weights_num"), returns_zero("get_flops")}});

    // Convolution.
    add({"OpsConv2DBase", "OpsBase", nullptr, {},
         {constructor(), method("_parse_attrs", {}, parse_conv2d_attrs), pending("prepare_content"),
          pending_class_method("gen_conv2d_info",
                               {"data_shape", "weight_shape", "strides", "padding", "dilations", "conv2d_type"}),
          pending_class_method("ds_acquire_tmp_size", {"data_op", "weight_op", "out_op"}),
          pending_class_method("dswrite_op_cmd", {"data_op", "weight_op", "out_op", "is_real_ds"}),
          pending("conv2d_gen_shape"), pending("conv2d_update_weights", {"has_biasadd"}),
          pending("conv2d_acquire_tmp_size"), pending("conv2d_write_op_cmd", {"has_biasadd"}),
          pending("ds_conv2d_gen_shape"), pending("ds_conv2d_update_weights", {"has_biasadd"}),
          pending("ds_conv2d_acquire_tmp_size"), pending("ds_conv2d_write_op_cmd", {"has_biasadd"}),
          pending("get_weights_num", {"has_biasadd"}), pending("get_conv2d_flops", {"has_biasadd"}),
          pending("get_ds_conv2d_flops", {"has_biasadd"})}});
    // In the four lines, the input count and the last flag go together, and the third argument
    // picks the depthwise hooks.
    add(convolution("OpsConv2D", 2, false, false));
    add(convolution("OpsConv2DBiasAdd", 3, false, true));
    add(convolution("OpsDepthwiseConv2dNative", 2, true, false));
    add(convolution("OpsDepthwiseConv2dBiasAdd", 3, true, true));

    // Pooling.
    add({"OpsPoolBase", "OpsBase", nullptr,
         {set_int("_input_num", 1), set_str("_device", "npu"), set_str("cmd_op", "Pool"),
          set_bool("_is_resident", false)},
         {constructor(), method("_parse_attrs", {}, parse_pool_attrs), pending("gen_shape"),
          returns_zero("get_weights_num"), pending("get_flops")}});
    add(pool("OpsMaxPool", "MaxPool prepare content is not supported"));
    add(pool("OpsAvgPool", "AvgPool prepare content is not supported"));

    // Unary math.
    add({"OpsUnitaryBase", "OpsBase", " exp, log ",
         {set_int("_input_num", 1), set_str("_device", "npu"), set_bool("_is_resident", false)},
         {constructor(), pending("gen_shape"), pending("write_op_cmd"), returns_zero("get_weights_num")}});
    // Exp and Log describe no write_op_cmd of their own and count zero flops; the other unary
    // operators do both themselves.
    add(unary("OpsExp", "TensorScalar", false, false, false));
    add(unary("OpsLog", "TensorScalar", false, false, false));
    add(unary("OpsSqrt", "TensorScalar", true, false, true));
    add(unary("OpsSquare", nullptr, true, false, true));
    // TensorRScalar makes write_scalar_request put the scalar first, the order that 1 / x needs;
    // with TensorScalar the tensor would be the left operand.
    add(unary("OpsReciprocal", "TensorRScalar", true, false, true));
    add(unary("OpsNeg", "TensorRScalar", true, false, true));
    // The one unary operator here that asks for scratch space.
    add(unary("OpsRsqrt", nullptr, true, true, true));

    // Split and its per-port view.
    add({"OpsSplit", "OpsBase", SPLIT_DOC,
         {set_int("_input_num", 2), set_str("_device", "npu"), set_str("_type", "Split"),
          set_bool("_is_resident", false), call_parse_attrs()},
         {method("_parse_attrs", {}, parse_split_attrs), constructor(), pending("gen_shape"),
          pending("prepare_content"), pending("write_op_cmd"), returns_zero("get_weights_num"),
          returns_zero("get_flops")}});
    // Writes no command and has no cost.
    add({"OpsSubSplit", "OpsBase", nullptr,
         {set_int("_input_num", 1), set_str("_device", "ignore"), set_str("_type", "SubSplit"),
          run([](py::handle self) {
              // The port is taken from the operator's name, so the name must be set before this
              // step runs. It is stored once: renaming the operator later does not change aux.
              py::setattr(self, "aux", py::int_(port_of_name(text_of(self.attr("_name")))));
          })},
         {constructor(), pending("gen_shape"), pending("prepare_content"), returns_none("write_op_cmd"),
          returns_zero("get_weights_num"), returns_zero("get_flops")}});

    // Conversion, copy and absolute value.
    add(single_input("OpsFp16ToFp32", "Fp16ToFp32", false));
    // The pending members stand here until complete_copy_operator binds the complete ones over
    // them.
    add(single_input("OpsCopy", "copy", false));
    // Unlike the two above, Abs asks for scratch space.
    add(single_input("OpsAbs", "Abs", true));

    // Layout.
    add(dilation_helper("OpsSpaceToBatchND", "SpaceToBatchND not supported"));
    add(dilation_helper("OpsBatchToSpaceND", "BatchToSpaceND not supported"));
    // Padding is carried out with Copy commands. All pad amounts start at 0, which adds nothing,
    // and the batch at 1, so a dimension that is never set stays unpadded.
    add({"OpsPad", "OpsBase", nullptr,
         {set_int("_input_num", 2), set_str("_device", "npu"), set_str("_type", "Pad"), set_str("cmd_op", "Copy"),
          set_bool("_is_resident", false), set_int("_dim4_batch", 1), set_int("_pad_h0", 0), set_int("_pad_h1", 0),
          set_int("_pad_w0", 0), set_int("_pad_w1", 0), set_int("_pad_c0", 0), set_int("_pad_c1", 0)},
         {constructor(), pending("gen_shape"), pending("prepare_content"), pending("write_op_cmd"),
          returns_zero("get_weights_num"), returns_zero("get_flops")}});

    // Batch norm and squared difference.
    add({"OpsFusedBatchNorm", "OpsBase", " batch norm ",
         {set_str("_type", "FusedBatchNorm"), set_str("cmd_op", "BN"), set_int("_input_num", 5),
          set_str("_device", "npu"), set_bool("_is_resident", false)},
         {constructor(), pending("gen_shape"), refuses_constant_inputs("[ERROR] FusedBatchNorm prepare content"),
          pending("write_op_cmd"), returns_zero("get_weights_num"), pending("get_flops")}});
    // The support note demands equal shapes for the two inputs. Constant inputs are refused, and
    // unlike batch norm above, the operator asks for scratch space.
    add({"OpsSquaredDifference", "OpsBase", " Returns (x - y)(x - y) element-wise. ",
         {set_str("_type", "SquaredDifference"), set_str("cmd_op", "SquaredDifference"), set_int("_input_num", 2),
          set_str("_device", "npu"), set_bool("_is_resident", false)},
         {constructor(), pending("gen_shape"), refuses_constant_inputs("[ERROR] SquaredDifference prepare content"),
          pending("acquire_tmp_size"), pending("write_op_cmd"), returns_zero("get_weights_num"),
          pending("get_flops")}});
    return classes;
}

}  // namespace npu::graphdef
