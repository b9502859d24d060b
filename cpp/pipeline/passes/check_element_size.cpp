/*
 * Refuses a configuration whose float size is anything but two bytes.
 */
#include "common/errors.hpp"
#include "passes.hpp"

namespace npu::passes {

void check_element_size(const Settings& s) {
    if (s.float_size != 2)
        fail("[ERROR] Config.FLOAT_SIZE must be 2, the fp16 size tensors are planned in, not " + s.float_size_text);
}

}  // namespace npu::passes
