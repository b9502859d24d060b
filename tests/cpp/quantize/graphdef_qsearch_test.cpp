// Q rules, histograms, smoothing and the KL window search of the fixed-point calibration.
#include <cmath>
#include <random>
#include <vector>

#include "quantize/graphdef_qsearch/kl_calibrator.hpp"
#include "quantize/graphdef_qsearch/q_rules.hpp"
#include "test_support.hpp"

using namespace npu::qsearch;
using std::size_t;

TEST_CASE("the Q rule: largest Q whose range reaches the maximum, zero gives bits - 1") {
    struct Case { double abs_max; int64_t bits, q; };
    // The range at Q counts as 2^(bits-1) / 2^Q. At 8 bits a maximum of 1 therefore still fits Q 7
    // (128/128), while 1.0001 drops to Q 6. A large maximum makes Q negative: 200 needs Q -1,
    // whose range is 256. At 16 bits 1e-6 takes Q 34 with a range of about 1.9e-6, since Q 35
    // would reach only 0.95e-6.
    for (const Case& c : {Case{0, 8, 7}, Case{0, 16, 15}, Case{1, 8, 7}, Case{1.0001, 8, 6}, Case{0.5, 8, 8},
                          Case{200, 8, -1}, Case{3.2, 16, 13}, Case{1e-6, 16, 34}, Case{40000, 16, -1}})
        CHECK(bits_q(c.abs_max, c.bits) == c.q);
    CHECK_THROWS_WITH(bits_q(0.5, 12), "bits 12 error");
    CHECK_THROWS(bits_q(std::nan(""), 16));
}

TEST_CASE("association lists merge into disjoint groups in place of their earliest member") {
    // Merging is transitive: {1, 2} and {3, 4} share nothing themselves and are joined only by the
    // later {2, 3}.
    CHECK(merge_sublists({{1, 2}, {3, 4}, {2, 3}}) == UidGroups{{1, 2, 3, 4}});
    CHECK(merge_sublists({{7, 8}, {1, 2}, {8, 9}}) == UidGroups{{7, 8, 9}, {1, 2}});
    // Empty lists share no uid with anything, so they stay separate groups and keep their places.
    CHECK(merge_sublists({{}, {1}, {}}) == UidGroups{{}, {1}, {}});
    CHECK(merge_sublists({{1, 1, 2}}) == UidGroups{{1, 2}});
    CHECK(merge_sublists({}).empty());
}

TEST_CASE("sample lines: values separated by commas, a comma after the last allowed") {
    CHECK(parse_sample_line("0.5,1.5,\n") == std::vector<double>{0.5, 1.5});
    CHECK(parse_sample_line("0.5,1.5") == std::vector<double>{0.5, 1.5});  // a plain CSV row
    CHECK(parse_sample_line("0.5,1.5\r\n") == std::vector<double>{0.5, 1.5});
    CHECK(parse_sample_line("0.5") == std::vector<double>{0.5});
    CHECK(parse_sample_line("0.5, \t") == std::vector<double>{0.5});
    CHECK(parse_sample_line(" 1 , -2e1 ,\r\n") == std::vector<double>{1, -20});
    CHECK(parse_sample_line("").empty());
    // An empty field is tolerated only after the last comma; between two values it throws instead
    // of being skipped.
    CHECK_THROWS(parse_sample_line("1,,2,"));
    CHECK_THROWS(parse_sample_line("1,x,"));
}

TEST_CASE("feature file lines checked before the model runs") {
    const std::string f = "feats.csv";
    check_sample_lines({"1,2,3,\n", "\n", "4,5,6,\n", "  \n"}, 3, f);  // blank lines hold no sample
    // The values of all the lines come back as one flat vector in file order, here two samples of
    // three.
    CHECK(check_sample_lines({".5,+1.,-2E+2\n", "1e-3, 7 ,-0\n"}, 3, f) == std::vector<double>{0.5, 1, -200, 1e-3, 7, -0.0});
    struct Case {
        std::vector<std::string> lines;
        const char* message;
    };
    // Fields are converted before they are counted: "1,2,3,," loses one closing comma, and the
    // empty fourth field is then reported as no number rather than as a fourth value. A line with
    // semicolons has no separator at all, so the whole text is quoted as a single field.
    const Case cases[] = {
        {{}, "[ERROR] feature file feats.csv holds no sample"},
        {{"\n", " \r\n"}, "[ERROR] feature file feats.csv holds no sample"},
        {{"1,2,3,\n", "1,2\n"}, "[ERROR] feature file feats.csv line 2: 2 values, but a sample of the first input has 3"},
        {{"1,2,3\n", "1,2,3,4\n"},
         "[ERROR] feature file feats.csv line 2: 4 values, but a sample of the first input has 3"},
        {{"1,2,3,4,\n"}, "[ERROR] feature file feats.csv line 1: 4 values, but a sample of the first input has 3"},
        {{"1;2;3;\n"}, "[ERROR] feature file feats.csv line 1: \"1;2;3;\" is not a number"},
        {{"1,2,3,,\n"}, "[ERROR] feature file feats.csv line 1: \"\" is not a number"},
        {{"1;2;3,\n"}, "[ERROR] feature file feats.csv line 1: \"1;2;3\" is not a number"},
        {{"1,,3,\n"}, "[ERROR] feature file feats.csv line 1: \"\" is not a number"},
        {{"1,2,x,\n"}, "[ERROR] feature file feats.csv line 1: \"x\" is not a number"},
        // decimal numbers alone: the other forms C's strtod reads are no sample's values
        {{"1,2,0x10,\n"}, "[ERROR] feature file feats.csv line 1: \"0x10\" is not a decimal number (a value is written "
                           "as 0.5, -3 or 1e-3)"},
        {{"1,inf,3,\n"}, "[ERROR] feature file feats.csv line 1: \"inf\" is not a finite number"},
        {{"1,2,0x1p3,\n"}, "[ERROR] feature file feats.csv line 1: \"0x1p3\" is not a decimal number"},
        {{"1,2,1e,\n"}, "[ERROR] feature file feats.csv line 1: \"1e\" is not a number"},
        {{"1,2,.,\n"}, "[ERROR] feature file feats.csv line 1: \".\" is not a number"},
        {{"1_0,2,3\n"}, "[ERROR] feature file feats.csv line 1: \"1_0\" is not a number"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        CHECK_FAILS_WITH(check_sample_lines(c.lines, 3, f), npu::ErrorKind::Value, c.message);
    }
}

TEST_CASE("histogram: the range's ends are counted, values beyond and NaN are not") {
    // Four bins over [-2, 2] are each 1 wide: -2 and -1.999 fall in bin 0, 0 and 0.999 in bin 2.
    // The upper end 2 would index bin 4 and is counted in the last bin, 3.
    std::vector<int64_t> counts(4, 0);
    const double v[] = {-2, 2, -1.999, 0, 0.999, 2.5, -3, std::nan("")};
    add_histogram(v, 8, -2, 2, counts);
    CHECK(counts == std::vector<int64_t>{2, 0, 2, 1});
    std::vector<int64_t> zero(5, 0);
    const float z[] = {0, 0, 0};
    add_histogram(z, 3, 0, 0, zero);  // widened to [-0.5, 0.5]
    CHECK(zero == std::vector<int64_t>{0, 0, 3, 0, 0});
    CHECK_THROWS(add_histogram(z, 3, -INFINITY, INFINITY, zero));
}

TEST_CASE("smoothing averages 256 bins before and 255 after") {
    std::vector<double> y(2000, 0.0);
    // Output k averages the inputs k - 256 to k + 255, so this single 512 adds 512/512 = 1 to each
    // output whose window holds bin 1000, which are k = 745 to 1256.
    y[1000] = 512;
    const std::vector<double> s = smooth(y, 512);
    REQUIRE(s.size() == 2000);
    for (size_t k = 0; k < s.size(); ++k) CHECK(s[k] == doctest::Approx(k >= 745 && k <= 1256 ? 1.0 : 0.0));
    // A signal shorter than the window gives as many values as the window has, not as many as the
    // signal.
    CHECK(smooth(std::vector<double>(10, 512.0), 512).size() == 512);
}

TEST_CASE("quantize_x spreads each piece over its positive entries") {
    // The sum 8 is shared by the two positive entries; zeros stay zero, so empty bins gain no
    // mass.
    CHECK(quantize_x({0, 2, 0, 6}, 1) == std::vector<double>{0, 4, 0, 4});
    // Ten entries in three pieces give three entries each. The last piece turns 3, 0, 1 into 2, 0,
    // 2, and the leftover tenth entry keeps its 5.
    CHECK(quantize_x({1, 1, 1, 0, 0, 0, 3, 0, 1, 5}, 3) == std::vector<double>{1, 1, 1, 0, 0, 0, 2, 0, 2, 5});
}

TEST_CASE("the window divergence from running sums equals the bin-by-bin one") {
    std::mt19937 gen(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> hist(3000, 0.0);
    for (int t = 0; t < 20000; ++t) {
        const int b = static_cast<int>(1500 + 300 * normal(gen));
        // The bins reach five standard deviations either side of the centre 1500; the guard keeps
        // a rarer draw from writing outside hist.
        if (b >= 0 && b < 3000) hist[b] += 1;
    }
    for (int b = 2900; b < 2950; ++b) hist[b] = 0;  // an empty stretch inside the right tail
    const WindowSearch search(smooth(hist, 512));
    // The steps of i and j make each window width a multiple of levels with at least two bins per
    // level, for example i = 15, j = 6 and three levels of three bins.
    for (int64_t levels : {3, 15, 255}) {
        for (int64_t i = levels * 2; i <= 3000; i += levels * 3)
            for (int64_t j = 0; j + 2 * levels <= i; j += levels * 2) {
                const double direct = window_divergence(search.P(), j, i, levels);
                // With scale 1 the tolerance stays near 1e-9 even where the divergence itself is
                // close to zero.
                CHECK(search.divergence(j, i, levels) == doctest::Approx(direct).epsilon(1e-9).scale(1));
            }
    }
    for (int64_t i = 2; i <= 3000; i += 97)  // one level per bin
        CHECK(search.divergence(0, i, i) == doctest::Approx(window_divergence(search.P(), 0, i, i)).scale(1));
    CHECK(search.divergence(0, 3000, 3000) == doctest::Approx(0.0).scale(1));  // nothing clipped, nothing lost
}

TEST_CASE("candidate layout: 12 bins, 3 levels, window (3, 9)") {
    // The window holds six bins, so each level takes two: 3-4, 5-6 and 7-8. The bins outside it
    // are clipped into the outer levels, which then cover 0-4 and 7-11.
    const std::vector<double> P{1, 0, 2, 3, 4, 5, 6, 7, 8, 0, 9, 1};
    // left bins 0-4 share (1+2+3+4)/4, bins 5-6 the middle level, right bins 7-11 share 25/4
    std::vector<double> q{2.5, 0, 2.5, 2.5, 2.5, 5.5, 5.5, 6.25, 6.25, 0, 6.25, 6.25};
    double kl = 0;
    // Both P and q sum to 46, so dividing by 46 normalises them. Empty bins are skipped because 0
    // * log(0) would turn the sum into NaN.
    for (size_t k = 0; k < P.size(); ++k)
        if (P[k] > 0) kl += P[k] / 46 * std::log((P[k] / 46) / (q[k] / 46));
    CHECK(window_divergence(P, 3, 9, 3) == doctest::Approx(kl));
    CHECK(WindowSearch(P).divergence(3, 9, 3) == doctest::Approx(kl));
}

TEST_CASE("the calibrator's search grid and thresholds") {
    KlCalibrator eight(8), sixteen(16);
    CHECK(eight.candidate_bins().size() == 274);
    CHECK(eight.candidate_bins().back() == 69870);
    CHECK(sixteen.candidate_bins().size() == 128);  // not the single window (0, 65535)
    CHECK(sixteen.candidate_bins().back() == 70000);
    // Calibration is refused until both passes, epochs 0 and 1, have been recorded.
    CHECK_THROWS_WITH(sixteen.calibrate(), "kl calibrate must traverse 2 times");
    std::vector<float> zeros(6, 0.0f);
    sixteen.record(zeros.data(), zeros.size(), 0);
    sixteen.record(zeros.data(), zeros.size(), 1);
    // Six zeros recorded in two passes count 6, not 12, so only one of the passes fills the
    // histogram.
    CHECK(sixteen.hist_[35000] == 6);
    CHECK(sixteen.calibrate() == 0.0);
    std::vector<double> uniform;
    for (int k = -1000; k <= 1000; ++k) uniform.push_back(k / 500.0);
    KlCalibrator u(8);
    u.record(uniform.data(), uniform.size(), 0);
    u.record(uniform.data(), uniform.size(), 1);
    // The data run evenly from -2 to 2 and have no thin tail worth clipping, so the threshold
    // stays near the full maximum.
    CHECK(u.calibrate() == doctest::Approx(2.0).epsilon(0.01));
    // The pass after the second returns false, yet epoch_num still advances to 3.
    CHECK_FALSE(u.record(uniform.data(), uniform.size(), 2));
    CHECK(u.epoch_num == 3);
}
