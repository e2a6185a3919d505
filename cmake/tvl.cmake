# House helpers for package CMakeLists files.

find_program(TVL_CCACHE ccache)
if(TVL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TVL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TVL_CCACHE})
endif()
find_program(TVL_MOLD mold)
if(TVL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Option structs are filled with designated initialisers that leave the other members
# at their defaults; g++ 12 reports every member left out, so that one report is off.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Our own code stays warning-free: a warning fails the build. Debian's headers come in
# as system headers and report nothing.
option(TVL_WERROR "Treat the project's compiler warnings as errors" ON)
if(TVL_WERROR)
  add_compile_options(-Werror)
endif()

# Static libraries are thin archives: they name their object files instead of holding
# a second copy of them (about a quarter of a build folder). Only the build links them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Sanitizer builds (make sanitize / make sanitize-thread), each in its own folder.
set(TVL_SANITIZE "" CACHE STRING "Sanitizers of this build: \"address\" (with undefined behaviour) or \"thread\"")
if(TVL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TVL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TVL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TVL_SANITIZE must be empty, \"address\" or \"thread\"")
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# tvl_add_packages(<root>...): add_subdirectory for every folder under the roots
# that holds a CMakeLists.txt, in sorted order.
function(tvl_add_packages)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt
         ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(d ${l} DIRECTORY)
      add_subdirectory(${d})
    endforeach()
  endforeach()
endfunction()

# tvl_library(<name> SOURCES <src>... [DEPS <target>...] [PUBLIC_INCLUDE <dir>])
# A static library for one package. Its folder's parent chain up to the repository
# root is on the include path, so headers are included as "common/ufi/ufi.h".
function(tvl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tvl_grpc_proto(<name> PROTO <file.proto> [COMMENT <text>]): a library of the messages
# and gRPC stubs of one schema file (its path from the repository root), generated with
# Debian's protoc and gRPC plugin into build/gen, so that "<dir>/<stem>.pb.h" and
# "<dir>/<stem>.grpc.pb.h" include as the schema's own path says.
function(tvl_grpc_proto name)
  cmake_parse_arguments(A "" "PROTO;COMMENT" "" ${ARGN})
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
  get_filename_component(dir ${A_PROTO} DIRECTORY)
  get_filename_component(stem ${A_PROTO} NAME_WE)
  set(gen ${CMAKE_BINARY_DIR}/gen/${dir})
  set(srcs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h ${gen}/${stem}.grpc.pb.cc ${gen}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc
            --cpp_out=${CMAKE_BINARY_DIR}/gen
            --grpc_out=${CMAKE_BINARY_DIR}/gen
            --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
            -I ${CMAKE_SOURCE_DIR}
            ${CMAKE_SOURCE_DIR}/${A_PROTO}
    DEPENDS ${CMAKE_SOURCE_DIR}/${A_PROTO}
    COMMENT "${A_COMMENT}"
    VERBATIM)
  tvl_library(${name} SOURCES ${srcs} DEPS gRPC::grpc++ protobuf::libprotobuf)
  target_compile_options(${name} PRIVATE -Wno-unused-parameter)
endfunction()

# tvl_program(<name> SOURCES <src>... [DEPS <target>...]): an executable in build/bin.
function(tvl_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # As the test programs below: each program carries the debug information of every
  # library it links (several hundred megabytes apiece); symbols stay.
  if(NOT TVL_TEST_DEBUG_INFO)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# tvl_test(<name> SOURCES <src>... [DEPS <target>...] [LABELS unit|integration]
#          [TIMEOUT <seconds>] [RUN_SERIAL])
# A GoogleTest binary registered with ctest, one ctest entry per test case.
# Every test gets TARVELLE_SOURCE_DIR and TARVELLE_BUILD_DIR in its environment and
# platform/sim first on PATH (set by the shared test main, cmake/test_main.cc).
function(tvl_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} tvl_test_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Several hundred test programs each carry the debug information of every library
  # they link: tens of gigabytes. They keep their symbols (crash traces still name
  # functions); TVL_TEST_DEBUG_INFO=ON keeps the rest for a debugger.
  if(NOT TVL_TEST_DEBUG_INFO)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  # Integration cases start real daemons (PostgreSQL clusters, NATS, the OS service):
  # each counts as two of ctest's job slots, so a full -j run does not start a cluster
  # on every core at once and push their start-ups past the tests' deadlines.
  if("integration" IN_LIST A_LABELS)
    list(APPEND props PROCESSORS 2)
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Cases that drive one machine-wide daemon of the same kind never run at once.
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

include(GoogleTest)
add_library(tvl_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)
target_compile_definitions(tvl_test_main PRIVATE
  TVL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TVL_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_include_directories(tvl_test_main PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tvl_test_main PUBLIC GTest::gtest GTest::gmock)

# tvl_embed_catalogues(<out-var> NAME <gen-name> HEADER <include> FUNCTION <qualified-fn>
#                      TREE <tree-type>)
# Builds the message catalogues under the calling folder's locales/ into a generated
# source defining `const <tree-type>& <qualified-fn>()`, which returns each file's
# path and text, so a program needs no catalogue files at run time. The generated
# source's path is stored in <out-var>.
function(tvl_embed_catalogues out)
  cmake_parse_arguments(A "" "NAME;HEADER;FUNCTION;TREE" "" ${ARGN})
  file(GLOB_RECURSE cats CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/locales/*.yaml)
  list(SORT cats)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_BINARY_DIR}/gen/${rel}/${A_NAME}.cc)
  set(body "")
  foreach(c IN LISTS cats)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${c} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${c})
    string(APPEND body "      {\"${c}\", R\"tvlcat(${text})tvlcat\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${gen} CONTENT "// Generated from ${rel}/locales: do not edit.
#include \"${A_HEADER}\"

const ${A_TREE}& ${A_FUNCTION}() {
  static const ${A_TREE} tree = {
${body}  };
  return tree;
}
" @ONLY)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()
