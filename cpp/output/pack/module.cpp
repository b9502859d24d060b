// npu_compiler.d180.pack: the output packager. Parcel, the "NPUB" binary image, the
// C-source image, the section dumps, the memory-allocation report and the scale file.
#include "host/python_host.hpp"
#include "bind_host.hpp"
#include "bind_packers.hpp"

using namespace npu;

NPU_MODULE(pack, m) {
    m.doc() = "Output packager: Parcel, PackFactory, PackBinary (\"NPUB\"), PackCCode and pack_scale.";
    pack::bind_imports(m);
    pack::bind_parcel(m);
    pack::bind_factory(m);
    py::object base = pack::bind_pack_base(m);
    pack::bind_binary_packer(m, base);
    pack::bind_c_source_packer(m, base);
    pack::bind_packing_checks(m);
    pack::bind_scale_file(m);
    pack::serve_late_imports(m);
}
