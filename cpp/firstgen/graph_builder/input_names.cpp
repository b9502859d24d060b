#include "input_names.hpp"

#include "common/errors.hpp"

namespace npu::firstgen {

namespace {
std::string_view without_caret(std::string_view input) { return !input.empty() && input[0] == '^' ? input.substr(1) : input; }
}  // namespace

std::string_view producer_view(std::string_view input) {
    if (input.empty()) fail("[ERROR] a node input is an empty name");
    const std::string_view key = without_caret(input);
    return key.substr(0, key.find(':'));
}

int64_t port_of(std::string_view input) {
    const std::string_view key = without_caret(input);
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos) return 0;
    const std::string_view text = key.substr(colon + 1);
    const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) fail("[ERROR] input \"" + std::string(input) + "\" names no output port");
    int64_t port = 0;
    for (char c : text) port = port * 10 + (c - '0');
    return port;
}

bool selects_port(const std::string& input, const std::string& port_name, const std::string& producer, int64_t port) {
    return input == port_name || (port == 0 && input == producer + ":0");
}

}  // namespace npu::firstgen
