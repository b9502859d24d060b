// Host edge of the block-wise range simulation: operand arrays in, ranges out. The
// accumulation runs in the core over the arrays' own buffers.
#include <cmath>

#include "bind_scale_calib.hpp"
#include "host/depthwise_tiling_host.hpp"

namespace npu::scale_calib {

// An unlisted type returns None and leaves has_bias as the caller set it, so a caller that reads
// the flag initialises it first. has_bias may be null when only the kind is wanted. Turning None
// into a failure is left to read_block_op.
BlockKind block_kind(const std::string& type, bool* has_bias) {
    struct Row {
        const char* type;
        BlockKind kind;
        bool bias;
    };
    static const Row rows[] = {
        {"MatMul", BlockKind::Fc, false},          {"MatMulBiasAdd", BlockKind::Fc, true},
        {"Conv2D", BlockKind::Conv, false},        {"Conv2DBiasAdd", BlockKind::Conv, true},
        {"DepthwiseConv2dNative", BlockKind::Depthwise, false}, {"DepthwiseConv2dBiasAdd", BlockKind::Depthwise, true},
    };
    for (const Row& r : rows)
        if (type == r.type) {
            if (has_bias) *has_bias = r.bias;
            return r.kind;
        }
    return BlockKind::None;
}

// Kind and bias flag come from the caller instead of the operator's type, because the per-family
// entry points impose their own. The result owns a copy of the bias, and the operand structs built
// later point into that copy.
BlockOp read_block_op(const OpView& op, BlockKind kind, bool has_bias) {
    BlockOp b;
    b.name = op.name();
    b.kind = kind;
    if (b.kind == BlockKind::None)
        fail("[BUG] " + b.name + " (" + op.type() + ") has no block-wise simulation");
    b.has_bias = has_bias;
    if (has_bias) {
        // The bias is taken from input 2 and flattened, so its shape does not matter here. Its
        // length cannot be checked yet, as the output channel count comes from the weight array;
        // bias_of does that later.
        py::object value = OpView(input_of(op, 2)).value();
        if (value.is_none()) fail_value("[ERROR] " + b.name + ": its bias has no compile-time value");
        b.bias = to_double_vector(import("numpy").attr("ravel")(value), "bias");
    }
    // A matrix multiply has no strides or padding to read. Its geometry keeps the default value,
    // which is still passed along to the core.
    if (b.kind != BlockKind::Fc) b.geometry = conv_geometry_of(op);
    return b;
}

namespace {

bool truthy(py::handle h) {
    // PyObject_IsTrue returns -1 with a Python error set when an object has no single truth value,
    // such as an array of several elements. Treating that as true would leave the error pending.
    const int t = PyObject_IsTrue(h.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

std::string dims_text(const py::array& a) {
    std::string s = "[";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k ? ", " : "") + std::to_string(a.shape(k));
    return s + "]";
}

// The core walks raw pointers in row-major order, so c_style is required, and forcecast converts
// other element types. An array that already matches is used in place; otherwise the Buffer holds
// a converted copy, and it must outlive the pointers taken from it.
template <class T>
using Buffer = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
Buffer<T> buffer(py::handle h) {
    auto a = Buffer<T>::ensure(h);
    if (!a) throw py::error_already_set();
    return a;
}

// Runs before any shape(k) is read, so a wrong rank is reported with the operator's name and
// actual dimensions instead of as an index error.
void check_rank(const py::array& a, py::ssize_t rank, const std::string& name, const char* what) {
    if (a.ndim() != rank)
        fail_value("[ERROR] " + name + ": its " + what + " must have " + std::to_string(rank) + " dimensions, not " +
                   dims_text(a));
}

// The pointer refers to op.bias, so op has to outlive the operands built from it; null stands for
// no bias. The length check matters because the core receives no length along with the pointer.
const double* bias_of(const BlockOp& op, int64_t out_c) {
    if (!op.has_bias) return nullptr;
    if (static_cast<int64_t>(op.bias.size()) != out_c)
        fail_value("[ERROR] " + op.name + ": its bias holds " + std::to_string(op.bias.size()) + " values for " +
                   std::to_string(out_c) + " output channels");
    return op.bias.data();
}

// The operands of a matrix multiply or convolution as the core takes them.
template <class T>
MacOperands<T> mac_operands(const BlockOp& op, const Buffer<T>& in, const Buffer<T>& w) {
    MacOperands<T> x;
    // Both pointers borrow from the buffers passed in, which with_buffers keeps alive while its
    // body runs.
    x.input = in.data();
    x.weight = w.data();
    if (op.kind == BlockKind::Fc) {
        check_rank(in, 2, op.name, "data input");
        check_rank(w, 2, op.name, "weight");
        // The input is [batch, in_c] and the weight [in_c, out_c], so the inner dimensions must
        // agree before sizes are copied: a [4, 8] input takes an [8, 16] weight and gives 16
        // output channels.
        if (in.shape(1) != w.shape(0))
            fail("The number of columns in input must be equal to the number of rows in weights for MatMul (" + op.name +
                 ": input " + dims_text(in) + ", weights " + dims_text(w) + ")");
        x.batch = in.shape(0), x.in_c = in.shape(1), x.out_c = w.shape(1);
    } else {
        check_rank(in, 4, op.name, "data input");
        check_rank(w, 4, op.name, "filter");
        if (in.shape(3) != w.shape(2))
            fail_value("[ERROR] " + op.name + ": its filter " + dims_text(w) + " does not take the " +
                       std::to_string(in.shape(3)) + " channels of its data input " + dims_text(in));
        // The input is read as [batch, height, width, channels] and the filter as [height, width,
        // input channels, output channels]. Other layouts have to be transposed before they get
        // here.
        x.batch = in.shape(0), x.in_h = in.shape(1), x.in_w = in.shape(2), x.in_c = in.shape(3);
        x.k_h = w.shape(0), x.k_w = w.shape(1), x.out_c = w.shape(3);
    }
    x.bias = bias_of(op, x.out_c);
    return x;
}

template <class T>
DepthwiseOperands<T> depthwise_operands(const BlockOp& op, const Buffer<T>& in, const Buffer<T>& w) {
    check_rank(in, 4, op.name, "data input");
    check_rank(w, 4, op.name, "filter");
    if (in.shape(3) != w.shape(2))
        fail_value("[ERROR] " + op.name + ": its filter " + dims_text(w) + " does not take the " +
                   std::to_string(in.shape(3)) + " channels of its data input " + dims_text(in));
    DepthwiseOperands<T> x;
    x.input = in.data(), x.weight = w.data();
    x.batch = in.shape(0), x.in_h = in.shape(1), x.in_w = in.shape(2), x.in_c = in.shape(3);
    x.k_h = w.shape(0), x.k_w = w.shape(1), x.multiplier = w.shape(3);
    // The last filter dimension is a multiplier and not a channel count: 32 input channels with
    // multiplier 2 give 64 output channels, so the bias must hold 64 values.
    x.bias = bias_of(op, x.in_c * x.multiplier);
    return x;
}

// Anything that is not an array, such as a nested list, answers false and takes the float64 path.
// So does a float32 operand paired with a float64 one, which keeps the wider operand's precision.
bool both_float32(py::handle a, py::handle b) {
    auto is_f32 = [](py::handle h) {
        if (!py::isinstance<py::array>(h)) return false;
        py::dtype d = py::reinterpret_borrow<py::array>(h).dtype();
        return d.kind() == 'f' && d.itemsize() == 4;
    };
    return is_f32(a) && is_f32(b);
}

// Runs `body(in, w)` with both operands as buffers of one element type: float32 when both
// are, else float64.
template <class Body>
auto with_buffers(py::handle input, py::handle weight, Body&& body) {
    // The converted buffers are temporaries that live until body returns, so body must not hand
    // out anything that points into them. The return type is deduced from both returns, so body
    // has to produce the same type for float and double.
    if (both_float32(input, weight)) return body(buffer<float>(input), buffer<float>(weight));
    return body(buffer<double>(input), buffer<double>(weight));
}

// The host lists of one operator: an fc operator's flat list, a convolution's list per
// output position, a depthwise convolution's list per unit.
py::tuple block_lists(const BlockOp& op, py::handle input, py::handle weight, const MacUnits& units) {
    return with_buffers(input, weight, [&](const auto& in, const auto& w) -> py::tuple {
        if (op.kind == BlockKind::Depthwise) {
            py::list mins, maxs;
            // Each unit contributes one number to each list, so the depthwise result is a pair of
            // flat lists in the order the core returns the units.
            for (const Range& r : depthwise_unit_ranges(depthwise_operands(op, in, w), op.geometry, units, op.name)) {
                mins.append(r.min);
                maxs.append(r.max);
            }
            return py::make_tuple(mins, maxs);
        }
        // The core returns flat vectors in which position k occupies per_position entries from k *
        // per_position on. With 6 entries per position, position 2 is entries 12 to 17.
        const PositionRanges p = accumulator_lists(mac_operands(op, in, w), op.geometry, units, op.name);
        auto lists = [&](const std::vector<double>& v) {
            // The list is created at full length with empty slots. PyList_SET_ITEM takes over the
            // reference it is given, which is why each inner list is released to it, and each slot
            // must be filled before the list is handed to Python.
            py::list positions(static_cast<size_t>(p.positions));
            for (int64_t k = 0; k < p.positions; ++k)
                PyList_SET_ITEM(positions.ptr(), k,
                                to_float_list(v.data() + k * p.per_position, static_cast<size_t>(p.per_position))
                                    .release()
                                    .ptr());
            return positions;
        };
        py::list mins = lists(p.min), maxs = lists(p.max);
        // A matrix multiply has no spatial positions, so the outer list level is dropped and the
        // first entry alone is returned.
        if (op.kind == BlockKind::Fc) return py::make_tuple(mins[0], maxs[0]);
        return py::make_tuple(mins, maxs);
    });
}

MacUnits units_of(py::handle row_unit, py::handle col_unit) {
    return MacUnits{to_int(row_unit, "row_unit"), to_int(col_unit, "col_unit")};
}

// The family functions trust their caller for kind and bias flag, whereas output_minmax derives
// both from each operator's type. The two paths meet in read_block_op and block_lists.
py::tuple family_minmax(BlockKind kind, py::handle op, py::handle input, py::handle weight, py::handle row_unit,
                        py::handle col_unit, py::handle has_bias) {
    return block_lists(read_block_op(OpView(op), kind, truthy(has_bias)), input, weight, units_of(row_unit, col_unit));
}

py::tuple output_minmax(py::iterable ops, py::iterable input_datas, py::iterable weight_values) {
    // Settings are read once, before the loop, so the operators of one call share the same units.
    const RunSettings s = read_settings();
    py::list mins, maxs;
    py::iterator o = ops.attr("__iter__")(), i = input_datas.attr("__iter__")(), w = weight_values.attr("__iter__")();
    // The three iterables are walked in step and the loop ends with the shortest, like Python's
    // zip. Surplus operators or arrays are ignored without an error.
    for (; o != py::iterator::sentinel() && i != py::iterator::sentinel() && w != py::iterator::sentinel(); ++o, ++i, ++w) {
        const OpView view(*o);
        // Preset because block_kind does not write the flag for an unlisted type; read_block_op
        // then refuses that operator.
        bool has_bias = false;
        const BlockKind kind = block_kind(view.type(), &has_bias);
        py::tuple pair = block_lists(read_block_op(view, kind, has_bias), *i, *w, s.units);
        mins.append(pair[0]);
        maxs.append(pair[1]);
    }
    return py::make_tuple(mins, maxs);
}

py::tuple gen_conv2d_info(py::handle data_shape, py::handle weight_shape, py::handle strides, py::handle padding,
                          py::handle dilations, py::handle conv2d_type) {
    const std::string type = str_of(conv2d_type);
    if (type != "Conv2D" && type != "DepthwiseConv2dNative") fail("[BUG] Unsupported conv2d type \"" + type + "\"");
    // Padding is expected as bytes, so a text 'SAME' is refused. The cast to bytes happens only
    // after the type check, and mode stays empty for anything else.
    const bool is_bytes = PyBytes_Check(padding.ptr());
    const std::string mode = is_bytes ? std::string(py::reinterpret_borrow<py::bytes>(padding)) : "";
    if (!is_bytes || (mode != "SAME" && mode != "VALID"))
        fail_value("[ERROR] unknown padding mode " + repr_of(padding) + ": b'SAME' or b'VALID' expected");
    // The mode reaches the core as a flag, true for SAME. That is unambiguous only because other
    // modes were refused above.
    const ConvInfo info = conv2d_info(to_int_vector(data_shape, "data_shape"), to_int_vector(weight_shape, "weight_shape"),
                                      to_int_vector(strides, "strides"), mode == "SAME",
                                      to_int_vector(dilations, "dilations"), type == "DepthwiseConv2dNative");
    py::list out, pads;
    for (int64_t v : info.out_shape) out.append(v);
    for (int64_t v : info.pads) pads.append(v);
    return py::make_tuple(out, pads);
}

py::dict get_ds_conv2d_params(py::handle in_unit, py::handle data_length, py::handle filter_length, py::handle stride,
                              py::handle is_width) {
    return to_host(ds_conv2d_params(to_int(in_unit, "in_unit"), to_int(data_length, "data_length"),
                                    to_int(filter_length, "filter_length"), to_int(stride, "stride"), truthy(is_width)));
}

// [row][row block][column block] lists of values, as the host reads block products.
py::list block_lists_to_host(const BlockLists& lists) {
    // Values are copied into new Python lists, so the result keeps no tie to the core's vectors
    // and the caller may reuse its buffers straight afterwards.
    py::list rows;
    for (const auto& row : lists) {
        py::list row_blocks;
        for (const auto& rb : row) {
            py::list col_blocks;
            for (const auto& values : rb) {
                py::list one;
                for (double v : values) one.append(v);
                col_blocks.append(one);
            }
            row_blocks.append(col_blocks);
        }
        rows.append(row_blocks);
    }
    return rows;
}

// A bias argument: none, or one value per output channel.
std::vector<double> bias_values(py::handle bias_value, int64_t out_c) {
    // An empty vector stands for no bias, and the callers turn it into a null pointer. A given
    // bias is flattened first, so a [1, out_c] array is accepted as well as a flat one.
    if (bias_value.is_none()) return {};
    std::vector<double> bias = to_double_vector(import("numpy").attr("ravel")(bias_value), "bias_value");
    if (static_cast<int64_t>(bias.size()) != out_c)
        fail_value("[ERROR] the bias holds " + std::to_string(bias.size()) + " values for " + std::to_string(out_c) +
                   " weight columns");
    return bias;
}

int64_t list_entry(py::handle list, size_t k, const char* what) {
    const std::vector<int64_t> v = to_int_vector(list, what);
    // Callers ask for entry 1 as height and entry 2 as width of a four-entry list, so a short list
    // is refused here instead of being read past its end.
    if (v.size() <= k) fail_value(std::string("[ERROR] ") + what + " has no entry " + std::to_string(k));
    return v[k];
}

// A convolution as one block-accumulated matrix product per kernel tap and output
// position: [tap row][tap column][output row][output column] of the product's blocks,
// the bias in tap (0, 0) alone; taps are never summed here.
py::list conv2d_output(py::handle in_data, py::handle weight_value, py::handle bias_value, py::handle out_shape,
                       py::handle padding, py::handle strides, py::handle dilations, py::handle row_unit,
                       py::handle col_unit) {
    return with_buffers(in_data, weight_value, [&](const auto& in, const auto& w) {
        using T = typename std::remove_cv_t<std::remove_reference_t<decltype(in)>>::value_type;
        check_rank(in, 4, "convolution", "input");
        check_rank(w, 4, "convolution", "filter");
        const int64_t batch = in.shape(0), in_h = in.shape(1), in_w = in.shape(2), in_c = in.shape(3);
        const int64_t k_h = w.shape(0), k_w = w.shape(1), out_c = w.shape(3);
        // Checked before any tap is addressed: the offset into the filter below uses in_c from the
        // input, and a filter with another channel count would be read at wrong places.
        if (w.shape(2) != in_c)
            fail_value("[ERROR] the filter " + dims_text(w) + " does not take the " + std::to_string(in_c) +
                       " channels of the input " + dims_text(in));
        const std::vector<int64_t> pads = to_int_vector(padding, "padding");
        if (pads.size() != 4) fail_value("[ERROR] padding must hold top, bottom, left and right");
        const int64_t out_h = list_entry(out_shape, 1, "out_shape"), out_w = list_entry(out_shape, 2, "out_shape");
        const int64_t stride_h = list_entry(strides, 1, "strides"), stride_w = list_entry(strides, 2, "strides");
        const int64_t dilation_h = list_entry(dilations, 1, "dilations"), dilation_w = list_entry(dilations, 2, "dilations");
        const MacUnits units = units_of(row_unit, col_unit);
        // Must come before the divisions by these units on the next line.
        if (units.row_unit < 1 || units.col_unit < 1) fail_value("[ERROR] row_unit and col_unit must be at least 1");
        // Rounded up so a partial block counts: 50 input channels with a row_unit of 16 make 4 row
        // blocks.
        const int64_t row_blocks = ceil_div(w.shape(2), units.row_unit), col_blocks = ceil_div(out_c, units.col_unit);
        const std::vector<double> bias = bias_values(bias_value, out_c);
        // Holds the one input pixel a tap reads, for the whole batch, as a [batch, in_c] matrix.
        // It is refilled for each tap and output position, which avoids an allocation in the
        // innermost loops.
        std::vector<T> gathered(static_cast<size_t>(checked_mul(batch, in_c)));
        py::list all_out;
        for (int64_t i = 0; i < k_h; ++i) {
            py::list taps;
            for (int64_t j = 0; j < k_w; ++j) {
                // With the filter stored as [k_h, k_w, in_c, out_c], each tap is a contiguous
                // [in_c, out_c] matrix. For a 3 x 3 filter with 8 inputs and 16 outputs, tap (1,
                // 2) starts at (1 * 3 + 2) * 128 = 640.
                const T* tap = w.data() + (i * k_w + j) * in_c * out_c;
                py::list rows;
                for (int64_t oh = 0; oh < out_h; ++oh) {
                    py::list cols;
                    for (int64_t ow = 0; ow < out_w; ++ow) {
                        // the input pixel this tap reads, zero in the padding
                        const int64_t ih = i * dilation_h + oh * stride_h - pads[0];
                        // pads is ordered top, bottom, left, right, so the left amount is entry 2.
                        // With stride 2, dilation 1 and a left pad of 1, tap column 0 reads column
                        // -1 for the first output and column 1 for the next. The bottom and right
                        // amounts are not needed, since positions past the input fail the test
                        // below.
                        const int64_t iw = j * dilation_w + ow * stride_w - pads[2];
                        const bool inside = ih >= 0 && ih < in_h && iw >= 0 && iw < in_w;
                        // Both indices are the same for the whole batch, so inside is decided once
                        // per position. Outside, the input is not indexed at all and the row
                        // becomes zeros, which keeps the product's shape unchanged.
                        for (int64_t b = 0; b < batch; ++b)
                            for (int64_t c = 0; c < in_c; ++c)
                                gathered[static_cast<size_t>(b * in_c + c)] =
                                    inside ? in.data()[((b * in_h + ih) * in_w + iw) * in_c + c] : T(0);
                        // The products of all taps add up to the convolution, so the bias may
                        // enter just one of them. In a 3 x 3 kernel it would otherwise count nine
                        // times.
                        const double* b0 = i == 0 && j == 0 && !bias.empty() ? bias.data() : nullptr;
                        // The products are turned into Python lists before the next position
                        // overwrites gathered.
                        cols.append(block_lists_to_host(matmul_block_products(gathered.data(), batch, in_c, tap, out_c, b0,
                                                                              units, row_blocks, col_blocks)));
                    }
                    rows.append(cols);
                }
                taps.append(rows);
            }
            all_out.append(taps);
        }
        return all_out;
    });
}

// One tiling record of the host (in_unit, in_last, in_stride_unit, loop_num read).
Tiling tiling_of(py::handle record) {
    Tiling t;
    t.in_unit = int_item(record, "in_unit");
    t.in_last = int_item(record, "in_last");
    t.in_stride_unit = int_item(record, "in_stride_unit");
    t.loop_num = int_item(record, "loop_num");
    return t;
}

// The outputs of every unit of a depthwise convolution under the given tilings, as
// [height unit][width unit] arrays [batch, rows, columns, channels x multiplier].
py::list depthwise_output(py::handle in_data, py::handle weight_value, py::handle bias_value, py::handle height_params,
                          py::handle width_params, py::handle pads, py::handle padding, py::handle strides,
                          py::handle dilations) {
    return with_buffers(in_data, weight_value, [&](const auto& in, const auto& w) {
        using T = typename std::remove_cv_t<std::remove_reference_t<decltype(in)>>::value_type;
        // The mode is only validated here. The amounts of padding applied come from pads, so the
        // caller has to keep the two consistent.
        const std::string mode = PyBytes_Check(padding.ptr()) ? std::string(py::reinterpret_borrow<py::bytes>(padding)) : "";
        if (mode != "SAME" && mode != "VALID")
            fail_value("[ERROR] unknown padding mode " + repr_of(padding) + ": b'SAME' or b'VALID' expected");
        check_rank(in, 4, "depthwise convolution", "input");
        check_rank(w, 4, "depthwise convolution", "filter");
        DepthwiseOperands<T> x;
        // x borrows the data of in and w and, further down, of the local bias vector. All three
        // stay alive until the units have been computed.
        x.input = in.data(), x.weight = w.data();
        x.batch = in.shape(0), x.in_h = in.shape(1), x.in_w = in.shape(2), x.in_c = in.shape(3);
        x.k_h = w.shape(0), x.k_w = w.shape(1), x.multiplier = w.shape(3);
        if (w.shape(2) != x.in_c)
            fail_value("[ERROR] the filter " + dims_text(w) + " does not take the " + std::to_string(x.in_c) +
                       " channels of the input " + dims_text(in));
        // One bias value per output channel, and a depthwise convolution has in_c * multiplier of
        // those.
        const std::vector<double> bias = bias_values(bias_value, x.in_c * x.multiplier);
        x.bias = bias.empty() ? nullptr : bias.data();
        const std::vector<int64_t> p = to_int_vector(pads, "pads");
        if (p.size() != 4) fail_value("[ERROR] pads must hold top, bottom, left and right");
        ConvGeometry g;
        g.stride_h = list_entry(strides, 1, "strides"), g.stride_w = list_entry(strides, 2, "strides");
        g.dilation_h = list_entry(dilations, 1, "dilations"), g.dilation_w = list_entry(dilations, 2, "dilations");
        g.pad_top = p[0], g.pad_bottom = p[1], g.pad_left = p[2], g.pad_right = p[3];
        // Height and width are tiled independently, and a unit is one pairing of a height step
        // with a width step.
        const Tiling th = tiling_of(height_params), tw = tiling_of(width_params);
        py::object np = import("numpy");
        py::list out, row;
        for (DepthwiseUnitOutput& u : depthwise_unit_outputs(x, g, th, tw)) {
            // The arrays are float64 even when the operands were float32. Units at the border can
            // differ in rows and columns, so each gets its own array instead of a slice of a
            // common one.
            py::array_t<double> a({x.batch, u.unit.rows, u.unit.cols, x.in_c * x.multiplier});
            std::copy(u.values.begin(), u.values.end(), a.mutable_data());
            row.append(a);
            // This relies on the core returning units with the width index running fastest. With a
            // width loop_num of 3, units 0, 1 and 2 fill a row, and unit 2 closes it.
            if (u.unit.width_unit == tw.loop_num - 1) {
                out.append(row);
                // A new list is needed here: out holds a reference to the old one, so clearing it
                // would empty the row just stored.
                row = py::list();
            }
        }
        return out;
    });
}

py::list matrix_multiply_output(py::handle input_value, py::handle weight_value, py::handle bias_value,
                                py::handle row_unit, py::handle col_unit, py::handle row_unit_num, py::handle col_unit_num) {
    return with_buffers(input_value, weight_value, [&](const auto& in, const auto& w) {
        check_rank(in, 2, "matrix multiply", "input");
        check_rank(w, 2, "matrix multiply", "weight");
        if (in.shape(1) != w.shape(0))
            fail("The number of columns in input must be equal to the number of rows in weights for MatMul (input " +
                 dims_text(in) + ", weights " + dims_text(w) + ")");
        // A named local, because the core is given a pointer into it; the block counts, unlike in
        // conv2d_output, are taken from the caller.
        const std::vector<double> bias = bias_values(bias_value, w.shape(1));
        return block_lists_to_host(matmul_block_products(in.data(), in.shape(0), in.shape(1), w.data(), w.shape(1),
                                                         bias.empty() ? nullptr : bias.data(), units_of(row_unit, col_unit),
                                                         to_int(row_unit_num, "row_unit_num"),
                                                         to_int(col_unit_num, "col_unit_num")));
    });
}

// Takes the nested lists that matrix_multiply_output returns, indexed [input row][row
// block][column block]. The three counts must match how block_out was made, since they alone bound
// the indexing.
py::tuple matrix_multiply_minmax(py::handle block_out, py::handle row_unit_num, py::handle col_unit_num, py::handle batch) {
    const int64_t rows = to_int(batch, "batch"), row_blocks = to_int(row_unit_num, "row_unit_num"),
                  col_blocks = to_int(col_unit_num, "col_unit_num");
    std::vector<double> mins, maxs;
    for (int64_t b = 0; b < rows; ++b)
        for (int64_t c = 0; c < col_blocks; ++c) {
            // Partial sums run over the row blocks, so the blocks of one input row and one column
            // block are collected in row block order. That order decides which running sums occur.
            std::vector<std::vector<double>> values;
            for (int64_t r = 0; r < row_blocks; ++r)
                values.push_back(to_double_vector(block_out[py::int_(b)][py::int_(r)][py::int_(c)], "block_out"));
            // Pointers are taken only once values is complete. A push_back can move its elements,
            // which would leave earlier pointers dangling.
            std::vector<const std::vector<double>*> blocks;
            for (const auto& v : values) blocks.push_back(&v);
            // The same mins and maxs are passed for each pair, with the column block varying
            // faster than the input row.
            accumulation_ranges(blocks, mins, maxs);
        }
    py::list out_min, out_max;
    for (double v : mins) out_min.append(v);
    for (double v : maxs) out_max.append(v);
    return py::make_tuple(out_min, out_max);
}

}  // namespace

// Same computation as block_lists, but reduced to a single range for C++ callers, without building
// a Python list per position.
Range block_range(const BlockOp& op, py::handle input_data, py::handle weight_value, const MacUnits& units) {
    return with_buffers(input_data, weight_value, [&](const auto& in, const auto& w) -> Range {
        if (op.kind == BlockKind::Depthwise) {
            // Starts from a default Range and adds each unit's range; with no units, the default
            // is what the caller gets.
            Range all;
            for (const Range& r : depthwise_unit_ranges(depthwise_operands(op, in, w), op.geometry, units, op.name))
                all.add(r);
            return all;
        }
        return accumulator_range(mac_operands(op, in, w), op.geometry, units, op.name);
    });
}

void bind_block(py::module_& m) {
    // The three family functions differ only in the kind they impose. The inner lambda captures
    // kind by value because Python calls it long after this helper has returned.
    auto family = [&](const char* name, BlockKind kind) {
        m.def(name, [kind](py::object op, py::object input_data, py::object weight_value, py::object row_unit,
                           py::object col_unit, py::object has_bias) {
            return family_minmax(kind, op, input_data, weight_value, row_unit, col_unit, has_bias);
        }, py::arg("op"), py::arg("input_data"), py::arg("weight_value"), py::arg("row_unit"), py::arg("col_unit"),
              py::arg("has_bias"));
    };
    family("_get_blockwise_fc_output_minmax", BlockKind::Fc);
    family("_get_blockwise_conv2d_output_minmax", BlockKind::Conv);
    family("_get_blockwise_depthwise_output_minmax", BlockKind::Depthwise);
    // The py::arg names are part of the Python interface: callers may pass arguments by keyword,
    // so renaming one breaks them even when the order stays the same.
    m.def("_get_blockwise_matrix_multiply_output", &matrix_multiply_output, py::arg("input_value"),
          py::arg("weight_value"), py::arg("bias_value"), py::arg("row_unit"), py::arg("col_unit"),
          py::arg("row_unit_num"), py::arg("col_unit_num"),
          "The block products of a matrix multiply: [input row][row block][column block] lists of values.");
    m.def("_get_blockwise_conv2d_output", &conv2d_output, py::arg("in_data"), py::arg("weight_value"),
          py::arg("bias_value"), py::arg("out_shape"), py::arg("padding"), py::arg("strides"), py::arg("dilations"),
          py::arg("row_unit"), py::arg("col_unit"),
          "The block products of a convolution: [tap row][tap column][output row][output column] of "
          "[batch row][row block][column block] lists, the bias in tap (0, 0).");
    m.def("_get_blockwise_depthwise_output", &depthwise_output, py::arg("in_data"), py::arg("weight_value"),
          py::arg("bias_value"), py::arg("height_params"), py::arg("width_params"), py::arg("pads"),
          py::arg("padding"), py::arg("strides"), py::arg("dilations"),
          "The outputs of a depthwise convolution unit by unit: [height unit][width unit] arrays.");
    m.def("_get_blockwise_matrix_multiply_minmax", &matrix_multiply_minmax, py::arg("block_out"),
          py::arg("row_unit_num"), py::arg("col_unit_num"), py::arg("batch"),
          "The ranges of every block product and running sum of `block_out`: (min list, max list).");
    m.def("_get_blockwise_output_minmax", &output_minmax, py::arg("ops"), py::arg("input_datas"),
          py::arg("weight_values"),
          "Per operator, the minima and maxima of its block-wise partial sums: (min lists, max lists).");
    m.def("gen_conv2d_info", &gen_conv2d_info, py::arg("data_shape"), py::arg("weight_shape"), py::arg("strides"),
          py::arg("padding"), py::arg("dilations"), py::arg("conv2d_type"),
          "(output shape, [top, bottom, left, right] padding) of a convolution by TensorFlow's rules.");
    m.def("get_ds_conv2d_params", &get_ds_conv2d_params, py::arg("in_unit"), py::arg("data_length"),
          py::arg("filter_length"), py::arg("stride"), py::arg("is_width"),
          "The tiling record of one padded dimension of a depthwise convolution.");
}

}  // namespace npu::scale_calib
