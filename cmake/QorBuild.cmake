# Shared compile settings and the functions that declare the system's programs, libraries and tests.

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)

if(QOR_SANITIZE STREQUAL "address")
  set(QOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QOR_SANITIZE STREQUAL "thread")
  set(QOR_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT QOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QOR_SANITIZE must be empty, address or thread")
endif()
if(QOR_SANITIZER_FLAGS)
  # GCC's maybe-uninitialized analysis misfires on sanitizer-instrumented library code (std::regex, say). Light
  # optimisation and line tables are all a sanitizer report needs, and they keep these trees quick to build.
  add_compile_options(${QOR_SANITIZER_FLAGS} -Wno-maybe-uninitialized -O1 -g1)
  add_link_options(${QOR_SANITIZER_FLAGS})
endif()
# The label of the tests that a sanitized tree builds and runs: "asan" for tests of input handling (parsers,
# protocols, malformed messages), "tsan" for tests of threads and locks.
if(QOR_SANITIZE STREQUAL "address")
  set(QOR_SANITIZER_LABEL asan)
elseif(QOR_SANITIZE STREQUAL "thread")
  set(QOR_SANITIZER_LABEL tsan)
endif()

# A program of the system: built into the runtime directory and installed into the product tree's, with its
# symbols exported so that crash dumps can name its functions.
function(qor_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QOR_RUNTIME_DIR} ENABLE_EXPORTS ON)
  add_dependencies(qor-runtime ${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${QOR_INSTALL_TREE}/Runtime)
endfunction()

# A program of the system that is a script: copied into the runtime directory and installed with the programs.
function(qor_runtime_file path)
  get_filename_component(name "${path}" NAME)
  configure_file("${path}" "${QOR_RUNTIME_DIR}/${name}" COPYONLY)
  install(PROGRAMS "${path}" DESTINATION ${QOR_INSTALL_TREE}/Runtime)
endfunction()

# A GoogleTest program registered with CTest. LABELS asan and tsan put it into the sanitized trees as well; DISPLAY
# runs it on an X display of its own (Xvfb, Tests/Support/with_xvfb.py).
# Programs that the test starts (helpers, the service) are found in the runtime directory through QOR_RUNTIME_DIR.
function(qor_test name)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "SOURCES;LIBRARIES;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} QorTestSupport GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Tests/bin ENABLE_EXPORTS ON)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_DISPLAY)
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tests/Support/with_xvfb.py
                                  $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(QOR_SANITIZE)
    list(FIND ARG_LABELS ${QOR_SANITIZER_LABEL} in_sanitized_tree)
    if(in_sanitized_tree GREATER -1)
      add_dependencies(qor-sanitized-tests ${name})
    endif()
  endif()
endfunction()

add_custom_target(qor-runtime)
add_custom_target(qor-sanitized-tests)
