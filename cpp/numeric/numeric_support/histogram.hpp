// Histogram images of weight tensors: the plain C++ part (file names, clamping and the
// record of which weight wrote which image).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace npu::histogram {

// Every character but an ASCII letter, digit or underscore becomes "_" (one per character).
std::string sanitise_name(const std::string& utf8_name);

// Values clamped to [lower, upper], lower bound applied first.
std::vector<double> clamp(const std::vector<double>& values, double lower, double upper);

// Which weight wrote each image file: two weights whose names sanitise alike must not
// overwrite each other's image.
class ImageNames {
public:
    struct Claim {
        std::string path;
        std::string displaced_owner;  // the weight that holds the wanted file, when another path was taken
    };
    // The file for `weight_name`, given the file its sanitised name asks for; `numbered(k)`
    // gives the k-th alternative (k = 1, 2, ...).
    Claim claim(const std::string& wanted, const std::string& weight_name,
                const std::function<std::string(int)>& numbered);

private:
    std::map<std::string, std::string> owners_;
};

}  // namespace npu::histogram
