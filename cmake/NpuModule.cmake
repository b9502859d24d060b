# npu_warnings(<target>)
# The warnings every target of ours compiles with (-Wall -Wextra; unused parameters are
# allowed: hooks and callbacks keep their signatures). With NPU_WERROR (on in CI) each of
# them is an error, so none lands; off by default, so another compiler's own warnings never
# stop a user's build.
function(npu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter $<$<BOOL:${NPU_WERROR}>:-Werror>)
endfunction()

# npu_add_module(<stage> <name> <gen>)
# Builds cpp/<stage>/<name>/*.cpp into the extension module npu_compiler.<gen>.<name>.
# Sources are grouped by compile stage; the package path keeps the generation that
# delivers the module (npu_compiler/_modules.py, HOMES).
# A module whose core is a library of its own (npu_add_core_library, called first) is
# built from its host edge alone and links that library.
function(npu_add_module stage name gen)
  set(target "${gen}_${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/${stage}/${name}/*.cpp")
  if(TARGET npu_${name}_core)
    list(FILTER sources INCLUDE REGEX "/(module|bind_[^/]*)\\.cpp$")
  endif()
  if(NOT sources)
    message(FATAL_ERROR "no sources for module ${stage}/${name}")
  endif()
  pybind11_add_module(${target} MODULE ${sources})
  # Sources are compiled in batches (unity build): each source would otherwise parse and
  # instantiate the binding headers again, which is most of its compile time. So names
  # private to one source must not repeat in another source of the same module.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cpp")
  npu_warnings(${target})
  if(TARGET npu_${name}_core)
    target_link_libraries(${target} PRIVATE npu_${name}_core)
  endif()
  target_link_libraries(${target} PRIVATE npu_ir)
  # its init function is all a module exports (module_exports.map): every other call of
  # the module binds within it, never to another library's copy of a name
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/module_exports.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module_exports.map")
  if(NPU_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/npu_compiler/${gen}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "npu_compiler/${gen}")
endfunction()

# npu_add_pass_library(<stage> <name>)
# Builds cpp/<stage>/<name>/*.cpp into the static library npu_<name>: code that several
# modules run, linked into each of them (a module never links another module). Hidden
# visibility, so each module keeps its own copy to itself.
function(npu_add_pass_library stage name)
  set(target "npu_${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/${stage}/${name}/*.cpp")
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PRIVATE pybind11::headers Python::Module)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/cpp")
  npu_warnings(${target})
endfunction()

# npu_add_ir_library()
# Builds cpp/ir/*.cpp, the compile IR every stage builds on (plain C++), into the static
# library npu_ir, linked into every module; hidden visibility, so each module keeps its
# own copy to itself.
function(npu_add_ir_library)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/ir/*.cpp")
  add_library(npu_ir STATIC ${sources})
  set_target_properties(npu_ir PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                          VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(npu_ir PUBLIC "${PROJECT_SOURCE_DIR}/cpp")
  npu_warnings(npu_ir)
endfunction()

# npu_add_core_library(<stage> <name>)
# Builds the plain C++ core of module <stage>/<name> (every .cpp of its folder but the
# host edge, module.cpp and bind_*.cpp) into the static library npu_<name>_core, which
# the module and any other module that runs the same code link (a module never links
# another module). Hidden visibility, so each module keeps its own copy to itself.
function(npu_add_core_library stage name)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/${stage}/${name}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(module|bind_[^/]*)\\.cpp$")
  npu_add_static_library(npu_${name}_core ${sources})
endfunction()

# npu_add_plain_library(<folder> [LINKS <library>...])
# Builds cpp/<folder>/*.cpp, plain C++ shared by several modules (no module of its own),
# into the static library npu_<folder>, linked with the libraries it builds on.
function(npu_add_plain_library folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/${folder}/*.cpp")
  npu_add_static_library(npu_${folder} ${sources})
  target_link_libraries(npu_${folder} PUBLIC ${ARG_LINKS})
endfunction()

function(npu_add_static_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/cpp")
  npu_warnings(${target})
endfunction()
