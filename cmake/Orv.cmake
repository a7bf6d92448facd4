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
function(orv_library name)
    add_library(${name} STATIC ${ARGN})
    orv_warnings(${name})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# Links our own libraries whole-archive; use it for every link to an orv_* library.
function(orv_link target scope)
    foreach(lib IN LISTS ARGN)
        target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endforeach()
endfunction()
