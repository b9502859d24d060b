// The IR's value fields (ir/value_state.hpp) at the host edge: the field a host object
// becomes, and the host object a field shows. A field shows the same object at every read
// until it is assigned again: the object the host assigned, or the one made at the first
// read (kept as the field's view). Host edge, header-only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/bulk_values_host.hpp"
#include "ir/operator.hpp"
#include "ir/value_state.hpp"

namespace npu {

// The view that keeps a host object, and the object a view keeps.
inline ir::ValueSlot::View view_of(py::object obj) { return host_keeper(std::move(obj)); }
inline py::object view_object(const ir::ValueSlot::View& view) {
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(const_cast<void*>(view.get())));
}

namespace value_host {

// One of our buffers as a field's buffer: its elements shared, never copied (an owned
// buffer through a keeper of its host object, an adopted or deferred one as it is shared).
template <class T>
ir::Bulk shared_buffer(py::handle obj, const ir::Values<T>& b) {
    if (!b.owns_elements()) return ir::Bulk(ir::Values<T>(b));
    return ir::Bulk(ir::Values<T>(host_keeper(py::reinterpret_borrow<py::object>(obj)), b.data(), b.size()));
}

template <class T>
std::optional<ir::Bulk> adopted_array(const py::array& a) {
    if (!py::isinstance<py::array_t<T>>(a)) return std::nullopt;
    py::array c = a;
    if (!(a.flags() & py::array::c_style)) c = py::array::ensure(a, py::array::c_style);
    ir::Bulk::Dims dims(a.shape(), a.shape() + a.ndim());
    const T* data = static_cast<const T*>(c.data());
    const size_t n = static_cast<size_t>(c.size());
    return ir::Bulk(ir::Values<T>(host_keeper(c), data, n), std::move(dims));
}

// The element type of a numpy array the IR has no buffer for but holds exactly as
// doubles; none for the others (their doubles are all that is kept).
inline std::optional<ir::ElementType> narrow_element_type(const py::array& a) {
    const char kind = a.dtype().kind();
    const py::ssize_t size = a.itemsize();
    if (kind == 'b') return ir::ElementType::Bool;
    if (kind == 'i' && size == 1) return ir::ElementType::Int8;
    if (kind == 'i' && size == 2) return ir::ElementType::Int16;
    if (kind == 'u' && size == 1) return ir::ElementType::UInt8;
    if (kind == 'f' && size == 2) return ir::ElementType::Float16;
    return std::nullopt;
}

// A numpy array as a buffer: adopted in its own element type where the IR has it (a copy
// only to make it contiguous), else as doubles, tagged with the array's element type where
// the doubles hold it exactly; none for an array of no numbers.
inline std::optional<ir::Bulk> array_buffer(const py::array& a) {
    if (auto b = adopted_array<double>(a)) return b;
    if (auto b = adopted_array<float>(a)) return b;
    if (auto b = adopted_array<int64_t>(a)) return b;
    if (auto b = adopted_array<int32_t>(a)) return b;
    if (auto b = adopted_array<uint16_t>(a)) return b;
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
    std::optional<ir::Bulk> b =
        adopted_array<double>(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a));
    if (const std::optional<ir::ElementType> narrow = narrow_element_type(a)) return b->typed(*narrow);
    return b;
}

// A read-only numpy array of `type` holding the elements of `v` (each converted: they are
// numbers of that type, held in a wider buffer).
template <class T>
py::array array_of_type(const ir::Values<T>& v, ir::ElementType type) {
    const auto n = static_cast<py::ssize_t>(v.size());
    auto copied = [&](auto tag) -> py::array {
        using U = decltype(tag);
        py::array_t<U> out(n);
        U* to = out.mutable_data();
        for (size_t i = 0; i < v.size(); ++i) to[i] = static_cast<U>(v[i]);
        return std::move(out);
    };
    switch (type) {
        case ir::ElementType::Bool: return copied(bool{});
        case ir::ElementType::UInt8: return copied(uint8_t{});
        case ir::ElementType::Int8: return copied(int8_t{});
        case ir::ElementType::Int16: return copied(int16_t{});
        case ir::ElementType::UInt16: return copied(uint16_t{});
        case ir::ElementType::Int32: return copied(int32_t{});
        case ir::ElementType::Int64: return copied(int64_t{});
        case ir::ElementType::Float32: return copied(float{});
        case ir::ElementType::Float64: return copied(double{});
        case ir::ElementType::Float16: {
            std::vector<float> wide(v.begin(), v.end());
            py::array out(py::dtype::from_args(py::str("float16")), std::vector<py::ssize_t>{n});
            fp16::encode(reinterpret_cast<const uint32_t*>(wide.data()), static_cast<uint16_t*>(out.mutable_data()),
                         wide.size());
            return out;
        }
    }
    fail_value("[BUG] an element type without an array type");
}

}  // namespace value_host

// The field a host object becomes: None; one of our buffers (shared); a numpy array, a
// list, a tuple or a number of numbers (its buffer, the object kept as the view); anything
// else as the view alone, a value without numbers.
inline ir::ValueSlot slot_from_host(py::handle obj) {
    if (obj.is_none()) return {};
    py::object held = py::reinterpret_borrow<py::object>(obj);
    std::optional<ir::Bulk> bulk;
    if (!visit_buffer(obj, [&](const auto& b) { bulk = value_host::shared_buffer(obj, b); })) {
        if (py::isinstance<py::array>(obj)) {
            bulk = value_host::array_buffer(py::reinterpret_borrow<py::array>(obj));
        } else if (!is_str_like(obj)) {
            try {
                bulk = value_host::array_buffer(py::array(import("numpy").attr("asarray")(obj)));
            } catch (const py::error_already_set&) {  // ragged, or no sequence numpy reads
            }
        }
    }
    return ir::ValueSlot(std::move(bulk), view_of(std::move(held)));
}

// The host object a field shows: None, the object kept, or one made now and kept (our
// buffer of its element type; a numpy array for the types with none).
inline py::object host_view(const ir::ValueSlot& slot) {
    if (slot.is_none()) return py::none();
    if (const ir::ValueSlot::View& view = slot.view()) return view_object(view);
    py::object obj = slot->visit([](const auto& v) -> py::object {
        using T = std::decay_t<decltype(*v.data())>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int32_t> ||
                      std::is_same_v<T, uint16_t>)
            return py::cast(v);
        else
            return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
    });
    slot.keep_view(view_of(obj));
    return obj;
}

namespace value_host {
// The name of the capsule that keeps a buffer alive under the arrays over it.
inline constexpr const char* BUFFER_KEEPER = "npu.ir.Bulk";

// The numpy type of an array that reads a buffer of `T` as numbers of `type` in place (its
// natural type, or booleans in bytes); none where the elements must be converted.
template <class T>
std::optional<py::dtype> dtype_in_place(ir::ElementType type) {
    if (type == ir::natural_element_type<T>()) return py::dtype::of<T>();
    if (type == ir::ElementType::Bool && std::is_same_v<T, uint8_t>) return py::dtype::of<bool>();
    return std::nullopt;
}
}  // namespace value_host

// A read-only numpy array over a buffer, in its dims and its element type: its elements
// shared, never copied (a buffer never changes), and the array keeps the buffer alive; a
// buffer wider than its element type is converted into a new array.
inline py::array array_over(const ir::Bulk& bulk) {
    py::array a = bulk.visit([&](const auto& v) -> py::array {
        using T = std::decay_t<decltype(*v.data())>;
        std::vector<py::ssize_t> shape(bulk.dims().begin(), bulk.dims().end());
        const std::optional<py::dtype> dtype = value_host::dtype_in_place<T>(bulk.element_type());
        if (!dtype) return value_host::array_of_type(v, bulk.element_type()).reshape(shape);
        py::capsule keeper(new ir::Bulk(bulk), value_host::BUFFER_KEEPER,
                           [](void* p) { delete static_cast<ir::Bulk*>(p); });
        return py::array(*dtype, std::move(shape), v.data(), keeper);
    });
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

// The buffer under an array `array_over` made over it, shared and seen in the array's
// dims; none for any other array, and for one that shows only part of the buffer or reads
// it as another element type.
inline std::optional<ir::Bulk> buffer_under(const py::array& array) {
    py::handle base = array.base();
    while (base && py::isinstance<py::array>(base)) base = py::reinterpret_borrow<py::array>(base).base();
    if (!base || !PyCapsule_CheckExact(base.ptr())) return std::nullopt;
    const char* name = PyCapsule_GetName(base.ptr());
    if (!name || std::string(name) != value_host::BUFFER_KEEPER) return std::nullopt;
    const auto* bulk = static_cast<const ir::Bulk*>(PyCapsule_GetPointer(base.ptr(), name));
    const bool whole = bulk->visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        const std::optional<py::dtype> dtype = value_host::dtype_in_place<T>(bulk->element_type());
        return dtype && array.data() == static_cast<const void*>(v.data()) &&
               static_cast<size_t>(array.size()) == v.size() && array.dtype().is(*dtype) &&
               (array.flags() & py::array::c_style);
    });
    if (!whole) return std::nullopt;
    return bulk->reshaped(ir::Bulk::Dims(array.shape(), array.shape() + array.ndim()));
}

// The host object a field shows to a host that reads values as numpy arrays: None, the
// object kept, or a flat read-only array over the buffer made now and kept (its elements
// shared, never copied; a buffer never changes), in the value's element type (a copy where
// the buffer is wider).
inline py::object host_array_view(const ir::ValueSlot& slot) {
    if (slot.is_none()) return py::none();
    if (const ir::ValueSlot::View& view = slot.view()) return view_object(view);
    py::array a = array_over(slot->reshaped({slot->count()}));
    slot.keep_view(view_of(a));
    return std::move(a);
}

// The element count of a field as the host counts it: its buffer's, or the length of the
// object without numbers (0 for None).
inline int64_t slot_count(const ir::ValueSlot& slot) {
    if (slot.is_none()) return 0;
    if (const ir::Bulk* b = slot.get()) return b->count();
    return static_cast<int64_t>(py::len(view_object(slot.view())));
}

// The host objects that one owner's value fields (an operator's, say) hold through their
// views, for the host's cycle collector: the owner adds each of its fields, then shows the
// objects.
//
// Which objects are shown follows ownership. A view holds one reference to its host object,
// however many fields share it: a field copied to another shares its assignment, view and
// all (an operator's `hard_source` is its `value`; a first-generation view operator's value
// is its input's), and a setter passes a view on to a new assignment. The collector expects
// a container to show each reference it holds exactly once: a reference shown twice, or by
// two containers, counts the object as held from inside more often than it is, and the
// host then aborts ("refcount is too small", in a debug build) or takes a live object for
// garbage and clears it. So a view is shown once by the owner that holds it alone (every
// assignment holding it is held by that owner's fields and nothing else), however many of
// its fields share it. A view shared with another owner, or with a field elsewhere (a
// copy on a C++ caller's stack), is not shown: its object counts as held from outside and
// stays alive; a cycle through it is not collected, but nothing alive is ever cleared.
// Two views of one host object (it was assigned twice) are two references, each shown by
// this rule. An object whose type the collector does not track (a numpy array, one of
// our buffers) is not shown, and not read: the keeper knows (HostRelease). Buffers' own
// keepers are not shown either: they keep numbers, which the collector does not track.
class HeldViews {
public:
    // One field of the owner; each field is added once.
    void add(const ir::ValueSlot& field) {
        if (!field.view()) return;
        for (size_t i = 0; i < count_; ++i) {
            Assignment& a = at(i);
            if (a.field->same(field)) {
                ++a.fields;
                return;
            }
        }
        if (count_ < INLINE) inline_[count_] = Assignment{&field, 1};
        else spill_.push_back(Assignment{&field, 1});
        ++count_;
    }

    // Shows `show` each host object the owner holds alone, once; its first nonzero answer
    // ends the walk and is returned.
    int visit(visitproc show, void* arg) const {
        for (size_t i = 0; i < count_; ++i) {
            const Assignment& a = at(i);
            if (!held_alone(a)) continue;
            const ir::ValueSlot::View& view = a.field->view();
            const HostRelease* release = std::get_deleter<HostRelease>(view);
            if (!release || !release->collected) continue;
            long held = 0;  // the owner's assignments that hold this view
            bool first = true;
            for (size_t j = 0; j < count_ && first; ++j) {
                const Assignment& b = at(j);
                if (!held_alone(b) || b.field->view().owner_before(view) || view.owner_before(b.field->view()))
                    continue;
                if (j < i) first = false;
                ++held;
            }
            if (first && held == view.use_count())
                if (int r = show(static_cast<PyObject*>(const_cast<void*>(view.get())), arg)) return r;
        }
        return 0;
    }

private:
    // One assignment the owner's fields hold, and how many of them hold it.
    struct Assignment {
        const ir::ValueSlot* field;
        long fields;
    };
    static constexpr size_t INLINE = 8;  // an operator's fields, without a heap block

    static bool held_alone(const Assignment& a) { return a.field->holders() == a.fields; }
    const Assignment& at(size_t i) const { return i < INLINE ? inline_[i] : spill_[i - INLINE]; }
    Assignment& at(size_t i) { return i < INLINE ? inline_[i] : spill_[i - INLINE]; }

    Assignment inline_[INLINE];
    std::vector<Assignment> spill_;
    size_t count_ = 0;
};

}  // namespace npu
