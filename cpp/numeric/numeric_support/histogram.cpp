#include "histogram.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace npu::histogram {

namespace {

constexpr int BINS = 255;

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Which weight wrote each image file in this process: two weights whose names
// sanitise alike must not overwrite each other's image. Guarded by the GIL.
class ImageNames {
public:
    // The file for `weight_name`, given the file its sanitised name asks for.
    std::string claim(const std::string& wanted, const std::string& weight_name, py::object make_path) {
        std::string path = wanted;
        for (int suffix = 1;; ++suffix) {
            auto it = owners_.find(path);
            if (it == owners_.end() || it->second == weight_name) break;
            path = make_path(suffix).cast<std::string>();
        }
        if (path != wanted)
            warn("histogram of " + weight_name + " saved as " + path + ", since " + wanted + " holds that of " +
                 owners_[wanted]);
        owners_[path] = weight_name;
        return path;
    }

private:
    std::map<std::string, std::string> owners_;
};

ImageNames& image_names() {
    static ImageNames* names = new ImageNames();  // lives as long as the process
    return *names;
}

}  // namespace

std::string sanitise_name(const std::string& utf8_name) {
    std::string out;
    for (unsigned char c : utf8_name) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

std::vector<double> clamp(const std::vector<double>& values, double lower, double upper) {
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = std::min(std::max(values[i], lower), upper);
    return out;
}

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
    py::object make_path = py::cpp_function([join, dir_name, base](int suffix) {
        return join(dir_name, base + "_" + std::to_string(suffix)).cast<std::string>() + ".jpg";
    });
    plt.attr("savefig")(image_names().claim(wanted, name, make_path));
}

}  // namespace npu::histogram
