# SPDX-License-Identifier: MIT
# Runs when the install runs (cmake --install, make install, cpack), after
# the remotefs_* settings that install.cmake writes in front of it. Here
# CMAKE_INSTALL_PREFIX is the prefix of this install: the one given to
# cmake --install --prefix, else the configured one. DESTDIR is applied by
# file(INSTALL) itself.
#
# Writes the unit, the init script, the logrotate file and the drop-in
# examples so that they name the daemon and the docs where this install puts
# them, and installs them where systemd, init and logrotate look.

string(REGEX REPLACE "/+$" "" remotefs_prefix "${CMAKE_INSTALL_PREFIX}")

# A directory as this install places it: relative ones go under the prefix.
function(remotefs_full_dir out dir)
    if(IS_ABSOLUTE "${dir}")
        set(full "${dir}")
    else()
        set(full "${remotefs_prefix}/${dir}")
    endif()
    string(REGEX REPLACE "/+" "/" full "${full}")
    string(REGEX REPLACE "(.)/$" "\\1" full "${full}")
    set(${out} "${full}" PARENT_SCOPE)
endfunction()

remotefs_full_dir(remotefs_daemon_dir "${remotefs_sbindir}")
remotefs_full_dir(remotefs_doc_dir "${remotefs_docdir}")

# The places by the rule of service-file-dirs.cmake; a directory given
# (REMOTEFS_*_DIR) wins.
remotefs_service_file_dirs("${remotefs_prefix}" "${remotefs_system_config}" rule_unit_dir
                           rule_init_dir rule_logrotate_dir)
foreach(kind unit init logrotate)
    if(remotefs_${kind}_dir STREQUAL "")
        set(remotefs_${kind}_dir "${rule_${kind}_dir}")
    else()
        remotefs_full_dir(remotefs_${kind}_dir "${remotefs_${kind}_dir}")
    endif()
endforeach()

# Writes packaging/<source> with this install's paths as <name> and installs
# it into <directory>.
function(remotefs_install_text source directory name type)
    file(READ "${remotefs_packaging}/${source}" text)
    string(REPLACE "/usr/sbin/morvash-remotefs" "${remotefs_daemon_dir}/morvash-remotefs"
                   text "${text}")
    if(NOT remotefs_docs_compressed)
        string(REPLACE ".md.gz" ".md" text "${text}")
    endif()
    string(REPLACE "/usr/share/doc/morvash-remotefs" "${remotefs_doc_dir}" text "${text}")
    string(REPLACE "/etc/init.d/morvash-remotefs" "${remotefs_init_dir}/${remotefs_init_name}"
                   text "${text}")
    string(REPLACE "/etc/logrotate.d/morvash-remotefs" "${remotefs_logrotate_dir}/morvash-remotefs"
                   text "${text}")
    string(MD5 key "${directory}/${name}")
    set(staged "${remotefs_work_dir}/${key}/${name}")
    file(WRITE "${staged}" "${text}")
    file(INSTALL DESTINATION "${directory}" TYPE ${type} FILES "${staged}")
endfunction()

if(remotefs_install_unit)
    remotefs_install_text(morvash-remotefs.service "${remotefs_unit_dir}"
                          morvash-remotefs.service FILE)
endif()
if(remotefs_install_init)
    remotefs_install_text(morvash-remotefs.init "${remotefs_init_dir}" "${remotefs_init_name}"
                          PROGRAM)
endif()
if(remotefs_install_logrotate)
    remotefs_install_text(morvash-remotefs.logrotate "${remotefs_logrotate_dir}" morvash-remotefs
                          FILE)
endif()
foreach(example journal-no-rate-limit.conf log-to-file.conf)
    remotefs_install_text(drop-ins/${example} "${remotefs_doc_dir}/examples" ${example} FILE)
endforeach()
