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
endfunction()

# Links our own libraries whole-archive; use it for every link to an orv_* library.
function(orv_link target scope)
    foreach(lib IN LISTS ARGN)
        target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endforeach()
endfunction()
