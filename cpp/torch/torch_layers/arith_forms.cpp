/*
 * Picks the command form of a two-operand arithmetic operation from the operands' shapes and from
 * whether the smaller one is a constant. extend_operands pads both shapes to one rank and notes
 * which is large; operand_form reads that plan and goes through choose_form to runtime_form or
 * constant_form. Those two try the same shape classes in the same order, and later tests rely on
 * the earlier ones having failed. Shapes without a form are refused through fail, while a constant
 * tensor that does not broadcast leaves a warning and still gets a form.
 */
#include "arith_forms.hpp"

#include <cstddef>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "numeric/numeric_support/shapes.hpp"

namespace npu::torch_ops::arith {
namespace {

// Entry `i` of a shape (negative: from the end); a shape too short is an IndexError.
int64_t at(const Shape& s, std::ptrdiff_t i) {
    // The size is made signed so that a negative index can be added to it: for [2, 3], -1 becomes
    // 1 and reads 3, while -3 becomes -1 and is refused.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size());
    const std::ptrdiff_t k = i < 0 ? i + n : i;
    if (k < 0 || k >= n) fail_index("list index out of range");
    return s[static_cast<size_t>(k)];
}

// An empty shape is its own tail; begin() + 1 would step past its end.
Shape tail(const Shape& s) { return s.empty() ? Shape{} : Shape(s.begin() + 1, s.end()); }

int64_t count(const Shape& s) { return count_at_least_one(s); }

// Rank does not matter: [1, 1, 1] passes just as [1] does.
bool single_element(const Shape& s) { return count(s) == 1; }
// [b, 1, 1, ...]: one element per batch.
bool per_batch_scalar(const Shape& s) { return s.size() > 1 && count(tail(s)) == 1; }
// [c], c not 1.
bool plain_vector(const Shape& s) { return s.size() == 1 && at(s, -1) != 1; }
// [b, c], c not 1.
bool matrix_vector(const Shape& s) { return s.size() == 2 && at(s, -1) != 1; }


// The messages of the refusals, by the check that raises them.
class Messages {
public:
    // Keeps references, not copies, so the type name and both shapes must outlive this object.
    Messages(const std::string& type, const Shape& in0, const Shape& in1) : type_(type), in0_(in0), in1_(in1) {}

    std::string but_now() const { return "But now, in0:" + list_text(in0_) + "; in1:" + list_text(in1_) + "."; }
    std::string batch() const {  // the batch sizes differ
        return "[ERROR] " + type_ + " operator: The batch size of in0 and in1 must be the same! " + but_now();
    }
    std::string runtime_rank() const {
        return "[ERROR] " + type_ + " operator: When the input batch size is not 1, "
               "the dimensions of in0 and in1 must be the same! " + but_now();
    }
    std::string constant_rank() const {
        return "[ERROR] When the input batch size of " + type_ + " operator is not 1, "
               "the dimensions of in0 and in1 must be the same! " + but_now();
    }
    std::string batch_vector() const {  // a run-time vector of several samples against a tensor
        return "[ERROR] " + type_ + " operator: TODO! Multi-batch tensor and multi-batch vector! The NPU reads a "
               "vector computed at run time against a tensor of batch 1 only. " + but_now();
    }
    std::string plain_vector_large() const {
        return "[ERROR] " + type_ + " operator: When the small input has a vector shape (shape == [c]), "
               "the shape of large input should be constrained to include [c], [1,c], [b,c]. " + but_now();
    }
    std::string matrix_vector_large() const {
        return "[ERROR] " + type_ + " operator: When the small input has a vector shape (shape == [1,c], "
               "[b,c]), the shape of large input should be constrained to include [1,c], [b,c], " + but_now();
    }
    std::string rank() const {
        return "[ERROR] " + type_ + " operator: The dimensions of in0 and in1 must be the same! " + but_now();
    }
    std::string vector_size() const {
        return "[ERROR] " + type_ + " operator: The size of vector in0 and vector in1 must be the same! " + but_now();
    }
    // Prints the large shape as in0 and the small one as in1, whichever operand each really was,
    // to fit the sentence before it.
    std::string channel(const Shape& large, const Shape& small) const {
        return "[ERROR] " + type_ + " operator: When in0 is a tensor and in1 is a vector(single batch), "
               "the in1 vector size must be the same as the in0 channel size! But now, in0:" +
               list_text(large) + "; in1:" + list_text(small) + ".";
    }
    std::string runtime_tensors() const {
        return "[ERROR] " + type_ + " When inputs is all tensor and small op is variable, "
               "the shape of in0 and in1 must be the same! " + but_now();
    }
    std::string no_broadcast() const {
        return "[ERROR] Operator " + type_ + ": When all inputs are tensor, "
               "the shape of in0 and in1 must be the same! if not, in0 and in1 should be broadcastable, "
               "but the current attempt to broadcast has failed. in0: " + list_text(in0_) +
               "; in1: " + list_text(in1_) + ".";
    }
    std::string scalar_large() const {
        return type_ + " operator does not support in0:" + list_text(in0_) + ", in1:" + list_text(in1_);
    }
    std::string unsupported() const {
        return "[ERROR] Operator " + type_ + " does not support in0:" + list_text(in0_) + ", "
               "in1:" + list_text(in1_) + ".";
    }
    std::string constant_unsupported() const {
        return "Operator " + type_ + " does not support in0:" + list_text(in0_) + ", in1:" + list_text(in1_);
    }

private:
    const std::string& type_;
    const Shape &in0_, &in1_;
};

// The message is an argument, so callers build it even when the check holds.
void check(bool holds, const std::string& message) {
    if (!holds) fail(message);
}

// runtime_form sets only `expand` and constant_form only `broadcast`; no form here has both.
Form form(const char* cmd_op, bool expand, bool broadcast) { return Form{cmd_op, expand, broadcast}; }

// Equal batch sizes, or a small operand of batch 1.
bool batch_fits(const Shape& small, const Shape& large) { return at(small, 0) == at(large, 0) || at(small, 0) == 1; }

// The small operand is computed at run time.
Form runtime_form(const Shape& small, const Shape& large, const Messages& msg) {
    // Must come before per_batch_scalar, which would also accept [1, 1].
    if (single_element(small)) {
        if (single_element(large)) return form("ElementWise", false, false);
        // A small [1] against a large [4, 1, 1] lands here: still one element per batch, but the
        // small operand has to be expanded.
        if (per_batch_scalar(large)) return form("ElementWise", true, false);
        if (plain_vector(large) || matrix_vector(large) || shapes::is_vector(large) || shapes::is_tensor(large))
            return form("TensorVector", true, false);
        fail(msg.scalar_large());
    }
    if (per_batch_scalar(small)) {
        check(at(small, 0) == at(large, 0), msg.batch());
        check(small.size() == large.size(), msg.runtime_rank());
        // A small [4, 1, 1] is expanded against [4, 8, 8], whose tail holds 64 elements, but not
        // against another [4, 1, 1].
        return form("ElementWise", count(tail(large)) != 1, false);
    }
    if (plain_vector(small)) {
        check(count(small) == at(large, -1) && (large.size() == 1 || large.size() == 2), msg.plain_vector_large());
        // A small [8] is ElementWise against [8] or [1, 8], where the counts agree, and
        // TensorVector against [4, 8].
        return form(count(large) == count(small) ? "ElementWise" : "TensorVector", false, false);
    }
    if (matrix_vector(small)) {
        check(batch_fits(small, large), msg.batch());
        check(large.size() == 2, msg.matrix_vector_large());
        // Equal counts mean nothing is repeated: [4, 8] with [4, 8] is ElementWise, while [1, 8]
        // with [4, 8] compares 8 to 32 and is TensorVector.
        return form(count(large) == count(small) ? "ElementWise" : "TensorVector", false, false);
    }
    if (shapes::is_vector(small)) {
        check(small.size() == large.size(), msg.rank());
        check(batch_fits(small, large), msg.batch());
        if (shapes::is_vector(large)) {
            // batch_fits has passed, so batches that differ here mean the small one has batch 1.
            if (at(small, 0) != at(large, 0)) return form("TensorVector", false, false);
            check(count(small) == count(large), msg.vector_size());
            return form("ElementWise", false, false);
        }
        if (shapes::is_tensor(large)) {
            check(at(small, 1) == at(large, 1), msg.channel(large, small));
            // Only a batch of 1 is accepted against a tensor at run time; a small batch of 4 is
            // refused even when the large batch is 4 too. constant_form takes that case.
            if (at(small, 0) == 1) return form("TensorVector", false, false);
            fail(msg.batch_vector());
        }
        fail(msg.unsupported());
    }
    if (shapes::is_tensor(small)) {
        // No broadcasting between run-time tensors: the shapes must agree once simplified.
        check(shapes::simplify_shape(large) == shapes::simplify_shape(small), msg.runtime_tensors());
        return form("ElementWise", false, false);
    }
    fail(msg.unsupported());
}

// The small operand is a constant.
Form constant_form(const Shape& in0, const Shape& in1, const Shape& small, const Shape& large, const Messages& msg,
                   std::string& warning) {
    // One constant element fits a large operand of whatever shape, so `large` is not looked at.
    if (single_element(small)) return form("TensorScalar", false, false);
    if (per_batch_scalar(small)) {
        check(at(small, 0) == at(large, 0), msg.batch());
        check(small.size() == large.size(), msg.constant_rank());
        // The same case as in runtime_form, but a constant is marked for broadcast rather than for
        // expansion.
        return form("ElementWise", false, count(tail(large)) != 1);
    }
    if (plain_vector(small)) {
        check(count(small) == at(large, -1) && (large.size() == 1 || large.size() == 2), msg.plain_vector_large());
        // Unlike at run time, equal shapes such as [8] and [8] also give TensorVector.
        return form("TensorVector", false, false);
    }
    if (matrix_vector(small)) {
        check(batch_fits(small, large), msg.batch());
        check(large.size() == 2, msg.matrix_vector_large());
        // The small batch alone decides: [1, 8] is TensorVector even against [1, 8], and [4, 8] is
        // ElementWise.
        return form(at(small, 0) == 1 ? "TensorVector" : "ElementWise", false, false);
    }
    if (shapes::is_vector(small)) {
        check(small.size() == large.size(), msg.rank());
        check(batch_fits(small, large), msg.batch());
        if (shapes::is_vector(large)) {
            if (at(small, 0) != at(large, 0)) return form("ElementWise", false, true);
            check(count(small) == count(large), msg.vector_size());
            return form("ElementWise", false, false);
        }
        if (shapes::is_tensor(large)) {
            check(at(small, 1) == at(large, 1), msg.channel(large, small));
            // Equal batches above 1 are accepted here as well as a small batch of 1, since
            // batch_fits allows both.
            return form("ElementWise", false, true);
        }
        fail(msg.unsupported());
    }
    if (shapes::is_tensor(small)) {
        try {
            // Called only to learn whether the shapes broadcast; the result is dropped. It takes
            // in0 and in1 in their given order.
            broadcast_shape(in0, in1, "broadcasting error");
        } catch (const Error& e) {
            // Only a Value error means the shapes do not fit; other kinds pass through. After the
            // warning, the choice of form goes on below.
            if (e.kind() != ErrorKind::Value) throw;
            warning = msg.no_broadcast();
        }
        if (large == small) return form("ElementWise", false, false);
        // True when all the small operand's elements lie in its last dimension and the large one
        // ends in the same size: [1, 1, 8] against [4, 6, 8] passes, [1, 2, 8] does not, as it
        // counts 16.
        if (at(small, -1) == count(small) && count(small) == at(large, -1)) return form("TensorVector", false, false);
        return form("ElementWise", false, true);
    }
    fail(msg.constant_unsupported());
}

// `shape` with leading 1s up to `rank` dimensions.
Shape extended(const Shape& shape, size_t rank) {
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping when the shape
    // is already long enough. [8] at rank 3 becomes [1, 1, 8].
    Shape out(rank > shape.size() ? rank - shape.size() : 0, 1);
    out.insert(out.end(), shape.begin(), shape.end());
    return out;
}

}  // namespace

Form choose_form(const Shape& in0, const Shape& in1, const Shape& small, const Shape& large, bool small_known,
                 const std::string& cmd_type, std::string& warning) {
    // The messages name in0 and in1 in the caller's order, whichever of them is small.
    const Messages msg(cmd_type, in0, in1);
    return small_known ? constant_form(in0, in1, small, large, msg, warning) : runtime_form(small, large, msg);
}

OperandPlan extend_operands(const std::string& op_type, const Shape& in0, const Shape& in1, const Shape& output) {
    // At most one operand may need broadcasting: [4, 1] with [1, 8] gives [4, 8], which neither
    // equals, so it is refused. The test uses the shapes as given, before leading 1s are added.
    if (in0 != output && in1 != output)
        fail("[ERROR] NPU " + op_type + " operator does not support broadcasting for all inputs. in0:" +
             list_text(in0) + "; in1:" + list_text(in1));
    OperandPlan plan;
    const size_t rank = in0.size() > in1.size() ? in0.size() : in1.size();
    plan.in0 = extended(in0, rank);
    plan.in1 = extended(in1, rank);
    // Computed from the extended shapes, the same ones operand_form later indexes with it.
    plan.large_index = shapes::large_operand_index(plan.in0, plan.in1);
    return plan;
}

Form operand_form(const std::string& op_type, const OperandPlan& plan, bool in0_known, bool in1_known,
                  std::string& warning) {
    const Shape& large = plan.large_index == 0 ? plan.in0 : plan.in1;
    const Shape& small = plan.large_index == 0 ? plan.in1 : plan.in0;
    const bool small_known = plan.large_index == 0 ? in1_known : in0_known;
    // Sub and Div depend on operand order. With large_index 1 the constant is in0, as in 1 - x,
    // and this form keeps that apart from x - 1. It has to precede choose_form, which would answer
    // TensorScalar for either order.
    if (plan.large_index == 1 && single_element(small) && small_known && (op_type == "Sub" || op_type == "Div"))
        return form("TensorRScalar", false, false);
    return choose_form(plan.in0, plan.in1, small, large, small_known, op_type, warning);
}

}  // namespace npu::torch_ops::arith
