#include "weight_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "mac_common.hpp"

namespace npu::instr::layout {

KernelView conv_view(int64_t height, int64_t width, int64_t rows, int64_t cols) {
    KernelView v;
    const int64_t plane = checked_mul(rows, cols);
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < width; ++j) v.position_base.push_back((i * width + j) * plane);
    v.rows = rows;
    v.cols = cols;
    v.row_stride = cols;
    v.col_stride = 1;
    return v;
}

KernelView deconv_view(int64_t height, int64_t width, int64_t co, int64_t ci) {
    // Input channels become the rows and outputs the columns; the kernel turns by 180 degrees.
    KernelView v;
    const int64_t plane = checked_mul(co, ci);
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < width; ++j)
            v.position_base.push_back(((height - 1 - i) * width + (width - 1 - j)) * plane);
    v.rows = ci;
    v.cols = co;
    v.row_stride = 1;
    v.col_stride = ci;
    return v;
}

KernelView matrix_view(int64_t rows, int64_t cols) {
    KernelView v;
    v.position_base.push_back(0);
    v.rows = rows;
    v.cols = cols;
    v.row_stride = cols;
    v.col_stride = 1;
    return v;
}

std::vector<BiasSlot> tile_bias_slots(const KernelView& v, int64_t row_unit, int64_t col_unit, int64_t bias_len) {
    std::vector<BiasSlot> slots;
    if (bias_len <= 0 || v.position_base.empty() || v.rows <= 0 || v.cols <= 0) return slots;
    const mac::TileCount cols = mac::tile_count(v.cols, col_unit);
    const int64_t first_rows = std::min(v.rows, row_unit);  // rows of the first row block
    int64_t after = 0;
    for (int64_t m = 0; m < cols.loop_num; ++m) {
        after += first_rows * (m + 1 < cols.loop_num ? col_unit : cols.last);
        const int64_t begin = m * col_unit;
        const int64_t count = std::max<int64_t>(0, std::min(begin + col_unit, bias_len) - begin);
        slots.push_back({after, begin, count});
    }
    return slots;
}

std::vector<BiasSlot> channel_bias_slots(int64_t channels, int64_t taps, int64_t bias_len) {
    std::vector<BiasSlot> slots;
    if (bias_len <= 0) return slots;
    slots.reserve(static_cast<size_t>(channels));
    for (int64_t r = 0; r < channels; ++r) slots.push_back({(r + 1) * taps, r, 1});
    return slots;
}

namespace {

// The fp16 patterns of n values, through their float32 rounding, in bulk.
void encode_run(const float* in, uint16_t* out, size_t n) {
    fp16::encode(reinterpret_cast<const uint32_t*>(in), out, n);
}

void encode_run(const double* in, uint16_t* out, size_t n) {
    constexpr size_t CHUNK = 256;
    float narrow[CHUNK];
    for (size_t i = 0; i < n; i += CHUNK) {
        const size_t k = std::min(CHUNK, n - i);
        for (size_t j = 0; j < k; ++j) narrow[j] = static_cast<float>(in[i + j]);
        encode_run(narrow, out + i, k);
    }
}

#ifdef NPU_FP16_X86
// One pass over a contiguous float32 run: the values copied and their fp16 patterns.
__attribute__((target("avx,f16c"))) void copy_encode_f16c(const float* in, float* out, uint16_t* codes, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        _mm256_storeu_ps(out + i, x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) {
        out[i] = in[i];
        codes[i] = fp16::from_float(in[i]);
    }
}
#endif

template <class T>
bool copy_encode(const T*, T*, uint16_t*, size_t) { return false; }

template <>
bool copy_encode<float>(const float* in, float* out, uint16_t* codes, size_t n) {
#ifdef NPU_FP16_X86
    if (fp16::has_f16c()) {
        copy_encode_f16c(in, out, codes, n);
        return true;
    }
#endif
    return false;
}

}  // namespace

template <class T>
void gather_tiles(const T* src, const KernelView& v, int64_t row_unit, int64_t col_unit, T* out, uint16_t* codes) {
    if (v.rows <= 0 || v.cols <= 0) return;
    const mac::TileCount rows = mac::tile_count(v.rows, row_unit);
    const mac::TileCount cols = mac::tile_count(v.cols, col_unit);
    for (int64_t base : v.position_base) {
        for (int64_t k = 0; k < rows.loop_num; ++k) {
            const int64_t r0 = k * row_unit;
            const int64_t nr = k + 1 < rows.loop_num ? row_unit : rows.last;
            for (int64_t m = 0; m < cols.loop_num; ++m) {
                const int64_t c0 = m * col_unit;
                const int64_t nc = m + 1 < cols.loop_num ? col_unit : cols.last;
                for (int64_t r = r0; r < r0 + nr; ++r) {
                    const T* row = src + base + r * v.row_stride + c0 * v.col_stride;
                    if (v.col_stride == 1 && codes && copy_encode(row, out, codes, static_cast<size_t>(nc))) {
                        codes += nc;
                        out += nc;
                        continue;
                    }
                    if (v.col_stride == 1) {
                        std::memcpy(out, row, static_cast<size_t>(nc) * sizeof(T));
                    } else {
                        for (int64_t c = 0; c < nc; ++c) out[c] = row[c * v.col_stride];
                    }
                    if (codes) {
                        encode_run(out, codes, static_cast<size_t>(nc));
                        codes += nc;
                    }
                    out += nc;
                }
            }
        }
    }
}

template <class T>
void gather_channels(const T* src, int64_t taps, int64_t channels, T* out) {
    // A transpose in blocks of channels, so that reads and writes both stay near each other.
    constexpr int64_t BLOCK = 64;
    for (int64_t r0 = 0; r0 < channels; r0 += BLOCK) {
        const int64_t r1 = std::min(channels, r0 + BLOCK);
        for (int64_t t = 0; t < taps; ++t)
            for (int64_t r = r0; r < r1; ++r) out[r * taps + t] = src[t * channels + r];
    }
}

template void gather_tiles<double>(const double*, const KernelView&, int64_t, int64_t, double*, uint16_t*);
template void gather_tiles<float>(const float*, const KernelView&, int64_t, int64_t, float*, uint16_t*);
template void gather_channels<double>(const double*, int64_t, int64_t, double*);
template void gather_channels<float>(const float*, int64_t, int64_t, float*);

// ---- Host edge ------------------------------------------------------------------

namespace {

py::list take_list(py::object obj) {
    if (PyList_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::list>(obj);
    return py::list(obj);
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

py::array_t<double> weight_buffer(py::handle weight_value, const std::vector<int64_t>& shape) {
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(weight_value);
    if (!arr) throw py::error_already_set();
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) fail_value("negative dimensions are not allowed in weight_shape " + shape_text(shape));
        count = checked_mul(count, d);
    }
    if (static_cast<int64_t>(arr.size()) != count)
        fail_value("cannot reshape array of size " + std::to_string(arr.size()) + " into shape " + shape_text(shape));
    return arr;
}

py::list codes_of(const py::array_t<double>& values, py::handle scale, py::handle format) {
    const double* v = values.data();
    const size_t n = static_cast<size_t>(values.size());
    if (!scale.is_none() && to_double(scale, "scale") == 0.0) {
        // Integer codes already: truncated toward zero, without a range limit.
        py::list out(n);
        for (size_t i = 0; i < n; ++i) {
            PyObject* code = PyLong_FromDouble(v[i]);
            if (!code) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), code);
        }
        return out;
    }
    if (!scale.is_none()) {
        py::object codes = import("npu_compiler.d180.numeric_support").attr("convert_from_float32")(values, scale, format);
        return take_list(codes);
    }
    // fp16 patterns, as the host's float32_to_float16 makes them.
    std::vector<uint32_t> bits(n);
    for (size_t i = 0; i < n; ++i) bits[i] = fp16::float_bits(static_cast<float>(v[i]));
    std::vector<uint16_t> halves(n);
    fp16::encode(bits.data(), halves.data(), n);
    py::list out(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* code = PyLong_FromLong(halves[i]);
        if (!code) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), code);
    }
    return out;
}

py::list stream_result(const py::array_t<double>& weights, const std::vector<BiasSlot>& slots, py::handle bias,
                       py::handle weight_scale, py::handle weight_format, py::handle bias_scale,
                       py::handle bias_code_format) {
    const int64_t nw = static_cast<int64_t>(weights.size());
    // The bias entries the stream takes, in stream order.
    py::list bias_items;
    if (!slots.empty()) {
        py::list all = take_list(py::reinterpret_borrow<py::object>(bias));
        for (const BiasSlot& s : slots)
            for (int64_t i = s.begin; i < s.begin + s.count; ++i) bias_items.append(all[static_cast<size_t>(i)]);
    }
    const int64_t nb = static_cast<int64_t>(py::len(bias_items));
    py::array_t<double> bias_values(nb);
    for (int64_t i = 0; i < nb; ++i) bias_values.mutable_data()[i] = to_double(bias_items[i], "bias value");

    py::list w_codes = codes_of(weights, weight_scale, weight_format);
    py::list b_codes = nb ? codes_of(bias_values, bias_scale, bias_code_format) : py::list();

    py::list values(nw + nb), codes(nw + nb);
    const double* w = weights.data();
    int64_t wi = 0, bi = 0, at = 0;
    auto put = [](py::list& list, int64_t at, PyObject* item) {
        Py_INCREF(item);
        PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(at), item);
    };
    auto weights_until = [&](int64_t end) {
        for (; wi < end; ++wi, ++at) {
            PyObject* value = PyFloat_FromDouble(w[wi]);
            if (!value) throw py::error_already_set();
            PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(at), value);
            put(codes, at, PyList_GET_ITEM(w_codes.ptr(), wi));
        }
    };
    for (const BiasSlot& s : slots) {
        weights_until(s.after);
        for (int64_t i = 0; i < s.count; ++i, ++bi, ++at) {
            put(values, at, PyList_GET_ITEM(bias_items.ptr(), bi));
            put(codes, at, PyList_GET_ITEM(b_codes.ptr(), bi));
        }
    }
    weights_until(nw);
    py::list result(3);
    result[0] = values;
    result[1] = codes;
    result[2] = py::none();
    return result;
}

}  // namespace npu::instr::layout
