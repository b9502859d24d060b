// What a batch norm without weight and bias (affine=False) can become, for its refusal on
// the PyTorch path, with FUSE_BN and without it: its operator takes a weight and a bias,
// and weight 1 with bias 0 computes the same. Plain C++.
#pragma once

#include <string>

namespace npu::torch_ops {

inline const char* affine_less_batch_norm_ways() {
    return "give it weight 1 and bias 0, which computes the same (a BatchNorm module built with affine=True "
           "starts with them; F.batch_norm takes torch.ones(C) and torch.zeros(C) made outside forward), or write "
           "it out: (x - mean.view(1, -1, 1, 1)) / torch.sqrt(var.view(1, -1, 1, 1) + eps)";
}

inline std::string affine_less_batch_norm_refusal() {
    return std::string("[ERROR] a batch norm without weight and bias (affine=False) is refused: ") +
           affine_less_batch_norm_ways();
}

}  // namespace npu::torch_ops
