// update_weights' host lists and layout_weights' arrays, from one plan per request.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "command_descriptor.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "bind_weight_layout.hpp"

namespace npu::instr::layout {
namespace {

py::list take_list(py::object obj) {
    // A plain list is used in place, so indexing it yields the caller's own objects. A tuple or
    // other iterable is first turned into a new list.
    if (PyList_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::list>(obj);
    return py::list(obj);
}

void check_count(py::ssize_t size, const std::vector<int64_t>& shape) {
    check_source_count(static_cast<int64_t>(size), shape);
}

// The hardware codes of values as host integers: a scale of 0 truncates toward zero, a
// non-zero scale quantises (or gives fp16 patterns for "fp16"), no scale gives fp16 patterns.
py::list codes_of(const py::array_t<double>& values, py::handle scale, py::handle format) {
    const size_t n = static_cast<size_t>(values.size());
    const bool has_scale = !scale.is_none();
    const double s = has_scale ? to_double(scale, "scale") : 0.0;
    if (has_scale && s == 0.0) {
        // Integer codes already: truncated toward zero, without a range limit.
        py::list out(n);
        for (size_t i = 0; i < n; ++i) {
            // The conversion drops the fraction, so -2.7 gives -2, and it raises for NaN or
            // infinity. PyList_SET_ITEM takes over the new reference, so there is no decref here.
            PyObject* code = PyLong_FromDouble(values.data()[i]);
            if (!code) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), code);
        }
        return out;
    }
    // The format name is read only when a scale is given; without one the rule is fp16 and the
    // format handle may hold anything.
    const CodeRule rule = code_rule(has_scale, s, has_scale ? name_of(format) : std::string("fp16"));
    std::vector<int64_t> codes(n);
    encode_codes(values.data(), n, rule, codes.data());
    return to_list(codes);
}

// The bias values of the plan's slots, in stream order. A buffer (an array, an
// operator's bulk value) is read in one pass; any other sequence item by item.
std::vector<double> slot_bias(const HostLayout& l) {
    std::vector<double> out;
    if (l.plan.slots.empty()) return out;
    if (PyObject_CheckBuffer(l.bias.ptr())) {
        auto all = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(l.bias);
        if (!all) throw py::error_already_set();
        for (const BiasSlot& s : l.plan.slots) {
            // The copy below works on raw pointers, which check nothing, so the slot's range is
            // tested first. With 8 bias values, begin 6 and count 2 pass, while begin 7 and count
            // 2 fail.
            if (s.begin < 0 || s.begin + s.count > static_cast<int64_t>(all.size())) fail_index("list index out of range");
            out.insert(out.end(), all.data() + s.begin, all.data() + s.begin + s.count);
        }
        return out;
    }
    // Here each item is converted on its own, and only the items that a slot names are touched, so
    // an unused entry need not be a number.
    py::list all = take_list(py::reinterpret_borrow<py::object>(l.bias));
    for (const BiasSlot& s : l.plan.slots)
        for (int64_t i = s.begin; i < s.begin + s.count; ++i)
            out.push_back(to_double(all[static_cast<size_t>(i)], "bias value"));
    return out;
}

CodeRule rule_of(py::handle scale, py::handle format) {
    const bool has_scale = !scale.is_none();
    const double s = has_scale ? to_double(scale, "scale") : 0.0;
    return code_rule(has_scale, s, has_scale ? name_of(format) : std::string("fp16"));
}

enum class CodeType { U16, I16, I64 };

// Picks the array type that holds one rule's codes. Quantised codes of up to 16 bits fit int16 and
// wider ones go to int64, as do truncated integers, which have no range limit.
CodeType code_type(const CodeRule& r) {
    switch (r.kind) {
        case CodeRule::Kind::Half: return CodeType::U16;
        case CodeRule::Kind::Quantise: return r.bits <= 16 ? CodeType::I16 : CodeType::I64;
        case CodeRule::Kind::Truncate: return CodeType::I64;
    }
    return CodeType::I64;
}

// Values and codes of one source type T into new arrays.
template <class T>
py::tuple buffers_of(const HostLayout& l, const py::array& source) {
    const WeightPlan& p = l.plan;
    const int64_t nw = p.weight_count();
    const std::vector<double> bias_d = slot_bias(l);
    const int64_t nb = static_cast<int64_t>(bias_d.size());
    // Both counts derive from the plan's slots. They must agree because nw + nb sizes the output
    // arrays and bias_d is read by position below.
    if (nb != p.bias_count()) fail("[BUG] weight layout: the bias slots and the bias disagree");
    // The full bias, as the plan's slots index it (slot_bias gave them in stream order).
    std::vector<T> bias_full;
    {
        // Puts the bias back at its source indexes, because the slots address it that way. Slots
        // with begin 4, count 2 and begin 0, count 2 give end 6; bias_d[0..1] go to places 4 and
        // 5, bias_d[2..3] to 0 and 1, and places 2 and 3 stay 0.
        int64_t end = 0;
        for (const BiasSlot& s : p.slots) end = std::max(end, s.begin + s.count);
        bias_full.assign(static_cast<size_t>(end), T(0));
        size_t at = 0;
        for (const BiasSlot& s : p.slots)
            for (int64_t i = s.begin; i < s.begin + s.count; ++i) bias_full[static_cast<size_t>(i)] = static_cast<T>(bias_d[at++]);
    }
    const CodeRule wr = rule_of(l.weight_scale, l.weight_format);
    // Without bias entries the bias scale and format are not read, and reusing the weights' rule
    // keeps the code type that of the weights.
    const CodeRule br = nb ? rule_of(l.bias_scale, l.bias_format) : wr;
    // One code type for the whole stream: the weights' and the bias's when they agree.
    const CodeType ct = code_type(wr) == code_type(br) ? code_type(wr) : CodeType::I64;

    py::array_t<T> values(static_cast<py::ssize_t>(nw + nb));
    const T* src = static_cast<const T*>(source.data());
    T* out = values.mutable_data();

    // The bias places of the stream, in stream order.
    std::vector<int64_t> bias_at;
    {
        // A slot's `after` counts weights only, so the bias entries already placed are added to
        // get a stream position. With 8 weights and two slots of 2 entries, after 4 and after 8,
        // the places are 4, 5, 10 and 11.
        int64_t placed = 0;
        for (const BiasSlot& s : p.slots) {
            for (int64_t i = 0; i < s.count; ++i) bias_at.push_back(s.after + placed + i);
            placed += s.count;
        }
    }
    auto encode_all = [&](auto* codes) {
        using Code = std::remove_pointer_t<decltype(codes)>;
        // Weights: every place that is not a bias place, run by run.
        int64_t from = 0;
        // The extra round at b == bias_at.size() codes the weights behind the last bias entry. For
        // places 4, 5, 10 and 11 of 12, the runs are 0..3 and 6..9; neighbouring bias places give
        // an empty run, which is skipped. This needs bias_at in ascending order.
        for (size_t b = 0; b <= bias_at.size(); ++b) {
            const int64_t to = b < bias_at.size() ? bias_at[b] : nw + nb;
            if (to > from) encode_codes(out + from, static_cast<size_t>(to - from), wr, codes + from);
            from = to + 1;
        }
        for (size_t b = 0; b < bias_at.size(); ++b) {
            Code c;
            encode_codes(out + bias_at[b], 1, br, &c);
            codes[bias_at[b]] = c;
        }
    };
    py::array codes;
    if (ct == CodeType::U16) {
        py::array_t<uint16_t> c(static_cast<py::ssize_t>(nw + nb));
        uint16_t* cp = c.mutable_data();
        {
            // The block touches only raw pointers taken beforehand and no Python object, so other
            // Python threads can run meanwhile. The lock is back at the closing brace, before the
            // array handle is assigned.
            py::gil_scoped_release unlocked;
            lay_out(src, p, bias_full.data(), out, cp);  // the weights' fp16 patterns in the same pass
            // The bias places are coded after lay_out with the bias's own rule, reading the values
            // that lay_out has just written to out.
            for (int64_t at : bias_at) encode_codes(out + at, 1, br, cp + at);
        }
        codes = c;
    } else {
        {
            py::gil_scoped_release unlocked;
            // These codes are not fp16 patterns throughout, so lay_out gets a null code pointer,
            // cast to give it a type, and encode_all derives the codes from the finished values.
            lay_out(src, p, bias_full.data(), out, static_cast<uint16_t*>(nullptr));
        }
        if (ct == CodeType::I16) {
            py::array_t<int16_t> c(static_cast<py::ssize_t>(nw + nb));
            encode_all(c.mutable_data());
            codes = c;
        } else {
            py::array_t<int64_t> c(static_cast<py::ssize_t>(nw + nb));
            encode_all(c.mutable_data());
            codes = c;
        }
    }
    return py::make_tuple(values, codes);
}

}  // namespace

py::array_t<double> weight_buffer(py::handle weight_value, const std::vector<int64_t>& shape) {
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(weight_value);
    if (!arr) throw py::error_already_set();
    check_count(arr.size(), shape);
    return arr;
}

void check_weight_size(py::handle weight_value, const std::vector<int64_t>& shape) {
    // Float arrays of either width need no conversion, so their element count is enough. Other
    // input goes through weight_buffer, whose result is dropped: it is called for its conversion
    // and count checks.
    if (py::isinstance<py::array>(weight_value) &&
        (py::array_t<float>::check_(weight_value) || py::array_t<double>::check_(weight_value))) {
        check_count(py::reinterpret_borrow<py::array>(weight_value).size(), shape);
        return;
    }
    weight_buffer(weight_value, shape);
}

py::list as_lists(const HostLayout& l) {
    const WeightPlan& p = l.plan;
    const py::array_t<double> src = weight_buffer(l.value, p.shape);
    py::array_t<double> weights(static_cast<py::ssize_t>(src.size()));
    // The plan's order decides how the weights are gathered: by tiles of row_unit by col_unit, or
    // by channels through the taps. The output has as many elements as the source, so bias entries
    // are not part of it yet.
    if (p.order == WeightPlan::Order::Tiles)
        gather_tiles(src.data(), p.view, p.row_unit, p.col_unit, weights.mutable_data());
    else
        gather_channels(src.data(), p.taps, p.channels, weights.mutable_data());

    const int64_t nw = static_cast<int64_t>(weights.size());
    // The bias entries the stream takes, in stream order.
    py::list bias_items;
    // Collects the original bias objects, not converted copies, so that the values list returns
    // them unchanged: an int in the bias stays an int. The doubles made below serve only to
    // compute codes.
    if (!p.slots.empty()) {
        py::list all = take_list(py::reinterpret_borrow<py::object>(l.bias));
        for (const BiasSlot& s : p.slots)
            for (int64_t i = s.begin; i < s.begin + s.count; ++i) bias_items.append(all[static_cast<size_t>(i)]);
    }
    const int64_t nb = static_cast<int64_t>(py::len(bias_items));
    py::array_t<double> bias_values(nb);
    for (int64_t i = 0; i < nb; ++i) bias_values.mutable_data()[i] = to_double(bias_items[i], "bias value");

    py::list w_codes = codes_of(weights, l.weight_scale, l.weight_format);
    py::list b_codes = nb ? codes_of(bias_values, l.bias_scale, l.bias_format) : py::list();

    py::list values(nw + nb), codes(nw + nb);
    const double* w = weights.data();
    int64_t wi = 0, bi = 0, at = 0;
    // The item is borrowed from another list while PyList_SET_ITEM takes ownership of a reference,
    // so one must be added first. Without it both lists would release the same reference.
    auto put = [](py::list& list, int64_t at, PyObject* item) {
        Py_INCREF(item);
        PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(at), item);
    };
    // Copies weights and their codes up to weight index `end`. wi counts weights and `at` counts
    // stream places, so they drift apart by the bias entries placed so far.
    auto weights_until = [&](int64_t end) {
        for (; wi < end; ++wi, ++at) {
            PyObject* value = PyFloat_FromDouble(w[wi]);
            if (!value) throw py::error_already_set();
            PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(at), value);
            put(codes, at, PyList_GET_ITEM(w_codes.ptr(), wi));
        }
    };
    for (const BiasSlot& s : p.slots) {
        // Slots are merged in order of `after`. With after 4 and count 2, weights fill places
        // 0..3, the bias fills 4 and 5, and weight 4 lands at place 6.
        weights_until(s.after);
        for (int64_t i = 0; i < s.count; ++i, ++bi, ++at) {
            put(values, at, PyList_GET_ITEM(bias_items.ptr(), bi));
            put(codes, at, PyList_GET_ITEM(b_codes.ptr(), bi));
        }
    }
    // Places the weights behind the last slot, or all of them when there are no slots. Both lists
    // were created with empty entries, so every place must be filled before they are returned.
    weights_until(nw);
    py::list result(3);
    result[0] = values;
    result[1] = codes;
    result[2] = py::none();
    return result;
}

py::tuple as_buffers(const HostLayout& l) {
    // A C-ordered float32 array is read where it lies; anything else becomes float64 first.
    if (py::array_t<float, py::array::c_style>::check_(l.value)) {
        py::array source = py::reinterpret_borrow<py::array>(l.value);
        check_count(source.size(), l.plan.shape);
        return buffers_of<float>(l, source);
    }
    py::array_t<double> d = weight_buffer(l.value, l.plan.shape);
    return buffers_of<double>(l, d);
}

void bind_layout_entry(py::module_& m) {
    m.def("layout_weights", [](py::object op_name, py::object attrs) {
        // A name that is not a string gives no kind and so ends in the same error as an unknown
        // key or a kind that has no weight planner.
        const CommandDescriptor* kind = PyUnicode_Check(op_name.ptr())
                                            ? kind_by_request_key(op_name.cast<std::string>())
                                            : nullptr;
        if (!kind || !kind->plan_weights) fail("[BUG] layout_weights can't find op: " + str_of(op_name));
        return as_buffers(kind->plan_weights(attrs));
    }, py::arg("op_name"), py::arg("attrs"),
          "The weight layout of update_weights for the compile path: (values, codes) as numpy arrays.");
}

}  // namespace npu::instr::layout
