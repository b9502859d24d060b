// Command generation: the plain packed layout (every operator's words at the next CMD
// offset; operators named in DEBUG_TIME_OPS, and with DUMP_OPS_TIME every operator with
// words, framed by begin and end TIME cursors; every command without its next-address
// word), then the model's last command gets a next-address word back, holding the end
// marker. The driver's timeline gives the cursors.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "commands/timeline/time_cursor_interface.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

// The driver's timeline as the plain pass reaches it: the timeline module's through the
// C++ face it registers; a timeline of another type through insert_time_cursor, whose
// framing of no words is the begin and the end command, of one length.
class TimeCursors : public timeline::TimeCursorInterface {
public:
    explicit TimeCursors(py::object host) : host_(std::move(host)) {
        py::detail::make_caster<timeline::TimeCursorInterface> caster;
        if (caster.load(host_, false)) typed_ = py::detail::cast_op<timeline::TimeCursorInterface*>(caster);
    }
    timeline::CursorWords next_cursor_pair(const std::string& name) override {
        if (typed_) return typed_->next_cursor_pair(name);
        const std::vector<int64_t> both = to_int_vector(host_.attr("insert_time_cursor")(py::list(), name), "TIME command word");
        if (both.size() % 2 != 0) fail("[BUG] the timeline's cursor pair has an odd number of words");
        timeline::CursorWords out;
        for (size_t i = 0; i < both.size(); ++i)
            (i < both.size() / 2 ? out.begin : out.end).push_back(static_cast<uint32_t>(both[i]));
        return out;
    }

private:
    py::object host_;
    timeline::TimeCursorInterface* typed_ = nullptr;
};

}  // namespace

void generate_commands(Compile& c) {
    Planner planner = c.planner();
    TimeCursors cursors(c.timeline());
    const passes::TimeFraming framing{c.settings().debug_time_ops, c.settings().dump_ops_time};
    passes::check_named_operators(c.graph(), "DEBUG_TIME_OPS", framing.names);
    driver::NodeNote note;
    ir::Operator* last = passes::lay_out_packed_commands(c.graph(), c.settings(), planner, framing, &cursors, &note);
    if (c.settings().dump_ops_time) c.timeline().attr("dump_ops")();
    passes::close_command_chain(passes::last_with_commands(last), false);
}

}  // namespace npu::compile_driver
