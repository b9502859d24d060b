// The fold of a matrix product whose factors are known at compile time. A source of its own,
// so a module that folds products without writing commands (the load's constant folding)
// links this alone.
#include "common/shape_math.hpp"
#include "matmul.hpp"

namespace npu::lower::ops {

namespace {

// out += x . y for x [rows, k] and y [k, n], row-major, summed over k in order.
void multiply_into(const double* x, const double* y, double* out, int64_t rows, int64_t k, int64_t n) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < k; ++i) {
            const double v = x[r * k + i];
            const double* brow = y + i * n;
            double* orow = out + r * n;
            for (int64_t j = 0; j < n; ++j) orow[j] += v * brow[j];
        }
}

void require_filled(size_t got_a, size_t got_b, int64_t pairs, int64_t rows, int64_t k, int64_t n) {
    const int64_t each_a = checked_mul(rows, k), each_b = checked_mul(k, n);
    if (static_cast<int64_t>(got_a) != checked_mul(pairs, each_a) ||
        static_cast<int64_t>(got_b) != checked_mul(pairs, each_b))
        fail("[BUG] a product of factors that do not fill [" + std::to_string(rows) + ", " + std::to_string(k) +
             "] x [" + std::to_string(k) + ", " + std::to_string(n) + "]" +
             (pairs == 1 ? std::string() : " " + std::to_string(pairs) + " times"));
}

}  // namespace

ir::Bulk batched_matmul_values(const ir::Bulk& a, const ir::Bulk& b, int64_t pairs, int64_t rows, int64_t k,
                               int64_t n) {
    const std::vector<double> x = a.doubles(), y = b.doubles();
    require_filled(x.size(), y.size(), pairs, rows, k, n);
    const int64_t each_a = rows * k, each_b = k * n, each_out = checked_mul(rows, n);
    std::vector<double> out(static_cast<size_t>(checked_mul(pairs, each_out)), 0.0);
    for (int64_t p = 0; p < pairs; ++p)
        multiply_into(x.data() + p * each_a, y.data() + p * each_b, out.data() + p * each_out, rows, k, n);
    return ir::Bulk(std::move(out));
}

ir::Bulk matmul_values(const ir::Bulk& a, const ir::Bulk& b, int64_t rows, int64_t k, int64_t n, const ir::Bulk* bias) {
    const std::vector<double> x = a.doubles(), y = b.doubles();
    require_filled(x.size(), y.size(), 1, rows, k, n);
    const int64_t count = checked_mul(rows, n);
    std::vector<double> out(static_cast<size_t>(count), 0.0);
    multiply_into(x.data(), y.data(), out.data(), rows, k, n);
    if (bias) {
        const std::vector<double> c = bias->doubles();
        if (static_cast<int64_t>(c.size()) == n) {
            for (size_t i = 0; i < out.size(); ++i) out[i] += c[i % static_cast<size_t>(n)];
        } else if (static_cast<int64_t>(c.size()) == count) {
            for (size_t i = 0; i < out.size(); ++i) out[i] += c[i];
        } else {
            fail("[BUG] a bias of " + std::to_string(c.size()) + " values added to a product of " + std::to_string(count));
        }
    }
    return ir::Bulk(std::move(out));
}

}  // namespace npu::lower::ops
