// The fold of a matrix product whose factors are known at compile time. A source of its own,
// so a module that folds products without writing commands (the load's constant folding)
// links this alone.
#include "common/shape_math.hpp"
#include "matmul.hpp"

namespace npu::lower::ops {

ir::Bulk matmul_values(const ir::Bulk& a, const ir::Bulk& b, int64_t rows, int64_t k, int64_t n, const ir::Bulk* bias) {
    const std::vector<double> x = a.doubles(), y = b.doubles();
    const int64_t count = checked_mul(rows, n);
    if (static_cast<int64_t>(x.size()) != checked_mul(rows, k) || static_cast<int64_t>(y.size()) != checked_mul(k, n))
        fail("[BUG] a product of factors that do not fill [" + std::to_string(rows) + ", " + std::to_string(k) +
             "] x [" + std::to_string(k) + ", " + std::to_string(n) + "]");
    std::vector<double> out(static_cast<size_t>(count), 0.0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < k; ++i) {
            const double v = x[static_cast<size_t>(r * k + i)];
            const double* brow = y.data() + i * n;
            double* orow = out.data() + r * n;
            for (int64_t j = 0; j < n; ++j) orow[j] += v * brow[j];
        }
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
