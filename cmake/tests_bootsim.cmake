# bootsim's readers of disk images and NVRAM are tested directly; the tool itself is run
# by the tool tests.
target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/bootsim/gpt_reader.cpp
                                  ${CMAKE_SOURCE_DIR}/tools/bootsim/fat_reader.cpp
                                  ${CMAKE_SOURCE_DIR}/tools/bootsim/nvram_text.cpp
                                  ${CMAKE_SOURCE_DIR}/tools/bootsim/nvram_store.cpp)
add_dependencies(host_tests bootsim)
