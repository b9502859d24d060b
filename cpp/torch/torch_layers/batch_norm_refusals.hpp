// What a batch norm without weight and bias (affine=False) can become, for its refusal on
// the PyTorch path, with FUSE_BN and without it: its operator takes a weight and a bias,
// and weight 1 with bias 0 computes the same. A batch norm without running statistics
// (track_running_stats=False) normalises by the statistics of the batch it is given, which
// no command computes: what compiles is one with running statistics. Plain C++.
#pragma once

#include <string>

namespace npu::torch_ops {

inline const char* affine_less_batch_norm_ways() {
    return "give it weight 1 and bias 0, which computes the same (a BatchNorm module built with affine=True "
           "starts with them; F.batch_norm takes torch.ones(C) and torch.zeros(C) made outside forward), or write "
           "it out: (x - mean.view(1, -1, 1, 1)) / torch.sqrt(var.view(1, -1, 1, 1) + eps) on [N, C, H, W] data, "
           "with mean.view(1, -1, 1) and var.view(1, -1, 1) on [N, C, L] and mean.view(1, -1) and var.view(1, -1) "
           "on [N, C]";
}

inline std::string affine_less_batch_norm_refusal() {
    return std::string("[ERROR] a batch norm without weight and bias (affine=False) is refused: ") +
           affine_less_batch_norm_ways();
}

inline const char* batch_statistics_batch_norm_ways() {
    return "a batch norm compiles with running statistics, which it normalises by in eval mode: build the module "
           "with track_running_stats=True (the default) and call eval(), or give F.batch_norm the running mean "
           "and variance with training=False";
}

inline std::string batch_statistics_batch_norm_refusal() {
    return std::string("[ERROR] a batch norm without running statistics (track_running_stats=False: its arguments "
                       "running_mean and running_var are None) normalises by the batch's own statistics, which the "
                       "NPU does not compute, and is refused: ") +
           batch_statistics_batch_norm_ways();
}

}  // namespace npu::torch_ops
