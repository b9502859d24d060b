# npu_add_module(<gen> <name>)
# Builds cpp/<gen>/<name>/*.cpp into the extension module npu_compiler.<gen>.<name>.
function(npu_add_module gen name)
  set(target "${gen}_${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/${gen}/${name}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "no sources for module ${gen}.${name}")
  endif()
  pybind11_add_module(${target} MODULE ${sources})
  # module.cpp holds only bindings: template-heavy glue that compiles much faster for
  # size and runs no hot loop. The code it binds keeps the full optimisation level.
  set_source_files_properties("${PROJECT_SOURCE_DIR}/cpp/${gen}/${name}/module.cpp" PROPERTIES COMPILE_OPTIONS "-Os")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cpp")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(NPU_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/npu_compiler/${gen}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "npu_compiler/${gen}")
endfunction()
