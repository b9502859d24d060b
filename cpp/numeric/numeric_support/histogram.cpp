#include "histogram.hpp"

#include <algorithm>

namespace npu::histogram {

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

ImageNames::Claim ImageNames::claim(const std::string& wanted, const std::string& weight_name,
                                    const std::function<std::string(int)>& numbered) {
    Claim out{wanted, ""};
    for (int suffix = 1;; ++suffix) {
        auto it = owners_.find(out.path);
        if (it == owners_.end() || it->second == weight_name) break;
        out.path = numbered(suffix);
    }
    if (out.path != wanted) out.displaced_owner = owners_[wanted];
    owners_[out.path] = weight_name;
    return out;
}

}  // namespace npu::histogram
