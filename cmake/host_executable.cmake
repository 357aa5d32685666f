# qel_host_executable(target)
# Makes `target` an executable that plays the host: it links the stand-in
# host, exports the host operations (by ordinal from QEL.EXE on Win32, as C
# symbols natively), and gets the channel module copied beside it. On Win32
# it is named QEL.EXE, in a folder of its own, because the module's imports
# name QEL.EXE.
function(qel_host_executable target)
  target_link_libraries(${target} PRIVATE qelhost_core)
  set(dir ${CMAKE_BINARY_DIR}/bin/${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  if(WIN32)
    # The linker takes the .def file as an input and exports its ordinals.
    set(def ${PROJECT_SOURCE_DIR}/host/qel_exe.def)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME QEL SUFFIX .EXE LINK_DEPENDS ${def})
    target_link_options(${target} PRIVATE -static ${def})
  else()
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  # The copy is redone whenever the module is rebuilt, not only when
  # `target` is relinked.
  set(copy ${dir}/${QEL_MODULE_FILE_NAME})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qel_file> ${copy}
    DEPENDS qel_file)
  add_custom_target(${target}_module DEPENDS ${copy})
  add_dependencies(${target} ${target}_module)
endfunction()
