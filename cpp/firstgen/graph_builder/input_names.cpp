#include "input_names.hpp"

#include "common/errors.hpp"

namespace npu::firstgen {

namespace {
std::string without_caret(const std::string& input) { return !input.empty() && input[0] == '^' ? input.substr(1) : input; }
}  // namespace

std::string producer_of(const std::string& input) {
    if (input.empty()) fail("[ERROR] a node input is an empty name");
    const std::string key = without_caret(input);
    return key.substr(0, key.find(':'));
}

int64_t port_of(const std::string& input) {
    const std::string key = without_caret(input);
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return 0;
    const std::string text = key.substr(colon + 1);
    const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) fail("[ERROR] input \"" + input + "\" names no output port");
    return std::stoll(text);
}

bool selects_port(const std::string& input, const std::string& port_name, const std::string& producer, int64_t port) {
    return input == port_name || (port == 0 && input == producer + ":0");
}

}  // namespace npu::firstgen
