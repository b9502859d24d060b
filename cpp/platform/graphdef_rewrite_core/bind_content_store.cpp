// The process's store of constant contents held apart from the GraphDef (see
// common/content_store.hpp): made here, once, handed to the other modules as the capsule
// `_content_store`, and bound for the host readers of a tensor's content.
#include "bind_content_store.hpp"

#include "host/content_store_host.hpp"

namespace npu::graphdef_rewrite {

void bind_content_store(py::module_& m) {
    // Kept for the life of the process: views of its entries may outlive the module's state.
    auto* store = new contents::ContentStore();
    hand_out(m, CONTENT_STORE, store);
    m.attr("HELD_CONTENT_BYTES") = contents::CUT_CONTENT_BYTES;
    m.attr("CONTENT_HANDLE_BYTES") = contents::HANDLE_BYTES;
    m.def("content_view", [](py::bytes content) -> py::object {
        const contents::Content* held = held_content(content);
        return held ? py::object(content_array(*held)) : py::object(py::none());
    }, py::arg("content"),
          "The content a tensor's `tensor_content` names when it is a handle of the store, as a read-only uint8 "
          "array that keeps it alive (no copy of a content in memory, a new reading of one left in the model "
          "file); None for a content the tensor holds itself.");
    m.def("holds_content", [](py::bytes content) { return held_content(content) != nullptr; }, py::arg("content"),
          "Whether a tensor's `tensor_content` is a handle of an entry the store holds (nothing is read).");
    m.def("content_size", [](py::bytes content) { return content_size(content); }, py::arg("content"),
          "The size of a tensor's content in bytes, that of the entry a handle names included.");
    m.def("hold_content", [](py::buffer values) {
        py::buffer_info info = values.request();
        const auto size = static_cast<std::size_t>(info.size * info.itemsize);
        if (size && !PyBuffer_IsContiguous(info.view(), 'C')) fail_value("[BUG] a content held must be contiguous");
        return py::bytes(content_store().hold(contents::copied_content(static_cast<const char*>(info.ptr), size)));
    }, py::arg("values"), "Holds a copy of the bytes of a contiguous buffer; the handle a tensor's content takes.");
    m.def("drop_content", [](py::bytes content) {
        auto [data, size] = bytes_of(content);
        return content_store().drop(data, size);
    }, py::arg("content"),
          "Lets the store's reference to the entry a handle names go (views taken keep it); whether it held one.");
    m.def("held_contents", [] { return py::make_tuple(content_store().count(), content_store().bytes()); },
          "(entries, bytes) the store holds.");
}

}  // namespace npu::graphdef_rewrite
