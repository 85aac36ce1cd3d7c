# The built-in pictures: tools/pictures/mkpictures.cpp draws and packs them at build time
# into a generated header that both builds of the loader include. The generator is built
# from the encoders' sources alone, because the loader's library depends on its output.
set(PICTURES_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(PICTURES_HEADER ${PICTURES_GENERATED_DIR}/boot_pictures_data.h)
add_executable(mkpictures ${CMAKE_SOURCE_DIR}/tools/pictures/mkpictures.cpp
  ${CMAKE_SOURCE_DIR}/tools/lib/lzss_encoder.cpp ${CMAKE_SOURCE_DIR}/tools/lib/lzvn_encoder.cpp
  ${CMAKE_SOURCE_DIR}/tools/lib/lz_match_finder.cpp ${CMAKE_SOURCE_DIR}/tools/lib/tool_io.cpp)
target_include_directories(mkpictures PRIVATE ${CMAKE_SOURCE_DIR})
# The same pictures from every build: no x87 excess precision at the shapes' edges.
target_compile_options(mkpictures PRIVATE -msse2 -mfpmath=sse -ffp-contract=off)
set_target_properties(mkpictures PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_custom_command(OUTPUT ${PICTURES_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PICTURES_GENERATED_DIR}
  COMMAND mkpictures ${PICTURES_HEADER}
  DEPENDS mkpictures
  COMMENT "pictures: draw and pack" VERBATIM)
add_custom_target(boot_pictures DEPENDS ${PICTURES_HEADER})
# display/builtin_pictures.cpp carries them.
target_include_directories(dida_display PUBLIC ${PICTURES_GENERATED_DIR})
add_dependencies(dida_display boot_pictures)
