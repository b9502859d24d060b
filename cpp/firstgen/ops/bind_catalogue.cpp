// The operator classes of the catalogue on the host: one typed C++ class per row, its host
// class deriving from its bases' host classes in the row's order, its constructor setting
// the row's input count, device, type string and type id, then the fields some classes
// set besides. Until its family is built a class keeps the base hooks.
#include "bind_catalogue.hpp"
#include "bind_catalogue_makers.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "bind_family_fields.hpp"
#include "bind_op_class.hpp"
#include "bind_frame_table.hpp"
#include "bind_source_families.hpp"
#include "catalogue_rows.hpp"
#include "bind_extra_attrs.hpp"
#include "catalogue_classes.hpp"
#include "bind_node_attrs.hpp"

namespace npu::firstgen {
namespace {

// The host class of each catalogue row, by its class name (kept for the whole process).
std::unordered_map<std::string, py::object>& class_table() {
    static auto* table = new std::unordered_map<std::string, py::object>();
    return *table;
}

// The makers of the catalogue's classes in C++ (kept for the whole process), which the
// module hands out.
CatalogueMakers& own_makers() {
    static auto* makers = new CatalogueMakers();
    return *makers;
}

// Whether `Base` is a virtual base of `Cls`: a pointer to a virtual base cannot be cast
// down statically.
template <class Cls, class Base, class = void>
struct virtual_base : std::true_type {};
template <class Cls, class Base>
struct virtual_base<Cls, Base, std::void_t<decltype(static_cast<Cls*>(std::declval<Base*>()))>> : std::false_type {};

// An Enter's `frame_name` attribute, empty where its attributes hold none.
std::string frame_name_attr(Operator& op) {
    const graphdef::AttrMapView& attrs = node_attrs(op);
    return attrs.has("frame_name") ? std::string(attrs.value("frame_name").text(graphdef::ATTR_S)) : std::string{};
}

// An Enter registers under its frame; an Exit binds to the Enter of its frame: the one the
// graph's links resolve for it, else its name's.
void set_loop_frame(py::handle /*self*/, Operator& op) {
    FrameTable& frames = frame_table();
    if (op.type_ == "Enter") frames.set(enter_frame(op.name_, frame_name_attr(op)), op);
    if (op.type_ == "Exit") {
        const std::string* resolved = frames.exit_frame(op.name_);
        const std::string frame = resolved ? *resolved : frame_by_name(op.name_);
        ir::Operator* enter = frames.find(frame);
        if (!enter) fail("[BUG] Exit enter op and exit op are mismatch");
        auto* exit = dyn_cast<OpsExit>(&op);
        if (!exit) fail("[BUG] " + op.name_ + " of type Exit is no OpsExit");
        exit->enter_op_ = ir::OpRef(enter);
        exit->frame_enters_ = frames.enters(frame);
    }
}

// The fields that some constructors set beyond the row's: the series fit table of the
// fitted activations is the one of the library variant the settings name at construction.
void set_class_fields(py::handle self, Operator& op, const CompileSettings& settings) {
    if (op.type_ == "Placeholder") self.attr("_const") = false;
    if (op.type_ == "LogSoftmax") op.extra_attr_.set("axis", int64_t{-1});
    if ((op.type_ == "FloorDiv" || op.type_ == "FloorMod") && !settings.npu64())
        fail("[ERROR] " + op.name_ + " " + op.type_ + " only supported on NPU64");
    set_loop_frame(self, op);
    if (isa<OpsMaclaurinSeries>(op)) {
        py::object series = import_module("ops").attr("OpsMaclaurinSeries");
        self.attr("fitting_params") = series.attr(settings.nre ? "nre_fitting_params" : "mpw_fitting_params");
        op.is_resident_ = false;
    }
    if (isa<OpsSoftmaxAndLogBefore>(op) || isa<OpsSoftmaxAndLog>(op) || isa<OpsSoftmaxAndLogMcu>(op))
        op.extra_attr_.set("softmax_axis", extra_from_host(host_attrs(op)[py::int_(0)]));
}

// The row's fields, the class's own, then its families' setters (found once for the class).
void set_row(py::handle self, Operator& op, const CatalogueRow& row, const std::vector<FamilyFields::Set>& families) {
    // the running compile's settings in place (no copy per operator), else Config's now
    const CompileSettings* current = compile_settings_slot().current();
    std::optional<CompileSettings> read;
    const CompileSettings& settings = current ? *current : read.emplace(settings_from_config());
    apply_catalogue_row(op, row, settings);
    set_class_fields(self, op, settings);
    for (const FamilyFields::Set& set : families) set(self, op);
}

// The documentation strings of the softmax chain's and the fused log-of-softmax classes;
// every other class has none.
const char* class_doc(const std::string& name) {
    if (name == "OpsSoftmax") return "\n    result = exp(x) / sum(exp(x))\n    ";
    if (name == "OpsSoftmaxSum") return "\n    result = sum(x)\n    ";
    if (name == "OpsSoftmaxMcu") return "\n    Move softmax sum result to div and point to next cmd.\n    ";
    if (name == "OpsSoftmaxDiv") return "\n    result = x / const\n    ";
    if (name == "OpsSoftmaxMcu2") return "\n    Point softmax_mcu next cmd to itself.\n    ";
    if (name == "OpsSoftmaxAndLogBefore") return "\n    search N\n    ";
    if (name == "OpsSoftmaxAndLog" || name == "OpsSoftmaxAndLogMcu")
        return "\n    log(softmax(x)) ==> x - bias - log(sum(exp(x-bias)))\n    ";
    return nullptr;
}

template <class T, class... Parents>
void bind_class(py::module_& m, const char* name, const CatalogueRow& row) {
    using Cls = py::class_<T, Parents..., HostHooks<T>>;
    auto setup = py::custom_type_setup(collect_host_fields<Operator>);
    // A class with a virtual base tells pybind11 so: its bases' instances are then reached
    // through the C++ casts, which adjust for the virtual base's place.
    Cls cls = (virtual_base<T, Parents>::value || ...)
                  ? Cls(m, name, class_doc(name), py::dynamic_attr(), setup, py::multiple_inheritance())
                  : Cls(m, name, class_doc(name), py::dynamic_attr(), setup);
    keep_own_members(cls);
    register_operator_cast<T>();
    const std::vector<FamilyFields::Set> families = family_fields().of(row.kinds);
    std::function<void(py::handle, Operator&)> set_fields = [row, families](py::handle self, Operator& op) {
        set_row(self, op, row, families);
    };
    def_constructor(cls, set_fields);
    own_makers().by_class[cls.ptr()] = [set_fields](const std::string& op_name, graphdef::AttrMapView records) {
        return make_with_records<T>(op_name, std::move(records), set_fields);
    };
    class_table()[name] = cls;
}

}  // namespace

py::object catalogue_class(const std::string& name) {
    auto found = class_table().find(name);
    if (found == class_table().end()) fail("[BUG] the operator catalogue holds no class " + name);
    return found->second;
}

void bind_catalogue(py::module_& m) {
    hand_out(m, kCatalogueMakers, &own_makers());
#define NPU_BIND_OP(Cls, bases, type, device, inputs, declared) \
    bind_class<Cls, NPU_UNPAREN bases>(m, host_class_name(#Cls), catalogue_row(host_class_name(#Cls)));
    NPU_FIRSTGEN_OPS(NPU_BIND_OP)
#undef NPU_BIND_OP
}

}  // namespace npu::firstgen
