#include "bind_histogram.hpp"

#include <algorithm>
#include <cstdio>

#include "histogram.hpp"

namespace npu::histogram {

namespace {

constexpr int BINS = 255;

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// The image files of this process. Guarded by the GIL; lives as long as the process.
ImageNames& image_names() {
    static ImageNames* names = new ImageNames();
    return *names;
}

}  // namespace

void save_histgram(py::object value, py::object weight_name, py::object min_max, py::object dir_name) {
    py::module_ plt = import("matplotlib.pyplot");
    plt.attr("clf")();

    const std::vector<double> values = to_double_vector(value, "histogram value");
    double lower, upper;
    if (!min_max.is_none() && py::len(min_max) > 0) {
        lower = to_double(min_max[py::int_(0)], "min_max[0]");
        upper = to_double(min_max[py::int_(1)], "min_max[1]");
    } else {
        if (values.empty()) fail_value("save_histgram: " + str_of(weight_name) + " has no values to draw");
        lower = *std::min_element(values.begin(), values.end());
        upper = *std::max_element(values.begin(), values.end());
    }
    const std::vector<double> clamped = clamp(values, lower, upper);

    plt.attr("hist")(py::array_t<double>(clamped.size(), clamped.data()), BINS);
    plt.attr("xlabel")("Value (min: " + fixed6(lower) + ", max: " + fixed6(upper) + ")");
    plt.attr("ylabel")("Frequency");
    plt.attr("title")(weight_name);

    const std::string name = str_of(weight_name);
    const std::string base = sanitise_name(name);
    py::object join = import("os.path").attr("join");
    const std::string wanted = join(dir_name, base).cast<std::string>() + ".jpg";
    const ImageNames::Claim claim = image_names().claim(wanted, name, [&](int suffix) {
        return join(dir_name, base + "_" + std::to_string(suffix)).cast<std::string>() + ".jpg";
    });
    if (claim.path != wanted)
        warn("histogram of " + name + " saved as " + claim.path + ", since " + wanted + " holds that of " +
             claim.displaced_owner);
    plt.attr("savefig")(claim.path);
}

}  // namespace npu::histogram
