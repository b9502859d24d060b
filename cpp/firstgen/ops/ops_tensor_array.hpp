// The TensorArray operators of a while loop: the array (its size known while compiling,
// its storage one region whose first word is the size), its port operators, the size,
// the write, read, scatter (one element operator a row) and gather, each access an MCU
// command that finds the array through its handle, and the value copy a read gets for
// its NPU readers. Plain C++ (hooks in tensor_array.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ops_aliases.hpp"

namespace npu::firstgen {

// The array: its value list is typed here, the size as the size input gave it, the
// element shape once the first write or scatter has set it, and a slot an element.
class OpsTensorArrayV3 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool) override {}
    void calc_prepared_addr() override;
    bool dynamic_size_ = false;
    std::optional<bool> dynamic_size_attr_;  // the node's "dynamic_size", when it has one
    std::optional<double> array_size_;       // item 0 of the value list, once shaped
    std::optional<std::vector<int64_t>> element_shape_;
    // Its flow output is a TensorArrayV3_1 operator, made through the catalogue.
    bool expands_by_port() const override { return true; }
    ir::OpRef make_port_operator(const std::string& name, int64_t port) override;
    // Sets the element shape of a write or scatter, or checks it against the one set.
    void take_element_shape(Operator& writer, const std::vector<int64_t>& shape, const char* mismatch);
};

// The bytes of an array's storage: one word for its size, then its elements.
int64_t tensor_array_bytes(int64_t elements, const std::vector<int64_t>& element_shape, int64_t float_size);

// The array a handle names: along the aliases its value reads through.
OpsTensorArrayV3& tensor_array_of(Operator& op, Operator& handle);

class OpsTensorArrayV3_1 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool) override;
};

class OpsTensorArraySizeV3 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool) override {}
};

class OpsTensorArrayWriteV3 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override { alias_mcu_addr(*this, need_append); }
};

class OpsTensorArrayReadV3 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override { alias_mcu_addr(*this, need_append); }
};

class OpsValueCopy : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsTensorArrayScatterV3 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void zt_expand_ops() override;
    void calc_common_addr(bool) override {}
};

// One row of a scatter: an MCU command whose one attribute word is the row.
class OpsTensorArrayScatterV3_1 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
    // A consumer more of the handle, indices and value; the flow link runs through it.
    void insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) override;
    int64_t aux_ = 0;
};

class OpsTensorArrayGatherV3 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
