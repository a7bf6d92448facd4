# Installs the build into a temporary DESTDIR and checks the tree: exactly the agent, its system
# bus policy, its systemd unit and the default command file, and the unit's stop, restart and
# journal settings.
#   cmake -DBUILD_DIR=... -DBINDIR=... -DDATADIR=... -DUNITDIR=... -DSYSCONFDIR=... -P checkinstall.cmake
string(RANDOM LENGTH 8 suffix)
set(dest "$ENV{TMPDIR}")
if(NOT dest)
    set(dest /tmp)
endif()
set(dest "${dest}/orv-install-${suffix}")
set(ENV{DESTDIR} "${dest}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} RESULT_VARIABLE result
    OUTPUT_QUIET)
if(NOT result EQUAL 0)
    file(REMOVE_RECURSE "${dest}")
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${dest}" "${dest}/*")
list(SORT installed)
set(expected
    "${BINDIR}/ExternalProxy"
    "${DATADIR}/dbus-1/system.d/com.vantaro.Orvane.ExternalProxy.conf"
    "${UNITDIR}/externalproxy.service"
    "${SYSCONFDIR}/OrvApplication/module/ExternalProxy/system_command.json")
list(TRANSFORM expected REPLACE "^/" "")
list(SORT expected)
set(failures "")
if(NOT installed STREQUAL expected)
    string(APPEND failures "installed:\n  ${installed}\nexpected:\n  ${expected}\n")
endif()
set(unit "")
if(EXISTS "${dest}/${UNITDIR}/externalproxy.service")
    file(READ "${dest}/${UNITDIR}/externalproxy.service" unit)
endif()
foreach(line "ExecStart=${BINDIR}/ExternalProxy" "Restart=on-failure" "KillSignal=SIGTERM"
        "TimeoutStopSec=" "SyslogLevelPrefix=yes" "BusName=com.vantaro.Orvane.ExternalProxy"
        "Environment=ORV_DBUS_BUS=system")
    string(FIND "${unit}" "\n${line}" at)
    if(at EQUAL -1)
        string(APPEND failures "the unit lacks ${line}\n")
    endif()
endforeach()
# Tmp is shared with the upload module; the agent's children need their privileges.
foreach(line "PrivateTmp=yes" "ProtectSystem=" "CapabilityBoundingSet=" "User=")
    string(FIND "${unit}" "\n${line}" at)
    if(NOT at EQUAL -1)
        string(APPEND failures "the unit must not have ${line}\n")
    endif()
endforeach()
file(REMOVE_RECURSE "${dest}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
