// The padding and convolution classes: OpsPadBase, the convolution base and OpsConv2D, and
// the merged convolution OpsConv2DAdd, which names OpsPadBase again as its second base.
// OpsPadBase is one shared (virtual) base along both paths, so an OpsConv2DAdd holds one
// set of padding amounts. Host edge.
#pragma once

#include "bind_operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsPadBase : public OpsBase {
public:
    using OpsBase::OpsBase;
};

class OpsConv2DBase : public virtual OpsPadBase {
public:
    using OpsPadBase::OpsPadBase;
};

class OpsConv2D : public OpsConv2DBase {
public:
    using OpsConv2DBase::OpsConv2DBase;
};

class OpsConv2DAdd : public OpsConv2D, public virtual OpsPadBase {
public:
    using OpsConv2D::OpsConv2D;
};

}  // namespace npu::firstgen
