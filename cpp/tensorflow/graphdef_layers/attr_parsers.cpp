#include "attr_parsers.hpp"

#include <functional>
#include <string>

#include "class_tables.hpp"
#include "module_names.hpp"

namespace npu::graphdef {
namespace {

bool has_attr_key(py::handle attrs, py::handle key) {
    const int found = PySequence_Contains(attrs.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The node attribute `key`. A missing key is a KeyError; the node's attribute map
// is only read, never extended (a protobuf map would insert a default entry).
py::object node_attr(py::handle self, const char* key) {
    py::object attrs = self.attr("_attrs");
    py::object k = module_name("u")(key);
    if (!has_attr_key(attrs, k)) {
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw py::error_already_set();
    }
    return attrs[k];
}

py::list int_list(py::handle attr) {
    py::list out;
    py::object list = attr.attr("list");  // kept alive while its values are read
    py::object values = list.attr("i");
    for (py::handle v : values) out.append(v);
    return out;
}

// Runs `read`; any failure is printed as "parse error: " and the error's text, and
// the fields read before it keep their values.
void reading_reported(const std::function<void()>& read) {
    try {
        read();
    } catch (py::error_already_set& e) {
        print_line("parse error: " + str_of(e.value()));
    } catch (const Error& e) {
        print_line(std::string("parse error: ") + e.what());
    }
}

}  // namespace

py::object parse_bias_add_attrs(py::handle self, const Args&) {
    py::setattr(self, "_data_format", node_attr(self, "data_format").attr("s"));
    return py::none();
}

py::object parse_pack_attrs(py::handle self, const Args&) {
    py::setattr(self, "_axis", node_attr(self, "axis").attr("i"));
    return py::none();
}

py::object parse_strided_slice_attrs(py::handle self, const Args&) {
    for (const char* mask : {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"})
        py::setattr(self, (std::string("_") + mask).c_str(), node_attr(self, mask).attr("i"));
    if (to_int(self.attr("_ellipsis_mask"), "ellipsis_mask") != 0 &&
        to_int(self.attr("_new_axis_mask"), "new_axis_mask") != 0)
        fail("[ERROR] " + text_of(self.attr("_name")) +
             " StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
    return py::none();
}

py::object parse_reduce_attrs(py::handle self, const Args&) {
    py::setattr(self, "_keep_dims", node_attr(self, "keep_dims").attr("b"));
    return py::none();
}

py::object parse_squeeze_attrs(py::handle self, const Args&) {
    py::setattr(self, "_squeeze_dims", int_list(node_attr(self, "squeeze_dims")));
    return py::none();
}

py::object parse_conv2d_attrs(py::handle self, const Args&) {
    reading_reported([&] {
        try {
            py::setattr(self, "_padding", node_attr(self, "padding").attr("s"));
            py::setattr(self, "_strides", int_list(node_attr(self, "strides")));
            py::setattr(self, "_data_format", node_attr(self, "data_format").attr("s"));
            // graphs written before dilations existed have none: no dilation
            if (has_attr_key(self.attr("_attrs"), module_name("u")("dilations")))
                py::setattr(self, "_dilations", int_list(node_attr(self, "dilations")));
            else
                py::setattr(self, "_dilations", py::list(py::make_tuple(1, 1, 1, 1)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            py::setattr(self, "_dilations", py::list(py::make_tuple(1, 1, 1, 1)));
        }
    });
    return py::none();
}

py::object parse_pool_attrs(py::handle self, const Args&) {
    reading_reported([&] {
        py::setattr(self, "_padding", node_attr(self, "padding").attr("s"));
        py::setattr(self, "_ksize", int_list(node_attr(self, "ksize")));
        py::setattr(self, "_strides", int_list(node_attr(self, "strides")));
        py::setattr(self, "_data_format", node_attr(self, "data_format").attr("s"));
    });
    return py::none();
}

py::object parse_split_attrs(py::handle self, const Args&) {
    reading_reported([&] { py::setattr(self, "_num_split", node_attr(self, "num_split").attr("i")); });
    return py::none();
}

int64_t port_of_name(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    return to_int(py::int_(py::str(name.substr(colon + 1))), "port");
}

}  // namespace npu::graphdef
