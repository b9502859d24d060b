/*
 * Turns a tensor's recorded values into one clipping threshold. Pass 0 only widens min_ and max_;
 * pass 1 counts values into hist_ over a range derived from them, so pass-0 records have to be
 * complete before the first pass-1 record. calibrate() then smooths the histogram, has
 * WindowSearch score candidate windows from running sums, and converts the chosen bin positions
 * back to data units. quantize_x, window_divergence and relative_entropy compute such a score the
 * long way, by building the candidate distribution; the search does not call them.
 */
#include "kl_calibrator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/errors.hpp"
#include "q_rules.hpp"

namespace npu::qsearch {

namespace {

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

template <class T>
void add_histogram_of(const T* values, size_t n, double lo, double hi, std::vector<int64_t>& counts) {
    // A pass-1 record without a usable pass-0 range arrives here with infinite ends and is refused
    // before any bin is computed.
    if (!std::isfinite(lo) || !std::isfinite(hi))
        fail_value("supplied range of [" + number_text(lo) + ", " + number_text(hi) + "] is not finite");
    // An all-zero tensor gives lo = hi = 0 and would divide by a zero width. Widened to [-0.5,
    // 0.5] with 4 bins, norm is 4 and a zero lands in bin 0.5 * 4 = 2.
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    const int64_t bins = static_cast<int64_t>(counts.size());
    const double width = hi - lo, norm = static_cast<double>(bins) / width;
    // Edge k as the array library spaces them; the last edge is hi itself.
    auto edge = [&](int64_t k) { return k == bins ? hi : lo + static_cast<double>(k) * (width / static_cast<double>(bins)); };
    for (size_t t = 0; t < n; ++t) {
        const double v = static_cast<double>(values[t]);
        if (!(v >= lo && v <= hi)) continue;  // outside, or NaN
        int64_t k = static_cast<int64_t>((v - lo) * norm);
        // A value equal to hi computes k = bins: over [-1, 1] with 4 bins, (1 + 1) * 2 = 4, pulled
        // back to bin 3.
        if (k >= bins) k = bins - 1;
        // The product can round across an edge, so k is checked against the edges themselves and
        // moved by one. Bin 0 cannot step down, since edge(0) is lo and v >= lo.
        if (v < edge(k)) --k;
        else if (k != bins - 1 && v >= edge(k + 1)) ++k;
        ++counts[static_cast<size_t>(k)];
    }
}

int64_t positive_count(const double* b, const double* e) {
    return std::count_if(b, e, [](double v) { return v > 0; });
}

double sum_of(const double* b, const double* e) {
    double s = 0;
    for (; b != e; ++b) s += *b;
    return s;
}

// The entries of [b, e): `value` where the entry is positive, else 0, appended to `out`.
void append_spread(const double* b, const double* e, double value, std::vector<double>& out) {
    for (; b != e; ++b) out.push_back(*b > 0 ? value : 0.0);
}

// Dividing by the positive entries alone keeps the mass when append_spread writes the value back:
// {3, 0, 1} gives 4 / 2 = 2 and spreads to {2, 0, 2}.
double spread_value(const double* b, const double* e) {
    const int64_t positive = positive_count(b, e);
    return positive ? sum_of(b, e) / static_cast<double>(positive) : 0.0;
}

}  // namespace

void add_histogram(const double* values, size_t n, double lo, double hi, std::vector<int64_t>& counts) {
    add_histogram_of(values, n, lo, hi, counts);
}
void add_histogram(const float* values, size_t n, double lo, double hi, std::vector<int64_t>& counts) {
    add_histogram_of(values, n, lo, hi, counts);
}

std::vector<double> smooth(const std::vector<double>& y, int64_t box_pts) {
    const int64_t n = static_cast<int64_t>(y.size()), m = box_pts;
    // start centres the cut in the full convolution of n + m - 1 entries. With n = 5 and m = 3 it
    // is 1, so out[0] sums y[0] and y[1] but still divides by 3, as if zeros lay beyond the ends.
    const int64_t length = std::max(n, m), start = (n + m - 1 - length) / 2;
    std::vector<double> prefix(static_cast<size_t>(n) + 1, 0.0);
    for (int64_t t = 0; t < n; ++t) prefix[t + 1] = prefix[t] + y[t];
    std::vector<double> out(static_cast<size_t>(length));
    for (int64_t k = 0; k < length; ++k) {
        // full convolution entry k + start sums y[t] for t in [k + start - m + 1, k + start]
        const int64_t hi = std::min(n - 1, k + start), lo = std::max<int64_t>(0, k + start - m + 1);
        out[k] = hi >= lo ? (prefix[hi + 1] - prefix[lo]) / static_cast<double>(m) : 0.0;
    }
    return out;
}

std::vector<double> quantize_x(const std::vector<double>& origin, int64_t levels) {
    const size_t size = origin.size();
    // 11 entries at 4 levels give pieces of 2, hence six pieces with the last holding one entry.
    // Fewer entries than levels give 0, which is refused because the loop below would not advance.
    const size_t piece = levels > 0 ? size / static_cast<size_t>(levels) : 0;
    if (piece == 0) fail_value("range() arg 3 must not be zero");
    std::vector<double> out;
    out.reserve(size);
    for (size_t s = 0; s < size; s += piece) {
        const double* b = origin.data() + s;
        const double* e = origin.data() + std::min(size, s + piece);
        const double weight = sum_of(b, e);
        if (weight == 0) out.insert(out.end(), static_cast<size_t>(e - b), 0.0);
        else append_spread(b, e, weight / static_cast<double>(positive_count(b, e)), out);
    }
    return out;
}

double relative_entropy(const std::vector<double>& p, const std::vector<double>& q) {
    if (p.size() != q.size()) fail_value("qk and pk must have same shape.");
    const double ps = sum_of(p.data(), p.data() + p.size());
    const double qs = sum_of(q.data(), q.data() + q.size());
    if (ps == 0) return 0.0;  // nothing recorded: every window loses nothing
    double s = 0;
    for (size_t k = 0; k < p.size(); ++k) {
        if (p[k] <= 0) continue;
        if (!(q[k] > 0)) return std::numeric_limits<double>::infinity();
        const double pk = p[k] / ps, qk = q[k] / qs;
        s += pk * std::log(pk / qk);
    }
    return s;
}

double window_divergence(const std::vector<double>& P, int64_t j, int64_t i, int64_t levels) {
    const double* p = P.data();
    const int64_t bins = static_cast<int64_t>(P.size());
    std::vector<double> reference(p + j, p + i);
    reference.front() += sum_of(p, p + j);
    reference.back() += sum_of(p + i, p + bins);
    // This call also refuses levels below 1 and windows narrower than levels, so it has to precede
    // the division by levels.
    const std::vector<double> quantized = quantize_x(reference, levels);
    const int64_t n = (i - j) / levels;
    std::vector<double> candidate;
    candidate.reserve(P.size());
    // Three parts cover P: the lower edge level, the middle levels copied from the quantised
    // window, and the upper edge level. For 8 bins, j = 2, i = 6 and levels = 4, n is 1 and they
    // span [0, 3), [3, 5) and [5, 8). Overlapping edge levels make the candidate longer than P,
    // which relative_entropy refuses.
    append_spread(p, p + j + n, spread_value(p, p + j + n), candidate);
    if ((i - j) - n > n) candidate.insert(candidate.end(), quantized.begin() + n, quantized.begin() + ((i - j) - n));
    append_spread(p + i - n, p + bins, spread_value(p + i - n, p + bins), candidate);
    return relative_entropy(P, candidate);
}

WindowSearch::WindowSearch(std::vector<double> P) : P_(std::move(P)) {
    const size_t n = P_.size();
    // The extra leading zero lets the sum over [b, e) be read as entry e minus entry b, even for b
    // = 0.
    sum_.assign(n + 1, 0.0);
    plogp_.assign(n + 1, 0.0);
    positive_.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
        const double p = P_[k];
        sum_[k + 1] = sum_[k] + p;
        plogp_[k + 1] = plogp_[k] + (p > 0 ? p * std::log(p) : 0.0);
        positive_[k + 1] = positive_[k] + (p > 0 ? 1 : 0);
    }
}

double WindowSearch::divergence(int64_t j, int64_t i, int64_t levels) const {
    const int64_t bins = static_cast<int64_t>(P_.size());
    const int64_t n = levels > 0 ? (i - j) / levels : 0;
    if (n == 0) fail_value("range() arg 3 must not be zero");
    if ((i - j) - n < n) fail_value("qk and pk must have same shape.");  // the edge levels overlap
    const double ps = sum(0, bins);
    if (ps == 0) return 0.0;
    // sum over the positive bins of each level: (mass of the level) * ln(its candidate value)
    double mass = 0, cross = 0;
    // The positive bins of a level share the value s / count, so their terms p * ln(q) add up to s
    // * ln(s / count): for {3, 0, 1} that is 4 * ln 2.
    auto level = [&](int64_t b, int64_t e) {
        const double s = sum(b, e);
        if (s > 0) {
            mass += s;
            cross += s * std::log(s / static_cast<double>(positive(b, e)));
        }
    };
    level(0, j + n);
    if (n == 1) {  // one bin per level: each candidate value is the bin itself
        mass += sum(j + 1, i - 1);
        cross += plogp(j + 1, i - 1);
    } else {
        // find_window asks only for widths that are multiples of levels, so these steps end at i -
        // n with no bin left over.
        for (int64_t b = j + n; b + n <= i - n; b += n) level(b, b + n);
    }
    level(i - n, bins);
    // KL = sum p/ps ln(p/ps) - sum p/ps ln(q/qs), with qs the candidate's mass
    return (plogp(0, bins) - cross) / ps + std::log(mass / ps);
}

KlCalibrator::KlCalibrator(int64_t quant_bits, int64_t num_bins_)
    : num_bins(num_bins_), num_quantized_bins((int64_t{1} << quant_bits) - 1) {
    // At 62 bits, 2 * num_quantized_bins in fine_format is 2^63 - 2, which still fits int64_t; one
    // more bit would overflow.
    if (quant_bits < 1 || quant_bits > 62) fail_value("[ERROR] KLCalibrate quant_bits must be 1 to 62, not " + std::to_string(quant_bits));
    if (num_bins_ < 1) fail_value("[ERROR] KLCalibrate num_bins must be positive, not " + std::to_string(num_bins_));
}

template <class T>
bool KlCalibrator::record(const T* values, size_t n, int64_t epoch_index) {
    if (epoch_index > epoch_num - 1) epoch_num = epoch_index + 1;
    if (epoch_index == 0) {
        const Extremes e = extremes_of(values, n);
        // A NaN extreme compares false, so a tensor containing NaN leaves min_ and max_ unchanged.
        if (e.min < min_) min_ = e.min;
        if (e.max > max_) max_ = e.max;
        return true;
    }
    if (epoch_index == 1) {
        // The range is recomputed for each record, so min_ and max_ must stay fixed during pass 1
        // for the counts to share the same bins.
        const double thres = range();
        // Counting into a separate vector leaves hist_ untouched when the range is refused.
        std::vector<int64_t> counts(static_cast<size_t>(num_bins), 0);
        add_histogram(values, n, -thres, thres, counts);
        if (hist_.empty()) hist_.assign(static_cast<size_t>(num_bins), 0);
        for (size_t k = 0; k < counts.size(); ++k) hist_[k] += counts[k];
        return true;
    }
    return false;
}

template bool KlCalibrator::record<float>(const float*, size_t, int64_t);
template bool KlCalibrator::record<double>(const double*, size_t, int64_t);

double KlCalibrator::range() const { return std::fabs(max_) > std::fabs(min_) ? std::fabs(max_) : std::fabs(min_); }

constexpr double TIE = 1e-12;

bool fine_format(const KlCalibrator& c) { return c.num_bins < 2 * c.num_quantized_bins; }

// With 70000 bins, 8 bits give 255 levels and candidates 255, 510 and so on up to 69870. 16 bits
// give 65535 levels, and since 70000 < 131070 the fine grid is used.
std::vector<int64_t> KlCalibrator::candidate_bins() const {
    std::vector<int64_t> bins;
    if (!fine_format(*this)) {
        for (int64_t i = num_quantized_bins; i <= num_bins; i += num_quantized_bins) bins.push_back(i);
        return bins;
    }
    // The cap at num_bins keeps each step at least one bin, so candidates ascend strictly; 70000
    // bins give 546, 1093 and so on up to 70000.
    const int64_t windows = std::min(FINE_FORMAT_WINDOWS, num_bins);
    for (int64_t k = 1; k <= windows; ++k) bins.push_back(k * num_bins / windows);
    return bins;
}

int64_t KlCalibrator::window_levels(int64_t j, int64_t i) const { return fine_format(*this) ? i - j : num_quantized_bins; }

KlCalibrator::Window KlCalibrator::find_window() const {
    std::vector<double> hist(static_cast<size_t>(num_bins), 0.0);
    for (size_t k = 0; k < hist_.size(); ++k) hist[k] = static_cast<double>(hist_[k]);
    const WindowSearch P(smooth(hist, 512));
    const std::vector<int64_t> uppers = candidate_bins();
    // The smallest divergence wins; among equal ones the smaller bin (candidates ascend).
    // Divergences closer than TIE are equal: sums taken in another order must choose alike.
    int64_t max_bin = -1;
    double best = 0;
    for (int64_t i : uppers) {
        const double kld = P.divergence(0, i, window_levels(0, i));
        if (max_bin < 0 || kld < best - TIE) best = kld, max_bin = i;
    }
    // The upper bin is fixed from here and only the lower one moves, so the search costs two walks
    // over the grid instead of one per pair.
    int64_t min_bin = 0;
    best = P.divergence(0, max_bin, window_levels(0, max_bin));
    for (int64_t j : uppers) {  // the lower bins step over the same grid, 0 included above
        if (j >= max_bin) break;
        const double kld = P.divergence(j, max_bin, window_levels(j, max_bin));
        if (kld < best - TIE) best = kld, min_bin = j;
    }
    return {min_bin, max_bin};
}

double KlCalibrator::bin_value(int64_t bin) const {
    const double m = range();
    if (m == 0) return 0.0;
    // With m = 3 and 6 bins, bin 5 maps to -3 + 6 * 5 / 6 = 2.
    const double v = -m + 2 * m * static_cast<double>(bin) / static_cast<double>(num_bins);
    return std::min(std::max(v, min_), max_);  // an edge beyond every recorded value clips nothing
}

double KlCalibrator::calibrate() const {
    // A record with an index above 1 raises epoch_num without counting anything, so hist_ is
    // tested as well.
    if (epoch_num < 2 || hist_.empty()) fail_value("kl calibrate must traverse 2 times");
    const Window w = find_window();
    const double lo = std::fabs(bin_value(w.min_bin)), hi = std::fabs(bin_value(w.max_bin));
    return hi > lo ? hi : lo;
}

}  // namespace npu::qsearch
