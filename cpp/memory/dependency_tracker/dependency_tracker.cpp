/*
 * Keeps two host dicts on the tracker object, one listing what each operator reads and the other
 * its readers, and edits them as mirror images. init must run first, since the other functions
 * fetch the dicts from the object's attributes at each call. add_op records a read in both dicts,
 * the getters look up one list, and merge_op folds an operator into one it reads while rewriting
 * both sides. Operators in lists are matched by identity.
 */
#include "dependency_tracker.hpp"

#include "common/identity_list.hpp"
#include "common/ir_host.hpp"

namespace npu::dependency {

namespace {

// The cast shares the dict held by the attribute, so writes through the result change the
// tracker's own map.
py::dict dep_map(py::handle self) { return self.attr("_dependency_map").cast<py::dict>(); }
py::dict inv_map(py::handle self) { return self.attr("_inv_dependency_map").cast<py::dict>(); }

// The list stored under `op`, or null when `op` is no key.
py::object stored(const py::dict& map, py::handle op) {
    // The lookup returns null both for a missing key and for a failed hash or comparison; the
    // error check tells them apart. The reference is borrowed, so the return below takes its own.
    PyObject* value = PyDict_GetItemWithError(map.ptr(), op.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A null object, which is what stored gives for a missing key, counts as empty.
bool non_empty(const py::object& list) { return list && py::len(list) > 0; }

void add_to_map(py::handle k_op, py::handle v_op, const py::dict& map) {
    py::object list = stored(map, k_op);
    py::list values = list ? as_list(list, "dependency list") : py::list();
    values.append(v_op);
    // Needed for a first entry, whose list is not in the map yet.
    map[k_op] = values;
}

py::list live_or_new(const py::dict& map, py::handle op) {
    py::object list = stored(map, op);
    return list ? as_list(list, "dependency list") : py::list();
}

// An operator's name for messages: the model's field, else a host object's `name`, else its repr.
std::string label(py::handle op) {
    if (const ir::Operator* typed = ir_operator_of(op)) return typed->name_;
    py::object name = py::getattr(op, "name", py::none());
    return name.is_none() ? repr_of(op) : str_of(name);
}

}  // namespace

// Running this again discards all recorded dependencies.
void init(py::object self) {
    self.attr("_dependency_map") = py::dict();
    self.attr("_inv_dependency_map") = py::dict();
}

void add_op(py::object self, py::object op, py::object dep_op) {
    // Both maps get the pair, with the roles swapped. Repeated calls append duplicates, so a list
    // holds one entry per recorded read.
    add_to_map(op, dep_op, dep_map(self));
    add_to_map(dep_op, op, inv_map(self));
}

// For an operator without an entry the list is new and not stored, so changes to it are lost.
py::list get_dep_ops(py::object self, py::object op) { return live_or_new(dep_map(self), op); }
py::list get_inv_dep_ops(py::object self, py::object op) { return live_or_new(inv_map(self), op); }

// Folds src_op into dst_op, which it must read. With B reading A and C reading B, merging B into A
// ends with C reading A and A's readers being [C]; B has no key in either map, and A's own
// dependency list is empty.
void merge_op(py::object self, py::object dst_op, py::object src_op) {
    py::dict deps = dep_map(self), readers = inv_map(self);
    py::object src_deps_obj = stored(deps, src_op), src_readers_obj = stored(readers, src_op);

    // An alias is merged into the operator it reads, after every alias between them.
    if (!non_empty(src_deps_obj))
        fail("[BUG] merge_op: " + label(src_op) + " reads nothing, so it can't be merged into " + label(dst_op));
    py::list src_deps = as_list(src_deps_obj, "dependency list");
    if (!contains_identical(src_deps, dst_op))
        fail("[BUG] merge_op: " + label(src_op) + " does not read " + label(dst_op) + ", so it can't be merged into it");
    if (!non_empty(src_readers_obj))
        fail("[BUG] merge_op: " + label(src_op) + " has no reader, so it can't be merged into " + label(dst_op));
    py::list src_readers = as_list(src_readers_obj, "reader list");
    // These checks come before the first write, so a refused merge leaves both maps as they were.
    // The rewrites below index the same lists and would otherwise stop halfway.
    for (py::handle op : src_deps)
        if (!non_empty(stored(readers, op)))
            fail("[BUG] merge_op: " + label(src_op) + " reads " + label(op) + ", which has no reader list");
    for (py::handle op : src_readers)
        if (!non_empty(stored(deps, op)))
            fail("[BUG] merge_op: " + label(op) + " reads " + label(src_op) + ", but has no dependency list");

    // 1-2: dst takes over src's dependencies, and they name dst as their reader.
    py::object dst_deps = stored(deps, dst_op);
    if (non_empty(dst_deps)) dst_deps.attr("extend")(src_deps);
    else deps[dst_op] = src_deps;
    // One replacement per entry, so an operator listed twice in src_deps gets two of its reader
    // entries renamed. As dst_op is itself in src_deps, it now lists itself as a reader until step
    // 6.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(src_deps)); ++i)
        replace_first_identical(readers[src_deps[i]], src_op, dst_op);

    // 3-4: dst takes over src's readers, and they name dst as what they read.
    py::object dst_readers = stored(readers, dst_op);
    // The list is fetched after the previous loop, and it already holds dst_op in place of src_op;
    // src's readers are added behind that.
    if (non_empty(dst_readers)) dst_readers.attr("extend")(src_readers);
    else readers[dst_op] = src_readers;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(src_readers)); ++i)
        replace_first_identical(deps[src_readers[i]], src_op, dst_op);

    // 5: src is gone.
    if (py::len(src_deps) > 0) PyDict_DelItem(deps.ptr(), src_op.ptr());
    if (py::len(src_readers) > 0) PyDict_DelItem(readers.ptr(), src_op.ptr());

    // 6: drop the self-references made out of src's read of dst.
    if (!remove_first_identical(deps[dst_op], dst_op) || !remove_first_identical(readers[dst_op], dst_op))
        fail("[BUG] merge_op: dependency maps of " + label(dst_op) + " are inconsistent");
}

std::string to_text(py::object self) {
    auto dump = [](const py::dict& map, std::string& out) {
        for (auto entry : map) {
            out += label(entry.first) + ": [";
            for (py::handle op : py::reinterpret_borrow<py::iterable>(entry.second)) out += label(op) + " ";
            out += "]\n";
        }
    };
    std::string out = "dependency map:\n";
    dump(dep_map(self), out);
    out += "\ninv dependency map:\n";
    dump(inv_map(self), out);
    return out;
}

}  // namespace npu::dependency
