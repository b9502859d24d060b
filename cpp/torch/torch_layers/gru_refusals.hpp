// What a GRU the NPU does not compute is refused with, on the PyTorch path: the converter's
// check and the decomposing rewrite say it in the same words, naming the GRU and the
// argument that asks for it. Plain C++.
#pragma once

#include <string>

namespace npu::torch_ops {

inline std::string bidirectional_gru_refusal(const std::string& gru_name) {
    return "[ERROR] NPU Compiler does not support bidirectional GRU!: its argument bidirectional is True (GRU " +
           gru_name + "), where the NPU computes one direction (bidirectional False) alone";
}

}  // namespace npu::torch_ops
