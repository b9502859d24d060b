// The merged PReLU operator: its members by name and type, the take-over of their place,
// its series-fit set for one slope, and its commands: one series-fit command per (batch,
// channel) plane, each with its channel's slope, the coefficients of a slope sent once.
#include <algorithm>
#include <cctype>
#include <set>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/op_services.hpp"
#include "merge_patterns.hpp"
#include "ops_join.hpp"

namespace npu::firstgen {
namespace join {

// No match and a match with empty text both come back as an empty string, so callers need to test
// `empty()` alone.
std::string prelu_match(const char* pattern, const std::string& name) {
    return match_start(pattern, name, 1, true).value_or("");
}

std::string prelu_begin(const std::string& name) {
    // every begin name holds "/neg" in some letter case: the pattern runs on those alone
    // (searched in place: every operator's name is offered, few hold it)
    static const std::string neg = "/neg";
    const auto same_letter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // This search only rules names out; BEGIN_PATTERN_STR still decides on the rest. If that
    // pattern ever accepts names without "/neg", this test has to change with it.
    if (std::search(name.begin(), name.end(), neg.begin(), neg.end(), same_letter) == name.end()) return "";
    return prelu_match(BEGIN_PATTERN_STR, name);
}

// Gathers the operators under the scope, checks that they form the idiom and returns them in the
// order OpsPrelu::init reads: alpha, begin, relu, the others, and end last. A missing part or an
// unsuitable shape gives an empty list.
std::vector<Operator*> prelu_material(const std::string& merge_name, const std::vector<Operator*>& ops) {
    // the scope's own name, and every name under it: the scope is text, not a pattern
    const std::string member_pattern = "(" + escaped(merge_name) + "\\b)";
    std::vector<Operator*> members;
    for (Operator* op : ops)
        if (!prelu_match(member_pattern.c_str(), op->name_).empty()) members.push_back(op);
    std::set<std::string> types;
    for (Operator* op : members) types.insert(op->type_);
    const std::set<std::string> wanted(PRELU_OPS_TYPE.begin(), PRELU_OPS_TYPE.end());
    // The members must show every type in PRELU_OPS_TYPE and at least one type besides.
    // std::includes needs both ranges sorted, which std::set provides.
    if (types.size() <= wanted.size() || !std::includes(types.begin(), types.end(), wanted.begin(), wanted.end()))
        return {};
    Operator *alpha = nullptr, *begin = nullptr, *end = nullptr, *transpose = nullptr, *relu = nullptr;
    for (Operator* op : members) {
        const std::string& n = op->name_;
        // The first alpha match is kept, while each other role keeps its last match. The else
        // chain gives an entry one role at most, and a later name that matches the alpha pattern
        // is still tried against the others.
        if (!alpha && !prelu_match(ALPHA_PATTERN_STR, n).empty()) alpha = op;
        else if (!prelu_match(BEGIN_PATTERN_STR, n).empty()) begin = op;
        else if (!prelu_match(END_PATTERN_STR, n).empty()) end = op;
        else if (!prelu_match(TRANSPOSE_PATTERN_STR, n).empty()) transpose = op;
        else if (!prelu_match(RELU_PATTERN_STR, n).empty()) relu = op;
    }
    if (!alpha || !begin || !end || !transpose || !relu) return {};
    // Only the rank of the slope is checked here, for instance [16] or [16, 1, 1];
    // calc_common_addr checks that it holds one value per channel.
    if (alpha->type_ != "Const" || !alpha->shape_ || (alpha->shape_->size() != 3 && alpha->shape_->size() != 1))
        return {};
    if (!begin->shape_ || begin->shape_->size() != 4) return {};
    // The operator is searched for on each call because an earlier swap may have moved it.
    auto swap_to = [&](Operator* op, size_t place) {
        auto at = std::find(members.begin(), members.end(), op);
        std::iter_swap(at, members.begin() + static_cast<std::ptrdiff_t>(place));
    };
    // Each swap leaves the places already filled alone. For example [begin, transpose, alpha,
    // relu, end] becomes [alpha, transpose, begin, relu, end], then [alpha, begin, transpose,
    // relu, end], then [alpha, begin, relu, transpose, end].
    swap_to(alpha, 0);
    swap_to(begin, 1);
    swap_to(relu, 2);
    swap_to(end, members.size() - 1);
    return members;
}

}  // namespace join

// In each segment coefficient 1 multiplies x and the rest stay 0. With slope 0.25 the first
// segment turns -4 into -1 and the last keeps 4 as 4; the middle one runs from 0 to 0 and has no
// width.
PreluFit prelu_maclaurin_para(double mul_value) {
    PreluFit fit;
    // The outer bounds stay below 65504, the largest finite half-precision number, because
    // calc_common_addr converts them to fp16 codes.
    fit.span = {-65500.0, 0.0, 0.0, 65500.0};
    const size_t len = native::MACLARIN_PARA_LEN;
    fit.p_value.assign(3 * len, 0.0f);
    fit.p_value[1] = static_cast<float>(mul_value);
    fit.p_value[len + 1] = 1.0f;
    fit.p_value[2 * len + 1] = 1.0f;
    fit.para_len = static_cast<int32_t>(len);
    return fit;
}

OpsPrelu::OpsPrelu(std::string name) : Operator(std::move(name)) {
    input_num_ = 1;
    device_ = "npu";
    type_ = "Prelu";
    type_id_ = known_type_id("Prelu");
}

// Relinks both sides of the idiom: the data's readers and the inputs of end's readers now point at
// this operator. Begin and alpha stay linked because calc_common_addr takes the data shape and the
// slopes from them.
void OpsPrelu::init(const std::vector<Operator*>& material_ops) {
    // Places 0, 1, 2 and the last must be four different members.
    if (material_ops.size() < 4) fail("[BUG] " + name_ + " Prelu takes the place of a PReLU idiom's members");
    Operator &alpha = *material_ops[0], &begin = *material_ops[1], &relu = *material_ops[2];
    Operator& end = *material_ops.back();
    if (begin.input_links().empty()) fail("[BUG] " + name_ + " the PReLU member " + begin.name_ + " reads nothing");
    alpha_op_ = ir::OpRef(&alpha);
    begin_op_ = ir::OpRef(&begin);
    place_in_order(&end, Position::After);
    input_links() = begin.input_links();
    output_links() = end.output_links();
    exe_info_ = begin.exe_info_;
    // Has to follow the copy of the input links, since the shape is taken from the first input.
    gen_shape();
    Operator& data = *inputs_of(*this).front();
    std::vector<ir::OpRef>& readers = data.output_links();
    // Either member may read the data directly, so each is looked for and at most one link to it
    // is dropped.
    for (Operator* member : {&begin, &relu}) {
        auto at = std::find_if(readers.begin(), readers.end(), [&](const ir::OpRef& r) { return r.get() == member; });
        if (at != readers.end()) readers.erase(at);
    }
    readers.emplace_back(this);
    for (Operator* reader : outputs()) {
        std::vector<ir::OpRef>& links = reader->input_links();
        // The link is replaced where it stands, so the reader's operand order is kept.
        auto at = std::find_if(links.begin(), links.end(), [&](const ir::OpRef& r) { return r.get() == &end; });
        if (at != links.end()) *at = ir::OpRef(this);
    }
}

// The output has its input's shape. When that shape is unknown, the shape stays unset and the size
// is 0, yet the result is still true.
bool OpsPrelu::gen_shape() {
    const InputList in = inputs_of(*this);
    require(*this, !in.empty(), "Prelu input_ops error!");
    Operator& data = *in.front();
    shape_ = shown_shape(data);
    size_ = shape_ ? output_bytes(*this, *shape_) : 0;
    return true;
}

void OpsPrelu::calc_common_addr(bool need_append) {
    if (!begin_op_ || !alpha_op_) fail("[BUG] " + name_ + " Prelu has no data and slope members: init has not run");
    const AddressTriple at = address_of(*this, 0);
    Operator& begin = firstgen_operator(*begin_op_);
    Operator& alpha = firstgen_operator(*alpha_op_);
    const Dims& data_shape = known_shape(*this, begin);
    const Dims& alpha_shape = known_shape(*this, alpha);
    if (data_shape.size() != 4 || alpha_shape.empty() || data_shape[1] != alpha_shape[0])
        fail("[ERROR] " + name_ + " Prelu shape is not equal. data: " + dims_text(data_shape) + ", alpha: " +
             dims_text(alpha_shape));
    const int64_t batch = data_shape[0], channel = data_shape[1];
    const int64_t cal_num = checked_mul(data_shape[2], data_shape[3]);
    // one slope a channel: the alpha value along its first axis, each entry one number
    const std::vector<double> values = numbers_of(shown_value(alpha), alpha.name_);
    if (static_cast<int64_t>(values.size()) != channel)
        fail("[ERROR] " + name_ + " Prelu alpha holds " + std::to_string(values.size()) + " values for " +
             std::to_string(channel) + " channels");
    const Operator& data = *inputs_of(*this)[0];
    const int64_t in_type = data.addr_para_.cpu_type, in_offs = data.addr_para_.cpu_offs;
    const int64_t out_type = addr_para_.cpu_type;
    const int64_t f = float_size(*this);
    const native::NativeWriter& w = parts_of(*this).writer();
    CommandCursor cmds(w, at.npu_offs, need_append ? 1 : 0, &tail_cmd_offset_);
    int64_t index = 0;
    for (int64_t b = 0; b < batch; ++b) {
        for (double alpha_value : values) {
            // `index` counts planes across batches, so input and output advance together. For data
            // of 2 x 3 x 4 x 5 with 2-byte elements a plane takes 40 bytes, and batch 1, channel 1
            // is index 4, at byte 160.
            const int64_t plane = checked_mul(checked_mul(index, cal_num), f);
            native::MaclaurinPara para{};
            para.type_id = static_cast<int32_t>(type_id_);
            para.index = static_cast<float>(alpha_value);
            const native::MaclaurinParaHead head{para.type_id, para.index};
            // Type id and slope identify a set. When the writer already has it, the command goes
            // out with its span, coefficients and rank left at zero.
            if (!w.has_maclaurin_para(head)) {
                const PreluFit fit = prelu_maclaurin_para(alpha_value);
                // the library reads the breakpoints as fp16 codes (the first generation's element)
                for (size_t i = 0; i < fit.span.size(); ++i) para.span[i] = fp16::from_float(static_cast<float>(fit.span[i]));
                std::copy(fit.p_value.begin(), fit.p_value.end(), para.p_value);
                para.rank = fit.para_len;
            }
            para.offset = 0;
            native::CmdVector in{static_cast<uint32_t>(in_type), native_int(checked_add(in_offs, plane), "operand offset"),
                                 static_cast<uint32_t>(native_int(cal_num, "vector length")), nullptr};
            native::CmdVector out{static_cast<uint32_t>(out_type),
                                  native_int(checked_add(at.cpu_offs, plane), "operand offset"),
                                  static_cast<uint32_t>(native_int(cal_num, "vector length")), nullptr};
            native::CmdContent content = cmds.next();
            cmds.wrote(w.maclaurin(in, para, out, 0, content));
            ++index;
        }
    }
    // Comes after the loop so that `written()` covers the commands of all planes; the common size
    // is 0 because no intermediate result is kept.
    keep_record(*this, AddressRecord{at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written()});
    report_addr(*this, size_, 0, cmds.written(), at.common_offs);
}

}  // namespace npu::firstgen
