# SPDX-License-Identifier: MIT
# Where the unit, the init script and the logrotate file of an install go,
# written once for the package's configuration (install.cmake) and for each
# install as it runs (install-service-files.cmake).
#
#   remotefs_service_file_dirs(PREFIX SYSTEM_CONFIG UNIT_VAR INIT_VAR LOGROTATE_VAR)
#
# The system's prefix (/usr, or an empty one) puts them where systemd, init
# and logrotate read them. Any other prefix keeps everything under itself
# (PREFIX/lib/systemd/system, PREFIX/etc/init.d, PREFIX/etc/logrotate.d): an
# install into /opt or /usr/local must not replace a package's conffile in
# /etc or override its unit. SYSTEM_CONFIG (REMOTEFS_INSTALL_SYSTEM_CONFIG)
# asks for the system's places under such a prefix too: /etc/init.d,
# /etc/logrotate.d, and the unit in /usr/local/lib/systemd/system for
# /usr/local, else /etc/systemd/system (systemd reads no unit from under
# another prefix).
function(remotefs_service_file_dirs prefix system_config unit_var init_var logrotate_var)
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    if(prefix STREQUAL "/usr" OR prefix STREQUAL "")
        set(unit "${prefix}/lib/systemd/system")
        set(etc /etc)
    elseif(system_config)
        if(prefix STREQUAL "/usr/local")
            set(unit /usr/local/lib/systemd/system)
        else()
            set(unit /etc/systemd/system)
        endif()
        set(etc /etc)
    else()
        set(unit "${prefix}/lib/systemd/system")
        set(etc "${prefix}/etc")
    endif()
    set(${unit_var} "${unit}" PARENT_SCOPE)
    set(${init_var} "${etc}/init.d" PARENT_SCOPE)
    set(${logrotate_var} "${etc}/logrotate.d" PARENT_SCOPE)
endfunction()
