# SPDX-License-Identifier: MIT
# Every header of the project compiles on its own: one translation unit per
# header that includes it first and alone, built with every warning as part
# of the normal build (so scripts/test and CI fail on a header that compiles
# only through another's includes). The client's and protocol's headers are
# also compiled as C11, as the firmware includes them. firmware/ is a project
# of its own for the board and is checked by its own build.
set(HEADER_CHECK_ROOTS protocol channel service handles paths client)
if(REMOTEFS_HOST_TOOLS)
    list(APPEND HEADER_CHECK_ROOTS sandbox peer bench tests)
    if(REMOTEFS_FUZZ)
        list(APPEND HEADER_CHECK_ROOTS fuzz)
    endif()
endif()
set(HEADER_CHECK_SOURCES "")
foreach(root IN LISTS HEADER_CHECK_ROOTS)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/${root}/*.h)
    foreach(header IN LISTS headers)
        set(languages cpp)
        if(header MATCHES "^(client|protocol)/")
            list(APPEND languages c)
        endif()
        foreach(language IN LISTS languages)
            set(source ${CMAKE_BINARY_DIR}/header_check/${header}.${language})
            # The typedef keeps a header of macros alone from leaving C an empty unit.
            set(text "/* SPDX-License-Identifier: MIT */\n#include \"${header}\"\ntypedef int header_check_unit;\n")
            if(EXISTS ${source})
                file(READ ${source} old_text)
            else()
                set(old_text "")
            endif()
            if(NOT old_text STREQUAL text)
                file(WRITE ${source} "${text}")
            endif()
            list(APPEND HEADER_CHECK_SOURCES ${source})
        endforeach()
    endforeach()
endforeach()
add_library(header_check OBJECT ${HEADER_CHECK_SOURCES})
target_include_directories(header_check PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(header_check PRIVATE remotefs_warnings)
foreach(library GTest::gtest CLI11::CLI11 remotefs::readline)
    if(TARGET ${library})
        target_include_directories(header_check PRIVATE
            $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
endforeach()
# What the test targets define on their command lines.
target_compile_definitions(header_check PRIVATE
    REMOTEFS_DAEMON_PATH="" REMOTEFS_PEER_TOOL="" REMOTEFS_SOURCE_DIR="")
