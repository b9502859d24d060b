// KL-divergence calibrator of one tensor: pass 0 gathers the value range, pass 1 a
// histogram symmetric about zero, and the threshold search picks the window of bins
// whose quantised form loses least information. Plain C++, no host types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace npu::qsearch {

// Counts of `values` in `num_bins` equal bins over [lo, hi] with the array library's
// rules: the last bin also holds hi, values outside and NaN are not counted, a zero-width
// range is widened by 0.5 on each side, and an infinite end is refused.
void add_histogram(const double* values, std::size_t n, double lo, double hi, std::vector<int64_t>& counts);
void add_histogram(const float* values, std::size_t n, double lo, double hi, std::vector<int64_t>& counts);

// `y` convolved with a box of `box_pts` entries of 1/box_pts, cut to the "same" size
// (the longer of `y` and the box).
std::vector<double> smooth(const std::vector<double>& y, int64_t box_pts);

// Each piece of `origin` (pieces of size(origin) / levels entries, the remainder one more
// piece) spread evenly over its positive entries; zeros stay zero.
std::vector<double> quantize_x(const std::vector<double>& origin, int64_t levels);

// Relative entropy of q from p (both normalised to sum 1, natural logarithm): 0 where p is
// 0, infinite where p > 0 and q is 0. A p without mass has nothing to lose: 0.
double relative_entropy(const std::vector<double>& p, const std::vector<double>& q);

// The divergence of the window [j, i) of `P` quantised to `levels` levels, its clipped
// mass folded into the edge levels and the edge levels spread over the bins they stand for:
// the candidate distribution is built bin by bin and compared with `P`.
double window_divergence(const std::vector<double>& P, int64_t j, int64_t i, int64_t levels);

// The same divergence from running sums of `P`, in time proportional to the levels: the
// candidate is constant over the positive bins of each level, so its logarithms are taken
// once per level, and the candidate's mass equals P's.
class WindowSearch {
public:
    explicit WindowSearch(std::vector<double> P);
    double divergence(int64_t j, int64_t i, int64_t levels) const;
    const std::vector<double>& P() const { return P_; }

private:
    double sum(int64_t b, int64_t e) const { return sum_[e] - sum_[b]; }
    int64_t positive(int64_t b, int64_t e) const { return positive_[e] - positive_[b]; }
    double plogp(int64_t b, int64_t e) const { return plogp_[e] - plogp_[b]; }
    std::vector<double> P_, sum_, plogp_;
    std::vector<int64_t> positive_;
};

class KlCalibrator {
public:
    explicit KlCalibrator(int64_t quant_bits, int64_t num_bins = 70000);

    // Records one tensor's values in pass `epoch_index`; false (nothing recorded) for an
    // index other than 0 or 1, after `epoch_num` has been raised as the index asks.
    template <class T>
    bool record(const T* values, std::size_t n, int64_t epoch_index);

    // The clipping threshold, in the units of the data. Fails before two passes.
    double calibrate() const;

    // The chosen window as bin positions (lower bin, bin past the upper end).
    struct Window {
        int64_t min_bin;
        int64_t max_bin;
    };
    Window find_window() const;
    // The candidate upper bins of the search (the lower search steps the same way).
    std::vector<int64_t> candidate_bins() const;
    // Levels that the window [j, i) is quantised to.
    int64_t window_levels(int64_t j, int64_t i) const;

    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
    std::vector<int64_t> hist_;  // empty until the first pass-1 record
    int64_t num_bins;
    int64_t num_quantized_bins;
    int64_t epoch_num = 0;

    // With fewer histogram bins than two windows of the format's levels, the format resolves
    // finer than the histogram: the search then steps over this many windows, one level per bin.
    static constexpr int64_t FINE_FORMAT_WINDOWS = 128;

private:
    double range() const;  // the half-width of pass 1's bins
    double bin_value(int64_t bin) const;
};

}  // namespace npu::qsearch
