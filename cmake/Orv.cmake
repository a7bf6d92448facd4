# Project-wide helpers for our own targets.

# Warnings for code we write; generated code and third-party headers are left alone.
function(orv_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ORV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# One static library per source folder. Every consumer links it whole (see orv_link), because
# several folders register tables, keys and proxies from static objects that nothing refers to
# by name; a plain static link would drop those objects and their registrations with them.
#
# Headers are included by their path from the repository root ("platform/core/orvlogger.h"), so
# an include names the layer it reaches into; every library offers the root to its users.
function(orv_library name)
    add_library(${name} STATIC ${ARGN})
    orv_warnings(${name})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    orv_header_check(${name} ${ARGN})
endfunction()

# Every header of a library compiled on its own, twice in one unit, with only what the library
# offers its users: a header that leans on an include its users happen to make first, or that
# cannot be included twice, fails here. Not part of the default build: the target
# orv_header_check builds them all (scripts/check-headers).
function(orv_header_check library)
    set(units)
    foreach(file IN LISTS ARGN)
        if(NOT file MATCHES "\\.h$" OR IS_ABSOLUTE ${file})
            continue()
        endif()
        file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        string(MAKE_C_IDENTIFIER ${header} unit)
        set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${unit}.cpp)
        file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
        list(APPEND units ${unit})
    endforeach()
    if(NOT units)
        return()
    endif()
    add_library(${library}_headers OBJECT EXCLUDE_FROM_ALL ${units})
    orv_warnings(${library}_headers)
    target_link_libraries(${library}_headers PRIVATE ${library})
    if(NOT TARGET orv_header_check)
        add_custom_target(orv_header_check)
    endif()
    add_dependencies(orv_header_check ${library}_headers)
endfunction()

# Our libraries from the top down. A link line names each of them once, before the ones it uses:
# CMake repeats a library that it finds before one of its users, and a library linked whole twice
# defines every symbol twice. So orv_link lists the whole closure of what a target uses, top down.
set(ORV_LINK_ORDER
    orv_app orv_connection orv_routing orv_actions orv_proto
    orv_platform_registry orv_platform_process orv_platform_messaging orv_platform_config
    orv_platform_bus orv_platform_core)

# Links our own libraries whole-archive; use it for every link to an orv_* library, in any order.
# Besides the libraries given, the target links everything they use, and everything that the
# libraries it already links (plain ones like edmserver_core included) use.
function(orv_link target scope)
    set(closure ${ARGN})
    get_target_property(linked ${target} LINK_LIBRARIES)
    foreach(lib IN LISTS ARGN linked)
        if(TARGET ${lib})
            get_target_property(below ${lib} ORV_LINKED)
            if(below)
                list(APPEND closure ${below})
            endif()
        endif()
    endforeach()
    set(ordered)
    foreach(lib IN LISTS closure)
        if(NOT lib IN_LIST ORV_LINK_ORDER)
            list(APPEND ordered ${lib})
        endif()
    endforeach()
    foreach(lib IN LISTS ORV_LINK_ORDER)
        if(lib IN_LIST closure)
            list(APPEND ordered ${lib})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES ordered)
    get_target_property(already ${target} ORV_LINKED)
    foreach(lib IN LISTS ordered)
        if(NOT already OR NOT lib IN_LIST already)
            target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
        endif()
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY ORV_LINKED ${ordered})
endfunction()
