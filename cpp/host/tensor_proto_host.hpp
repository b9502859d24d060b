// A Const node's TensorProto as the front ends' constants read it: viewed in the graph
// records' bytes (no host call), or a host message (TensorFlow's own) read field by field
// as it is asked. Every read is made when asked, in the caller's order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/content_store_host.hpp"
#include "ir/node_attr_view.hpp"
#include "ir/tensor_decode.hpp"
#include "host/python_host.hpp"

namespace npu {

class TensorProtoView {
public:
    explicit TensorProtoView(graphdef::MessageView record) : record_(std::move(record)) {}
    explicit TensorProtoView(py::object message) : message_(std::move(message)) {}

    // the TensorFlow type number
    int64_t dtype() const {
        return record_ ? graphdef::tensor_dtype(*record_) : to_int(message_.attr("dtype"), "dtype");
    }
    // the declared shape
    std::vector<int64_t> dims() const {
        if (record_) return graphdef::tensor_dims(*record_);
        py::object tensor_shape = message_.attr("tensor_shape");  // kept alive while its dimensions are read
        std::vector<int64_t> dims;
        for (py::handle dim : tensor_shape.attr("dim")) dims.push_back(to_int(dim.attr("size"), "dimension"));
        return dims;
    }
    // the packed bytes (size 0: none)
    contents::Content content() const { return record_ ? tensor_content(*record_) : tensor_content(message_); }
    // the values of the typed list of `dtype`'s field, as numbers
    std::vector<double> listed_values(int64_t dtype) const {
        if (record_) return graphdef::tensor_listed_values(*record_, dtype);
        std::vector<double> out = to_double_vector(message_.attr(ir::tensor::typed_list_name(dtype)), "typed tensor value");
        for (double& v : out) v = ir::tensor::listed_value(dtype, v);
        return out;
    }

private:
    std::optional<graphdef::MessageView> record_;
    py::object message_;
};

}  // namespace npu
