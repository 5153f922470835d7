# SPDX-License-Identifier: MIT
# The project's version has one source, project(VERSION) in CMakeLists.txt.
# It reaches the code through a generated header (build dir, generated/):
#   - the daemon carries "morvash-remotefs version X.Y.Z", which `strings`
#     shows (it takes no arguments, so it cannot print it);
#   - remotefs-peer --version prints "remotefs-peer X.Y.Z";
#   - the Debian package's version is CPACK_PACKAGE_VERSION (install.cmake).
# The C client carries the version in client/rfs_version.h, for firmware
# builds without CMake: it must be this one.
file(STRINGS ${PROJECT_SOURCE_DIR}/client/rfs_version.h rfs_version_lines
     REGEX "^#define RFS_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
string(REGEX REPLACE "[^;]*_(MAJOR|MINOR|PATCH) ([0-9]+)" "\\2" rfs_version_numbers
       "${rfs_version_lines}")
string(REPLACE ";" "." rfs_version "${rfs_version_numbers}")
if(NOT rfs_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "client/rfs_version.h says ${rfs_version}, the project is ${PROJECT_VERSION}")
endif()

set(remotefs_generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/remotefs_version.h.in
               ${remotefs_generated_dir}/remotefs_version.h @ONLY)
add_library(remotefs_version INTERFACE)
target_include_directories(remotefs_version INTERFACE ${remotefs_generated_dir})

target_sources(morvash-remotefs PRIVATE ${PROJECT_SOURCE_DIR}/service/version_tag.cpp)
target_link_libraries(morvash-remotefs PRIVATE remotefs_version)
if(TARGET remotefs-peer)
    target_link_libraries(remotefs-peer PRIVATE remotefs_version)
endif()

# Both binaries name the version of this tree.
if(REMOTEFS_TESTS AND TARGET remotefs-peer)
    add_test(NAME build.version-identity
             COMMAND ${CMAKE_COMMAND} -DDAEMON=$<TARGET_FILE:morvash-remotefs>
                     -DPEER_TOOL=$<TARGET_FILE:remotefs-peer> -DVERSION=${PROJECT_VERSION}
                     -P ${CMAKE_CURRENT_LIST_DIR}/check-version.cmake)
    set_tests_properties(build.version-identity PROPERTIES LABELS unit)
endif()
