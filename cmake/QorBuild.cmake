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
# The tests reuse a precompiled header (qor_test), which ccache caches only when told to take it as it is: it cannot
# see into the header for the time macros, nor for definitions made before it.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The label of the tests that a sanitized tree builds and runs: "asan" for tests of input handling (parsers,
# protocols, malformed messages), "tsan" for tests of threads and locks.
if(QOR_SANITIZE STREQUAL "address")
  set(QOR_SANITIZER_LABEL asan)
elseif(QOR_SANITIZE STREQUAL "thread")
  set(QOR_SANITIZER_LABEL tsan)
endif()

# Headers are included by their path below Source/ ("Core/Shared/Logger.h"; generated ones by their path below the
# build tree's Source/), the tests' own by their path from the top ("Tests/Support/TestSupport.h"), so two headers of
# one name never stand for each other. A target exports only its own folders: its include root in the build tree
# holds one link per folder, under that path. Without FOLDERS, the folder of the calling CMakeLists.txt.
function(qor_headers target)
  cmake_parse_arguments(ARG "" "" "FOLDERS" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(folder IN LISTS ARG_FOLDERS)
    set(path "")
    foreach(top Source Tests)
      foreach(tree ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
        set(base ${tree}/${top})
        cmake_path(IS_PREFIX base ${folder} NORMALIZE under)
        if(under AND path STREQUAL "")
          file(RELATIVE_PATH path ${base} ${folder})
          if(top STREQUAL "Tests")
            set(path Tests/${path})
          endif()
        endif()
      endforeach()
    endforeach()
    if(path STREQUAL "")
      message(FATAL_ERROR "qor_headers: ${folder} lies outside Source/ and Tests/")
    endif()
    cmake_path(GET path PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${folder} ${root}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# A program of the system: built into the runtime directory and installed into the product tree's, with its
# symbols exported so that crash dumps can name its functions. It sees the headers of its own folder and of the
# libraries it links.
function(qor_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  qor_headers(${name})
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

# A test's own code does little work of its own but is most of what the tree compiles: optimised for debugging,
# with line tables only, it builds in half the time. What it tests keeps the tree's settings; the sanitized trees
# have theirs.
# All of it is compiled alike, as the precompiled header they share must be (qor_test): position-independent as a
# library (which Qt asks of the code that uses it), with _REENTRANT defined (as SDL's flags do; glibc ignores it).
function(qor_test_code target)
  if(NOT QOR_SANITIZE)
    target_compile_options(${target} PRIVATE -Og -g1)
  endif()
  target_compile_options(${target} PRIVATE -fPIC)
  target_compile_definitions(${target} PRIVATE _REENTRANT)
endfunction()

# A GoogleTest program registered with CTest. LABELS asan and tsan put it into the sanitized trees as well; DISPLAY
# runs it on an X display of its own (Xvfb, Tests/Support/with_xvfb.py), SCREEN on one of that size (WxHxDEPTH);
# NETWORK_NAMESPACE in a user and network namespace of its own (Tests/Support/in_network_namespace.py; skipped where
# none can be made). Programs that the test starts (helpers, the service) are found in the runtime directory through
# QOR_RUNTIME_DIR. SEPARATE NAME=FILTER ... runs the program's tests that match the GoogleTest filter as a test entry
# NAME of their own, without labels, so that a long one runs beside the rest (ctest starts the entries of higher COST
# first); the program's own entry leaves them out.
function(qor_test name)
  cmake_parse_arguments(ARG "DISPLAY;NETWORK_NAMESPACE" "TIMEOUT;SCREEN" "SOURCES;LIBRARIES;LABELS;DEPENDS;SEPARATE"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} QorTestSupport GTest::gtest GTest::gtest_main)
  qor_headers(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Tests/bin ENABLE_EXPORTS ON)
  qor_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM QorTestPrecompiled)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # Only bounds a hang, well past the tests' own hang limit (120 s) so that a wait that gives up still says which.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(command $<TARGET_FILE:${name}>)
  if(ARG_NETWORK_NAMESPACE)
    set(command ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tests/Support/in_network_namespace.py ${command})
  endif()
  if(ARG_SCREEN)
    set(command ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tests/Support/with_xvfb.py --screen ${ARG_SCREEN} ${command})
  elseif(ARG_DISPLAY)
    set(command ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tests/Support/with_xvfb.py ${command})
  endif()
  set(separated "")
  foreach(part ${ARG_SEPARATE})
    string(REPLACE "=" ";" part "${part}")
    list(GET part 0 part_name)
    list(GET part 1 part_filter)
    add_test(NAME ${part_name} COMMAND ${command} --gtest_filter=${part_filter})
    set_tests_properties(${part_name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
    list(APPEND separated ${part_filter})
  endforeach()
  if(separated)
    list(JOIN separated ":" separated)
    add_test(NAME ${name} COMMAND ${command} --gtest_filter=-${separated})
  else()
    add_test(NAME ${name} COMMAND ${command})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" SKIP_RETURN_CODE 77)
  # Once per folder, when all of its tests are declared (the benchmarks' runs too).
  get_directory_property(costs_deferred QOR_TEST_COSTS_DEFERRED)
  if(NOT costs_deferred)
    set_directory_properties(PROPERTIES QOR_TEST_COSTS_DEFERRED TRUE)
    cmake_language(DEFER CALL qor_test_costs)
  endif()
  if(QOR_SANITIZE)
    list(FIND ARG_LABELS ${QOR_SANITIZER_LABEL} in_sanitized_tree)
    if(in_sanitized_tree GREATER -1)
      add_dependencies(qor-sanitized-tests ${name})
    endif()
  endif()
endfunction()

# Gives the tests of the calling folder their COST from Tests/TestCosts.txt (the column of this tree), so that ctest
# starts the longest first even in a fresh tree, which has no cost data of its own. A COST set by hand stays if higher.
function(qor_test_costs)
  set(column 1)
  if(QOR_SANITIZER_LABEL STREQUAL "asan")
    set(column 2)
  elseif(QOR_SANITIZER_LABEL STREQUAL "tsan")
    set(column 3)
  endif()
  set(table ${PROJECT_SOURCE_DIR}/Tests/TestCosts.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines REGEX "^[A-Za-z]")
  get_directory_property(tests TESTS)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 test)
    list(GET fields ${column} seconds)
    if(NOT test IN_LIST tests OR seconds STREQUAL "-")
      continue()
    endif()
    get_test_property(${test} COST cost)
    if(NOT cost OR cost LESS seconds)
      set_tests_properties(${test} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()

# An installed program finds its libraries without LD_LIBRARY_PATH, wherever the tree was installed: its run path
# names the folder it lies in ($ORIGIN, for libraries installed beside the programs) and the folders of the Debian
# packages' libraries it links that the dynamic linker does not search by itself (the ETC1 codec's private folder).
# The build tree's own run path goes at install.
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH TRUE)

add_custom_target(qor-runtime)
add_custom_target(qor-sanitized-tests)
