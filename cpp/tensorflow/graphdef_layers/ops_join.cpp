// Joining tensors: Concat, ConcatV2 and Pack.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "tensor_support.hpp"

namespace npu::ops {
namespace {

// Shared core of the joins. Shape inference settles `axis`; after that a join whose inputs are
// known at compile time is folded by join_values, while a run-time join is written by
// write_copies. Both see a tensor as rows (the dimensions before the axis) of consecutive elements
// (the axis and everything after it).
class OpsConcatBase : public Operator {
public:
    OpsConcatBase(const OpArgs& args) : Operator(args) {
        device_ = "npu";
        // Stays false unless join_values computes the result at compile time.
        is_resident_ = false;
        cmd_op = "Copy";
    }
    std::optional<int64_t> axis;  // the join axis, set by shape inference (Pack: by its attribute)

    // The axis as gen_shape settled it (non-negative); a step called before is refused.
    size_t join_axis() const {
        if (!axis || *axis < 0) fail("[BUG] " + name_ + " " + type_ + " has no join axis yet: gen_shape has not run");
        return static_cast<size_t>(*axis);
    }

    // The output shape along `axis` (negative counts from the end) of the data inputs.
    bool gen_shape_of(py::object axis_value, py::object data_ops) {
        // Covers every input of the operator, not just `data_ops`, so a Concat also waits for the
        // shape of its axis input. False means nothing has been changed yet.
        if (!every_input_shaped(*this)) return false;
        const std::vector<Operator*> data = operators_of(data_ops);
        if (data.empty()) fail("[ERROR] " + name_ + " " + type_ + " has no data input");
        const Shape first = shape_of(*data[0]);
        int64_t a = to_int(axis_value, "axis");
        // For a first shape of [2, 3], axis -1 becomes 1 and axis -3 becomes -1, which the range
        // check refuses. Scalars have no valid axis, so they are refused for any value.
        if (a < 0) a += static_cast<int64_t>(first.size());
        // Stored ahead of the checks because message() dereferences `axis` when a shape mismatch
        // is reported.
        axis = a;
        if (a < 0 || a >= static_cast<int64_t>(first.size()))
            fail("[ERROR] Concat " + name_ + " axis " + std::to_string(to_int(axis_value, "axis")) +
                 " is out of range for data shape " + ints_text(first) + "!");
        const size_t k = static_cast<size_t>(a);
        int64_t joined = 0;
        for (Operator* op : data) {
            const Shape& s = shape_of(*op);
            const bool same_rank = s.size() == first.size();
            // The rank test has to come first: the three-iterator std::equal reads `first` without
            // knowing its end, and `s.begin() + a` is only valid when `s` has that many
            // dimensions.
            if (!same_rank || !std::equal(s.begin(), s.begin() + a, first.begin()))
                fail(message(same_rank ? " shape error, axis: " : " shape2 error, axis: ", first));
            if (!std::equal(s.begin() + a + 1, s.end(), first.begin() + a + 1))
                fail(message(" shape2 error, axis: ", first));
            // Only the join dimension may differ between inputs. Joining [2, 3] and [2, 5] on axis
            // 1 sums 3 + 5 and gives [2, 8].
            joined = checked_add(joined, s[k]);
        }
        Shape out = first;
        out[k] = joined;
        shape_ = out;
        size_ = bytes_of(out);
        return true;
    }

    // One Copy request per data input, placing its rows into its column range of every
    // output row; rows too long for the copy command's strides are cut to fit. Rows and
    // columns are true products: an input that holds nothing takes no columns and
    // writes nothing.
    void write_copies(py::object input_ops, py::object out_shape) {
        if (folded_or_view(*this)) return;
        const size_t k = join_axis();
        const Shape out = to_int_vector(out_shape, "out_shape");
        // Elements in one output row, which is also the distance between the starts of two rows.
        // For an output of [2, 8, 4] joined on axis 1 this is 8 · 4 = 32.
        const int64_t output_channel = product_of(out, k, out.size());
        // Element offset inside an output row where the next input starts. With inputs [2, 3, 4]
        // and [2, 5, 4] on axis 1, the first fills columns 0 to 11 of both rows and the second
        // starts at column 12.
        int64_t column = 0;
        const lower::Settings settings = lowering_settings(*this);
        // One run collects the requests of all inputs and is appended once, after the loop.
        lower::CommandRun run = copy_run(*this);
        for (Operator* op : operators_of(input_ops)) {
            const Shape& s = shape_of(*op);
            const int64_t rows = product_of(s, 0, k);
            const int64_t input_channel = product_of(s, k, s.size());
            if (rows == 0 || input_channel == 0) continue;
            const copy_plan::Rows r{rows, input_channel, input_channel, output_channel};
            copy_plan::Block preferred = copy_plan::row_block(r);
            // `column` counts elements while the address offset is in bytes, hence the
            // multiplication by the fp16 size.
            lower::copy_rows(run, r, preferred, source_addr(*op), own_addr(*this, checked_mul(column, F16_BYTES)),
                             settings);
            column = checked_add(column, input_channel);
        }
        records::append_run(*this, run);
    }

    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

protected:
    // The pointers own nothing, so the operators must be kept alive elsewhere while the result is
    // in use.
    static std::vector<Operator*> operators_of(py::handle list) {
        std::vector<Operator*> out;
        for (py::handle op : list) out.push_back(&operator_of(op));
        return out;
    }
    // Requires `axis` to be set; gen_shape_of assigns it before its first call here.
    std::string message(const char* what, const Shape& first) const {
        return "[ERROR] Concat " + name_ + what + std::to_string(*axis) + ", data shape " + ints_text(first) + "!";
    }
    // The joined value: per outer row, each input's run of `chunk` elements in turn.
    void join_values(const std::vector<Operator*>& data, const std::vector<int64_t>& chunks, int64_t outer) {
        // `chunks` runs parallel to `data`. Joining [[1, 2, 3], [4, 5, 6]] and [[7, 8, 9], [10,
        // 11, 12]] on axis 1 has `outer` 2 and chunks {3, 3}: row 0 takes 1, 2, 3 then 7, 8, 9. On
        // axis 0 `outer` is 1 and both chunks are 6, so the inputs simply follow each other.
        std::vector<std::vector<double>> values;
        size_t total = 0;
        for (Operator* op : data) {
            values.push_back(op->values());
            total += values.back().size();
        }
        std::vector<double> out;
        out.reserve(total);
        for (int64_t row = 0; row < outer; ++row)
            for (size_t i = 0; i < data.size(); ++i) {
                const size_t chunk = static_cast<size_t>(chunks[i]), at = static_cast<size_t>(row) * chunk;
                // Without this check an input holding fewer values than its shape counts would be
                // read past the end of its vector.
                if (at + chunk > values[i].size())
                    fail("[ERROR] " + name_ + " " + type_ + " input " + data[i]->name_ + " holds " +
                         std::to_string(values[i].size()) + " values, fewer than its shape counts");
                out.insert(out.end(), values[i].begin() + static_cast<std::ptrdiff_t>(at),
                           values[i].begin() + static_cast<std::ptrdiff_t>(at + chunk));
            }
        set_values(std::move(out));
        is_content_prepared_ = is_resident_ = true;
    }
};

// Concat takes the axis first, ConcatV2 last; the other inputs are the data.
template <bool AxisFirst>
class Concat : public OpsConcatBase {
public:
    Concat(const OpArgs& args, const char* type) : OpsConcatBase(args) {
        // A minimum, not an exact count: the axis and at least one data tensor.
        input_num_ = 2;
        type_ = type;
    }
    bool gen_shape() override {
        const char* axis_name = AxisFirst ? "op0" : "op[-1]";
        const char* axis_item = AxisFirst ? "input_ops[0]" : "input_ops[-1]";
        // Must precede axis_input(), whose `input_count() - 1` would wrap around for ConcatV2
        // without inputs.
        if (static_cast<int64_t>(input_count()) < input_num_) fail("[ERROR] " + name_ + " " + type_ + " input_ops error!");
        Operator& axis_op = axis_input();
        // The output shape depends on the axis value, so the axis has to be known at compile time
        // even when the data is not.
        if (!axis_op.is_content_prepared())
            fail("[ERROR] " + name_ + " " + type_ + " input " + axis_name + " must be prepared!");
        const std::vector<double> v = axis_op.values();
        if (v.size() != 1) fail("[ERROR] " + name_ + " " + type_ + " " + axis_item + " error!");
        // Values are held as doubles, so the axis is cast back to an integer. It is passed as a
        // Python object because gen_shape_of is also the method bound for Python.
        return gen_shape_of(py::int_(static_cast<int64_t>(v[0])), data_list());
    }
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const std::vector<Operator*> data = operators_of(data_list());
        const size_t k = join_axis();
        std::vector<int64_t> chunks;
        for (Operator* op : data) chunks.push_back(product_of(shape_of(*op), k, shape_of(*op).size()));
        // The dimensions before the axis are equal in all inputs and the output, so the output's
        // own shape gives the row count.
        join_values(data, chunks, product_of(own_shape(*this), 0, k));
    }
    void write_op_cmd() override { write_copies(data_list(), shape_to_host(shape_)); }

private:
    Operator& axis_input() { return input(AxisFirst ? 0 : input_count() - 1); }
    py::list data_list() {
        py::list inputs = input_list(), data;
        const size_t count = inputs.size();
        // Inputs [axis, t1, t2] of Concat yield indices 1 and 2; [t1, t2, axis] of ConcatV2 yield
        // 0 and 1. The inner test on `count` keeps the unsigned subtraction from wrapping on an
        // empty list.
        for (size_t i = AxisFirst ? 1 : 0; i < (AxisFirst ? count : (count ? count - 1 : 0)); ++i) data.append(inputs[i]);
        return data;
    }
};

struct OpsConcat : Concat<true> {
    OpsConcat(const OpArgs& args) : Concat(args, "Concat") {}
};
struct OpsConcatV2 : Concat<false> {
    OpsConcatV2(const OpArgs& args) : Concat(args, "ConcatV2") {}
};

// Pack adds a new dimension instead of extending one, yet its memory layout is that of a
// concatenation, so it reuses the base's folding and copying with an adjusted chunk or shape.
class OpsPack : public OpsConcatBase {
public:
    OpsPack(const OpArgs& args) : OpsConcatBase(args) {
        input_num_ = 1;
        type_ = "Pack";
        parse_attrs();
    }
    void parse_attrs() {
        // gen_shape refuses an axis that is still empty after this.
        reading_reported([&] { axis = attr_int(*this, "axis"); });
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) < input_num_) fail("[ERROR] " + name_ + " Pack input_ops error!");
        if (!axis) fail("[ERROR] " + name_ + " Pack has no readable axis attribute");
        const Shape first = shape_of(input(0));
        for (size_t i = 1; i < input_count(); ++i)
            if (shape_of(input(i)) != first)
                fail("[ERROR] " + name_ + " Pack input " + std::to_string(i) + " shape " + ints_text(shape_of(input(i))) +
                     " differs from input 0 shape " + ints_text(first) + "!");
        const int64_t rank = static_cast<int64_t>(first.size());
        int64_t a = *axis;
        // Negative axes count over the output's rank, one more than the input's: for rank 2, -1
        // becomes 2 (behind the last dimension) and -3 becomes 0.
        if (a < 0) a += rank + 1;
        if (first.empty() && a != 0) fail("[BUG] Pack scalar dim error");
        if (a < 0 || a > rank)
            fail("[ERROR] " + name_ + " Pack axis " + std::to_string(*axis) + " is out of range for inputs of rank " +
                 std::to_string(rank) + "!");
        // Overwrites the attribute with its resolved value; running gen_shape again leaves it
        // unchanged, as it is no longer negative.
        axis = a;
        Shape out = first;
        // Four inputs of [2, 3] on axis 1 give [2, 4, 3]; on axis 2 they give [2, 3, 4].
        out.insert(out.begin() + a, static_cast<int64_t>(input_count()));
        shape_ = out;
        size_ = bytes_of(out);
        return true;
    }
    // The axis gen_shape resolved against input 0's rank; until it has (a failed gen_shape
    // leaves the attribute as given), the hooks that index by it refuse.
    size_t pack_axis(const Shape& first) const {
        const size_t k = join_axis();
        // `k` equal to the rank is valid, since the new dimension may come last. The test of
        // `shape_` catches a non-negative attribute that join_axis accepts although gen_shape has
        // not resolved it.
        if (k > first.size() || !shape_)
            fail("[BUG] " + name_ + " Pack has no join axis yet: gen_shape has not run");
        return k;
    }
    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        const Shape& s = shape_of(input(0));
        const size_t k = pack_axis(s);
        std::vector<Operator*> data = inputs();
        // All inputs share one shape, so one chunk size serves them all. For [2, 3] inputs, axis 1
        // takes 3 elements per input over 2 rows, and axis 2 takes 1 element per input over 6
        // rows.
        join_values(data, std::vector<int64_t>(data.size(), product_of(s, k, s.size())), product_of(s, 0, k));
    }
    void write_op_cmd() override {
        if (folded_or_view(*this)) return;
        Shape out = shape_of(input(0));
        const int64_t n = static_cast<int64_t>(input_count());
        const size_t k = pack_axis(out);
        // Describes the output as a plain concatenation along `k`. Four [2, 3] inputs on axis 1
        // become [2, 12]: write_copies then places rows of 3 at columns 0, 3, 6 and 9, the same
        // layout as the real [2, 4, 3]. On the last axis there is no dimension to multiply, so the
        // count is appended and each input contributes one column.
        if (k == out.size()) out.push_back(n);
        else out[k] = checked_mul(out[k], n);
        write_copies(input_list(), to_list(out));
    }
};

const char* const CONCAT_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat(0, [t1, t2]) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat(1, [t1, t2]) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";
const char* const CONCAT_V2_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat([t1, t2], 0) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat([t1, t2], 1) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";

template <class T>
void bind_concat_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, OpsConcatBase>(m, name, doc);
    def_constructor(cls);
    // Binds the argument-free hooks on the derived class, so that they hide the base's gen_shape
    // and write_op_cmd, which take arguments.
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_join(py::module_& m) {
    // Registered first, because pybind11 must know a base class before a class derived from it is
    // bound.
    auto base = op_class<OpsConcatBase, Operator>(m, "OpsConcatBase", "Concatenates tensors along one dimension.");
    def_constructor(base);
    base.def("gen_shape", &OpsConcatBase::gen_shape_of, py::arg("axis"), py::arg("data_ops"));
    base.def("write_op_cmd", &OpsConcatBase::write_copies, py::arg("input_ops"), py::arg("out_shape"));
    def_hooks(base, {"get_weights_num", "get_flops"});
    def_optional(base, "_axis", &OpsConcatBase::axis);

    bind_concat_op<OpsConcat>(m, "OpsConcat", CONCAT_DOC);
    bind_concat_op<OpsConcatV2>(m, "OpsConcatV2", CONCAT_V2_DOC);

    auto pack = op_class<OpsPack, OpsConcatBase>(m, "OpsPack", "Packs a list of rank-`R` tensors into one rank-`(R+1)` tensor.");
    // Calling this again restores the attribute as given; a negative axis is then refused by
    // join_axis until gen_shape has resolved it once more.
    pack.def("_parse_attrs", &OpsPack::parse_attrs);
    def_constructor(pack);
    def_hooks(pack, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops
