# The handoff tests run dtdump on trees the loader flattened.
if(TARGET dtdump)
  add_dependencies(host_tests dtdump)
endif()
