#include "arith_forms.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "mcu_words.hpp"

namespace npu::firstgen {

std::vector<int64_t> conv_para_list(const Dims& data, const Dims& vector) {
    enum class Phase { CalcCol, ArithCtr, CalcRow, Ctr };
    int64_t calc_col = 1, calc_row = 1, arith_ctr = 1, ctr = 1;
    Phase phase = Phase::CalcCol;
    // a test that ends its phase hands the same pair to the next phase's test
    for (size_t i = 1; i <= data.size() && i <= vector.size(); ++i) {
        const int64_t d = data[data.size() - i], e = vector[vector.size() - i];
        if (phase == Phase::CalcCol) {
            if (d != e || d == 1) {
                calc_col = checked_mul(calc_col, d);
                continue;
            }
            phase = Phase::ArithCtr;
        }
        if (phase == Phase::ArithCtr) {
            if (d == e) {
                arith_ctr = checked_mul(arith_ctr, d);
                continue;
            }
            phase = Phase::CalcRow;
        }
        if (phase == Phase::CalcRow) {
            if (d != e || d == 1) {
                calc_row = checked_mul(calc_row, d);
                continue;
            }
            phase = Phase::Ctr;
        }
        if (d != e) return {};
        ctr = checked_mul(ctr, d);
    }
    return {calc_col, calc_row, arith_ctr, ctr};
}

ConvFormParams conv_form_params(const ArithShapes& s) {
    const int64_t n = count_at_least_one(s.output), n0 = count_at_least_one(s.input0), n1 = count_at_least_one(s.input1);
    ConvFormParams p;
    p.data_input = n0 < n1 ? 1 : 0;
    const Dims& data = p.data_input == 1 ? s.input1 : s.input0;
    const Dims& vector = p.data_input == 1 ? s.input0 : s.input1;
    if (std::min(n0, n1) <= 1) {
        p.para = {n, 1, 1, 1};
        return p;
    }
    Dims padded = vector;
    if (data.size() > vector.size()) padded.insert(padded.begin(), data.size() - vector.size(), 1);
    // an NCHW bias [1, 1, 1, C] runs along the channels: [1, C, 1, 1]
    if (s.nchw_bias_add && padded.size() >= 3) std::swap(padded[padded.size() - 3], padded.back());
    p.para = conv_para_list(data, padded);
    return p;
}

bool optimize_by_conv(const ArithShapes& s) {
    const size_t rank = std::max(s.input0.size(), s.input1.size());
    auto padded = [rank](Dims d) {
        if (d.size() < rank) d.insert(d.begin(), rank - d.size(), 1);
        return d;
    };
    const Dims a = padded(s.input0);
    const Dims b = padded(s.nchw_bias_add && !s.input1.empty() ? Dims{s.input1[0], 1, 1} : s.input1);
    bool a_greater = false, b_greater = false;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] > b[i])
            a_greater = true;
        else if (b[i] > a[i])
            b_greater = true;
    }
    if (a_greater && b_greater) return false;
    const std::vector<int64_t> para = conv_form_params(s).para;
    if (para.empty()) return false;
    return para[0] >= 9 && (para[2] < 20 || para[0] > 30);
}

ArithChoice arith_choice(const std::string& node, const std::string& type, const std::string* data_format,
                         const Dims& input0, const Dims& input1, const std::string& device) {
    Dims bias = input1;
    const bool nchw = type == "BiasAdd" && data_format && *data_format == "NCHW";
    if (type == "BiasAdd") {
        if (input1.size() != 1) fail("[ERROR] " + node + " BiasAdd dim must be 1");
        const bool nhwc = data_format && *data_format == "NHWC";
        // the channel: the last entry of NHWC data, the third from the end of NCHW data
        const size_t back = nhwc ? 1 : 3;
        if ((nhwc || nchw) && (input0.size() < back || input0[input0.size() - back] != input1[0]))
            fail("[ERROR] " + node + " BiasAdd input shape error: the bias of shape " + dims_text(input1) +
                 " must hold one value per channel of the data of shape " + dims_text(input0) + " (" +
                 (nhwc ? "NHWC" : "NCHW") + ", channels on axis " + std::to_string(-static_cast<int>(back)) + ")");
        if (nchw) bias = {input1[0], 1, 1};
    }
    ArithChoice c;
    c.shape = broadcast_shape(input0, bias, broadcast_refusal(input0, bias));
    c.device = needs_broadcast(input0, c.shape) || needs_broadcast(bias, c.shape) ? "cpu_npu" : device;
    if (c.device != "cpu_npu") return c;
    // a vector as long as a matrix's rows runs element-wise row by row
    const bool row_vector = (input0.size() == 1 && bias.size() == 2 && input0[0] == bias[1]) ||
                            (input0.size() == 2 && bias.size() == 1 && input0[1] == bias[0]);
    if (row_vector) {
        c.device = "npu";
        return c;
    }
    if (optimize_by_conv(ArithShapes{input0, input1, c.shape, nchw})) {
        c.device = "cpu_npu_cpu";
        c.need_expand = true;
    }
    return c;
}

Dims addn_shape(const std::string& node, const std::vector<Dims>& inputs) {
    if (inputs.size() < 2)
        fail("[ERROR] " + node + " AddN input_ops error!: its attribute N is " + std::to_string(inputs.size()) +
             ", where d100 adds 2 inputs or more");
    const int64_t count = count_at_least_one(inputs[0]);
    for (size_t i = 1; i < inputs.size(); ++i)
        if (count_at_least_one(inputs[i]) != count)
            fail("[ERROR] " + node + " AddN input " + std::to_string(i) + " of shape " + dims_text(inputs[i]) +
                 " does not hold the " + std::to_string(count) + " elements of input 0's shape " + dims_text(inputs[0]));
    return inputs[0];
}

std::vector<double> addn_sum(const std::string& node, const std::vector<std::vector<double>>& values) {
    if (values.size() < 2) fail("[ERROR] " + node + " AddN input_ops error!");
    std::vector<double> sum = values[0];
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i].size() != sum.size())
            fail("[ERROR] " + node + " AddN input " + std::to_string(i) + " holds " + std::to_string(values[i].size()) +
                 " values, not " + std::to_string(sum.size()));
        for (size_t k = 0; k < sum.size(); ++k) sum[k] += values[i][k];
    }
    return sum;
}

std::vector<AddStep> addn_chain(size_t input_count) {
    std::vector<AddStep> steps;
    for (size_t i = 1; i < input_count; ++i) steps.push_back({i > 1, static_cast<int>(i)});
    return steps;
}

}  // namespace npu::firstgen
