// The process's store of constant contents (common/content_store.hpp) as every module
// reaches it: one instance, made by the platform's rewrite module and handed to the
// others as a capsule, read through its C++ type. Host edge, header-only.
#pragma once

#include <memory>
#include <string>

#include "common/content_store.hpp"
#include "host/huge_pages_host.hpp"
#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"
#include "ir/node_attr_view.hpp"

namespace npu {

constexpr SharedInstance<contents::ContentStore> CONTENT_STORE{"npu_compiler.platform.graphdef_rewrite_core",
                                                               "_content_store", "npu.content_store"};

// The process's store. Its owner, the rewrite module, keeps it for the life of the process.
inline contents::ContentStore& content_store() {
    static contents::ContentStore& store = shared_instance(CONTENT_STORE);
    return store;
}

// The bytes of a host bytes object (no copy; valid while it lives).
inline std::pair<const char*, std::size_t> bytes_of(py::handle bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// The entry a tensor's content (host bytes) names in the store, or null for a content
// the tensor holds itself.
inline const contents::Content* held_content(py::handle content) {
    auto [data, size] = bytes_of(content);
    return content_store().find(data, size);
}

// The packed content of a TensorProto viewed in a node's bytes: the entry its bytes name in
// the store, or the bytes themselves (kept alive by the node's bytes).
inline contents::Content tensor_content(const graphdef::MessageView& tensor) {
    const std::string_view bytes = graphdef::last_view(tensor, graphdef::TENSOR_CONTENT);
    if (const contents::Content* held = content_store().find(bytes.data(), bytes.size())) return *held;
    return contents::Content{tensor.owner, bytes.data(), bytes.size(), nullptr};
}

// The bytes of a tensor's content (host bytes) however it is held: the entry its handle
// names, or its own bytes (kept alive by a reference to the host object).
inline contents::Content content_of(py::object content) {
    if (const contents::Content* held = held_content(content)) return *held;
    auto [data, size] = bytes_of(content);
    std::shared_ptr<const void> host(content.release().ptr(), [](const void* p) {
        py::gil_scoped_acquire lock;  // the last view may go where the lock is not held
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
    });
    return contents::Content{std::move(host), data, size, nullptr};
}

// The content of a TensorProto host object however it is held; a reader keeps the view
// as long as it needs (an entry of the store outlives the store's reference).
inline contents::Content tensor_content(py::handle tensor) {
    py::object content;
    {
        HugePageBlocks huge;  // the protobuf library's copy of a large content lands on huge pages
        content = tensor.attr("tensor_content");
    }
    return content_of(std::move(content));
}

// Lets the store's reference to the content of a TensorProto host object go when it holds
// one (readers' views keep the entry). With nothing held, the content is not read (which
// would copy it out).
inline void drop_tensor_content(py::handle tensor) {
    if (content_store().count() == 0) return;
    py::object content = tensor.attr("tensor_content");
    auto [data, size] = bytes_of(content);
    content_store().drop(data, size);
}

// Writes every content the store holds for a GraphDef host object back into it and lets
// the store's references go: the graph then stands on its own (for TensorFlow, a host).
inline void write_back_contents(py::handle graph_def) {
    py::module_::import("npu_compiler.platform.graphdef_support")
        .attr("write_back_contents")(graph_def, py::arg("release") = true);
}

// The size of a tensor's content (host bytes), without copying a content held apart.
inline std::size_t content_size(py::handle content) {
    auto [data, size] = bytes_of(content);
    return content_store().content_size(data, size);
}

// A content as a read-only host array of bytes that keeps it alive, without a copy (a
// content left in the model file is read for it).
inline py::array content_array(const contents::Content& held) {
    const contents::Content content = contents::in_memory(held);
    auto* kept = new std::shared_ptr<const void>(content.keeper);
    py::capsule base(kept, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
    py::array out(py::dtype("uint8"), {static_cast<py::ssize_t>(content.size)}, {1},
                  reinterpret_cast<const uint8_t*>(content.data), base);
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

}  // namespace npu
