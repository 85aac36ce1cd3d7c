# The runtime-mapping and thunk tests: the thunk assembled once more for a user process,
# and thunk_exec, a native 64-bit program that runs it against fake 32-bit services (the
# host tests themselves are 32-bit and cannot). The tests read the objects and run it.
find_program(THUNK64_CXX clang++ REQUIRED)
thunk64_assemble(thunk64_user -DTHUNK64_USER_MODE)
set(THUNK_EXEC_DIR ${CMAKE_SOURCE_DIR}/tests/runtime/thunk_exec)
set(THUNK_EXEC ${THUNK64_DIR}/thunk_exec)
add_custom_command(OUTPUT ${THUNK_EXEC}
  COMMAND ${THUNK64_CXX} -std=c++20 -O1 -g -Wall -Wextra -Werror -no-pie -fno-pie -I${CMAKE_SOURCE_DIR}
          ${THUNK_EXEC_DIR}/thunk_exec.cpp ${THUNK_EXEC_DIR}/fake_firmware.S ${THUNK64_DIR}/thunk64_user.o
          -o ${THUNK_EXEC}
  DEPENDS ${THUNK_EXEC_DIR}/thunk_exec.cpp ${THUNK_EXEC_DIR}/fake_firmware.S ${THUNK_EXEC_DIR}/fake_firmware.h
          ${THUNK64_DIR}/thunk64_user.o ${THUNK64_LAYOUT}
  COMMENT "thunk64: thunk_exec (native 64-bit)" VERBATIM)
add_custom_target(thunk_exec DEPENDS ${THUNK_EXEC} ${THUNK64_DIR}/thunk64_user.bin)
add_dependencies(host_tests thunk_exec thunk64_image)
