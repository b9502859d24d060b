// The merged moments operator: its members by name, the take-over of their place (the two
// output operators made, the mean and variance members' readers and aliases moved to them),
// and its commands: the squares of the data, their mean over the axes in the reductions'
// passes (reduce_plans.hpp), the square of the mean and the difference, the variance.
#include <algorithm>

#include "common/shape_math.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/op_services.hpp"
#include "firstgen/ops/reduce_plans.hpp"
#include "firstgen/ops/reduce_writes.hpp"
#include "merge_patterns.hpp"
#include "ops_join.hpp"

namespace npu::firstgen {
namespace {

// Elements of a shape as the first generation counts them: 1 for no dimension or a 0.
int64_t shape_num(const ir::Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d);
    return n == 0 ? 1 : n;
}

// Replaces every link to `from` in `links` by one to `to`.
void relink(std::vector<ir::OpRef>& links, const Operator& from, Operator& to) {
    for (ir::OpRef& link : links)
        if (link.get() == &from) link = ir::OpRef(&to);
}

// The output operator `out` takes the place of the member `member`: it reads the merged
// operator, its readers are the member's, which read it instead, and it is aliased by the
// member's aliases.
void take_member_place(Operator& merged, OpsMomentsOutput& out, Operator& member) {
    out.input_links().push_back(ir::OpRef(&merged));
    out.output_links() = member.output_links();
    if (!member.ops_ref_self_.empty()) replace_ref_target_op(out, member);
}

native::CmdVector vector_at(int64_t type, int64_t offset, int64_t length) {
    return native::CmdVector{static_cast<uint32_t>(type), native_int(offset, "operand offset"),
                             static_cast<uint32_t>(native_int(length, "vector length")), nullptr};
}

}  // namespace

namespace join {

std::string moments_begin(const std::string& name) {
    if (name.find("/sufficient_statistics/Sub") == std::string::npos) return "";
    const std::optional<std::string> scope = match_start(MOMENTS_PATTERN_STR, name, 1, false);
    if (!scope) return "";
    return *scope + *match_start(MOMENTS_PATTERN_STR, name, 2, false) + "/";
}

std::vector<Operator*> moments_material(const std::string& merge_name, const std::vector<Operator*>& ops) {
    std::vector<Operator*> material;
    for (const std::string& suffix : MOMENTS_MERGED_NAMES) material.push_back(get_op_by_name(ops, merge_name + suffix));
    // The load folds the divisor (the reciprocal of the count constant) into a constant and
    // strips the count, which nothing reads then: the folded divisor holds its place.
    Operator* divisor = material[9];
    if (!material[2] && divisor && divisor->type_ == "Const") material[2] = divisor;
    if (std::find(material.begin(), material.end(), nullptr) != material.end()) return {};
    return material;
}

}  // namespace join

OpsMoments::OpsMoments(std::string name) : Operator(std::move(name)) {
    input_num_ = 3;
    device_ = "npu";
    type_ = "Moments";
    type_id_ = known_type_id("Moments");
    need_expand_ = true;
}

OpsMomentsOutput::OpsMomentsOutput(std::string name, const char* type) : Operator(std::move(name)) {
    input_num_ = 1;
    device_ = "npu";
    type_ = type;
    type_id_ = known_type_id(type);
}

bool OpsMomentsOutput::adopt_shape(const ir::Shape& shape) {
    if (static_cast<int64_t>(input_links().size()) != input_num_) fail("[BUG] " + type_ + " input_ops error!");
    shape_ = shape;
    size_ = checked_mul(shape_num(shape), float_size(*this));
    return true;
}

void OpsMoments::init(const std::vector<Operator*>& material_ops, const MakeJoinOperator& make) {
    if (material_ops.size() != join::MOMENTS_MERGED_NAMES.size())
        fail("[BUG] " + name_ + " Moments takes the place of " + std::to_string(join::MOMENTS_MERGED_NAMES.size()) +
             " members, not " + std::to_string(material_ops.size()));
    Operator &sub = *material_ops.front(), &indice = *material_ops[3];
    Operator &mean = *material_ops[material_ops.size() - 2], &var = *material_ops.back();
    for (Operator* member : {&mean, &var})
        if (!member->shape_) fail("[ERROR] " + name_ + " the moments member " + member->name_ + " has no shape");
    place_in_order(&var, Position::After);
    gen_shape();
    expand_mean_op_ = make("OpsMomentsMean", name_ + "_mean", nullptr);
    expand_var_op_ = make("OpsMomentsVariance", name_ + "_variance", nullptr);
    auto& mean_out = dynamic_cast<OpsMomentsOutput&>(firstgen_operator(*expand_mean_op_));
    auto& var_out = dynamic_cast<OpsMomentsOutput&>(firstgen_operator(*expand_var_op_));
    mean_out.place_in_order(this, Position::After);
    var_out.place_in_order(&mean_out, Position::After);
    take_member_place(*this, mean_out, mean);
    take_member_place(*this, var_out, var);
    for (Operator* reader : mean.outputs()) relink(reader->input_links(), mean, mean_out);
    for (Operator* reader : var.outputs()) relink(reader->input_links(), var, var_out);
    mean_out.adopt_shape(*mean.shape_);
    var_out.adopt_shape(*var.shape_);
    std::vector<ir::OpRef> in = sub.input_links();
    in.emplace_back(&indice);
    input_links() = std::move(in);
    output_links() = {ir::OpRef(&mean_out), ir::OpRef(&var_out)};
    exe_info_ = sub.exe_info_;
}

bool OpsMoments::gen_shape() {
    shape_ = ir::Shape{};
    size_ = 0;
    return true;
}

void OpsMoments::zt_expand_ops() { need_expand_ = false; }

void OpsMoments::calc_common_addr(bool need_append) {
    const std::vector<Operator*> in = inputs(), out = outputs();
    require(*this, in.size() == 3 && out.size() == 2, "Moments input_ops error!");
    Operator &data = *in[0], &mean = *in[1], &indice = *in[2];
    Operator &mean_out = *out[0], &var_out = *out[1];
    const Dims& data_shape = known_shape(*this, data);
    const int64_t f = float_size(*this);
    // The variance lands in its output operator's area: a model output's variance is
    // written into the output area, where a runtime reads it, at the place reserved for it.
    if (var_out.addr_para_.cpu_type >= 0) {
        addr_para_.set_cpu_type(var_out.addr_para_.cpu_type);
        addr_para_.planned = var_out.addr_para_.planned;
    }
    const native::NativeWriter& w = parts_of(*this).writer();
    const AddressTriple at = address_of(*this, 0);
    const int64_t common_offs = at.common_offs, npu_offs = at.npu_offs;
    CommandCursor cmds(w, npu_offs, need_append ? 1 : 0, &tail_cmd_offset_);

    // the squares of the data, then their mean over the axes, pass after pass
    const int64_t num = shape_num(data_shape);
    const AddrPara& d = data.addr_para_;
    native::CmdContent content = cmds.next();
    cmds.wrote(w.mul(vector_at(d.cpu_type, d.cpu_offs, num), vector_at(d.cpu_type, d.cpu_offs, num),
                     vector_at(native::CPU_COMMON_ADDR, common_offs, num), content));
    int64_t common_size = checked_mul(num, f);
    // axes counted from the end are made positions, as TensorFlow reads them
    const int64_t rank = static_cast<int64_t>(data_shape.size());
    Dims axes;
    for (int64_t a : integer_value(*this, indice, "Moments axes")) axes.push_back(a < 0 ? a + rank : a);
    if (reduce::simplify_shape(data_shape, axes).indices.empty())
        fail("[ERROR] " + name_ + " Reduce shape not supported. " + dims_text(data_shape) + " to " +
             dims_text(shape_.value_or(ir::Shape{})));
    const reduce::Plan passes = reduce::plan(data_shape, axes, false, f, name_);
    const int64_t scratch = checked_add(common_offs, common_size);
    const int64_t output_addr = checked_add(scratch, passes.common_size);
    write_reduce_chain(cmds, passes, ReduceCommand::Mean, Place{native::CPU_COMMON_ADDR, common_offs},
                       Place{native::CPU_COMMON_ADDR, output_addr}, scratch);
    common_size = checked_add(common_size, checked_add(passes.common_size, passes.cpu_size));

    // the square of the mean, then the mean of the squares less it: the variance
    const int64_t mean_cpu_offs = output_addr, mean_square_cpu_offs = checked_add(common_offs, common_size);
    const ir::Shape& mean_shape = known_shape(*this, mean_out);
    const int64_t count = shape_num(mean_shape);
    const AddrPara& m = mean.addr_para_;
    content = cmds.next();
    cmds.wrote(w.mul(vector_at(m.cpu_type, m.cpu_offs, count), vector_at(m.cpu_type, m.cpu_offs, count),
                     vector_at(native::CPU_COMMON_ADDR, mean_square_cpu_offs, count), content));
    common_size = checked_add(common_size, checked_mul(count, f));
    const AddressTriple own = address_of(*this, common_size);
    const int64_t sub_cpu_offs = own.cpu_offs, cpu_size = checked_mul(count, f);
    content = cmds.next();
    cmds.wrote(w.sub(vector_at(native::CPU_COMMON_ADDR, mean_cpu_offs, count),
                     vector_at(native::CPU_COMMON_ADDR, mean_square_cpu_offs, count),
                     vector_at(addr_para_.cpu_type, sub_cpu_offs, count), content));

    keep_record(*this, AddressRecord{sub_cpu_offs, own.common_offs, npu_offs, cpu_size, common_size, cmds.written()});
    report_addr(*this, cpu_size, common_size, cmds.written(), own.common_offs);
    var_out.addr_para_.record(sub_cpu_offs, own.common_offs, -1, cpu_size, common_size, 0);
    // The mean lies where the mean input keeps it; a mean output of another area (a model
    // output) gets a copy there, where a runtime reads it, its place and the copy's bytes
    // reported after the merged operator's.
    if (mean_out.addr_para_.cpu_type != m.cpu_type) {
        const AddressTriple copy_at = address_of(mean_out, 0);
        const int64_t before = cmds.written();
        content = cmds.next();
        cmds.wrote(w.vector_copy(vector_at(m.cpu_type, m.cpu_offs, count),
                                 vector_at(mean_out.addr_para_.cpu_type, copy_at.cpu_offs, count), content));
        report_addr(mean_out, cpu_size, 0, cmds.written() - before, -1);
        mean_out.addr_para_.record(copy_at.cpu_offs, -1, -1, cpu_size, 0, 0);
        return;
    }
    mean_out.addr_para_.record(m.cpu_offs, m.common_offs, -1, m.cpu_size, m.common_size, 0);
}

}  // namespace npu::firstgen
