#include "common/pyhost.hpp"
NPU_MODULE(compile_driver, m) {}
