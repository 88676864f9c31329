# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation: the library with its SONAME links and header (installed by
# src/), the platform stand-ins (platform/), the CLI (tools/), the control
# script with its units and hooks, the default service catalogue, a
# pkg-config file and a CMake package. DESTDIR is honoured throughout.
#
# The library runs its control script as /usr/qova/bin/qovatc_common and the
# platform reads its catalogue from /etc/qova/services.conf (both under
# $QOVATC_ROOT when set), so these two go to absolute places by default,
# whatever the prefix. `DESTDIR=/srv/sys cmake --install build --prefix /usr`
# therefore lays out a complete system for QOVATC_ROOT=/srv/sys.
include(CMakePackageConfigHelpers)

set(QOVATC_CONTROL_DIR "/usr/qova/bin" CACHE PATH
	"Where the control script qovatc_common is installed (relative: under the prefix)")
set(QOVATC_CATALOGUE_DIR "/etc/qova" CACHE PATH
	"Where the default service catalogue services.conf is installed (relative: under the prefix)")

# The platform libraries sit beside the library, the library beside the CLI's
# lib directory: found from any prefix without the loader's cache.
file(RELATIVE_PATH qovatc_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
foreach(lib qovatc qovacore qovanetsdk qovaserviceconf)
	set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
if(TARGET qovatc_cli)
	set_target_properties(qovatc_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${qovatc_bin_to_lib}")
endif()

install(EXPORT qovatcTargets NAMESPACE qovatc::
	DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qovatc)
# qovatc::qovatc brings qovacore along, for the error-state calls: the
# stand-in's target, or the installed platform's, found with pkg-config.
if(QOVATC_PLATFORM STREQUAL "standin")
	target_link_libraries(qovatc INTERFACE qovacore)
	set(QOVATC_CONFIG_PLATFORM "")
else()
	set(QOVATC_CONFIG_PLATFORM "include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
pkg_check_modules(qovatc_qovacore REQUIRED IMPORTED_TARGET qovacore)
set_property(TARGET qovatc::qovatc APPEND PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::qovatc_qovacore)")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qovatcConfig.cmake.in
	${PROJECT_BINARY_DIR}/qovatcConfig.cmake
	INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qovatc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qovatcConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qovatcConfig.cmake
	${PROJECT_BINARY_DIR}/qovatcConfigVersion.cmake
	DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qovatc)

# The pkg-config files name the prefix given at install time, their other
# paths relative to it (a staged tree is read with PKG_CONFIG_SYSROOT_DIR).
# What the error-state calls of qovatc.h need comes along: qovacore.
function(qovatc_install_pc name template)
	foreach(kind LIBDIR INCLUDEDIR)
		set(dir "${CMAKE_INSTALL_${kind}}")
		if(NOT IS_ABSOLUTE "${dir}")
			set(dir "\\\${prefix}/${dir}")
		endif()
		set(pc_${kind} "${dir}")
	endforeach()
	set(dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
	if(NOT IS_ABSOLUTE "${dest}")
		set(dest "\${CMAKE_INSTALL_PREFIX}/${dest}")
	endif()
	install(CODE "
		set(QOVATC_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
		set(QOVATC_PC_LIBDIR \"${pc_LIBDIR}\")
		set(QOVATC_PC_INCLUDEDIR \"${pc_INCLUDEDIR}\")
		set(PROJECT_VERSION \"${PROJECT_VERSION}\")
		set(QOVATC_LICENSE \"${QOVATC_LICENSE}\")
		set(QOVA_PC_NAME \"${name}\")
		set(QOVA_PC_DESCRIPTION \"${QOVA_PC_DESCRIPTION}\")
		set(QOVA_PC_REQUIRES \"${QOVA_PC_REQUIRES}\")
		# a stage of its own: two installs of one build may run at once
		string(RANDOM LENGTH 12 tag)
		set(stage \"${PROJECT_BINARY_DIR}/pc-install.\${tag}\")
		configure_file(\"${template}\" \"\${stage}/${name}.pc\" @ONLY)
		file(INSTALL DESTINATION \"${dest}\"
			TYPE FILE FILES \"\${stage}/${name}.pc\")
		file(REMOVE_RECURSE \"\${stage}\")
	")
endfunction()
qovatc_install_pc(qovatc ${PROJECT_SOURCE_DIR}/cmake/qovatc.pc.in)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/qovatc_common DESTINATION ${QOVATC_CONTROL_DIR})

# Applying at boot and when a device appears: a systemd unit for /etc/tc, one
# per device, a udev rule that starts the latter, and hooks for Debian's ppp
# (ip-up.d, and ip-down.d to record a link that dropped) and ifupdown (if-up.d). They name the control script and the
# tool where these are installed.
option(QOVATC_INSTALL_HOOKS "Install the systemd units, the udev rule and the ppp and ifupdown hooks" ON)
set(QOVATC_SYSTEMD_DIR "lib/systemd/system" CACHE PATH
	"Where the systemd units go (relative: under the prefix)")
set(QOVATC_UDEV_DIR "lib/udev/rules.d" CACHE PATH
	"Where the udev rule goes (relative: under the prefix)")
set(QOVATC_TMPFILES_DIR "lib/tmpfiles.d" CACHE PATH
	"Where the tmpfiles.d rule (state directories; outputs removed at boot) goes (relative: under the prefix)")
set(QOVATC_PPP_DIR "/etc/ppp" CACHE PATH
	"ppp's configuration directory; the hook goes to its ip-up.d (relative: under the prefix)")
set(QOVATC_IFUPDOWN_DIR "/etc/network" CACHE PATH
	"ifupdown's configuration directory; the hook goes to its if-up.d (relative: under the prefix)")
# The build tree's copies (for the tests) name the configured prefix; the
# installed ones are made again at install time, for the prefix given then.
function(qovatc_hook_paths prefix)
	if(IS_ABSOLUTE "${QOVATC_CONTROL_DIR}")
		set(QOVATC_SCRIPT_PATH "${QOVATC_CONTROL_DIR}/qovatc_common" PARENT_SCOPE)
	else()
		set(QOVATC_SCRIPT_PATH "${prefix}/${QOVATC_CONTROL_DIR}/qovatc_common" PARENT_SCOPE)
	endif()
	set(QOVATC_TOOL_PATH "${prefix}/${CMAKE_INSTALL_BINDIR}/qovatc" PARENT_SCOPE)
endfunction()
qovatc_hook_paths("${CMAKE_INSTALL_PREFIX}")
set(qovatc_hook_srcs systemd/qovatc.service systemd/qovatc-apply@.service hooks/80-qovatc.rules
	hooks/ppp-ip-up hooks/ppp-ip-down hooks/ifupdown-if-up)
foreach(f ${qovatc_hook_srcs})
	configure_file(${PROJECT_SOURCE_DIR}/data/${f}.in ${PROJECT_BINARY_DIR}/${f} @ONLY)
endforeach()
if(QOVATC_INSTALL_HOOKS)
	install(CODE "
		set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
		if(IS_ABSOLUTE \"${QOVATC_CONTROL_DIR}\")
			set(QOVATC_SCRIPT_PATH \"${QOVATC_CONTROL_DIR}/qovatc_common\")
		else()
			set(QOVATC_SCRIPT_PATH \"\${prefix}/${QOVATC_CONTROL_DIR}/qovatc_common\")
		endif()
		set(QOVATC_TOOL_PATH \"\${prefix}/${CMAKE_INSTALL_BINDIR}/qovatc\")
		# a stage of its own: two installs of one build may run at once
		string(RANDOM LENGTH 12 tag)
		set(stage \"${PROJECT_BINARY_DIR}/hooks-install.\${tag}\")
		foreach(row \"systemd/qovatc.service|${QOVATC_SYSTEMD_DIR}|qovatc.service|FILES\"
			\"systemd/qovatc-apply@.service|${QOVATC_SYSTEMD_DIR}|qovatc-apply@.service|FILES\"
			\"hooks/80-qovatc.rules|${QOVATC_UDEV_DIR}|80-qovatc.rules|FILES\"
			\"hooks/ppp-ip-up|${QOVATC_PPP_DIR}/ip-up.d|qovatc|PROGRAMS\"
			\"hooks/ppp-ip-down|${QOVATC_PPP_DIR}/ip-down.d|qovatc|PROGRAMS\"
			\"hooks/ifupdown-if-up|${QOVATC_IFUPDOWN_DIR}/if-up.d|qovatc|PROGRAMS\")
			string(REPLACE \"|\" \";\" row \"\${row}\")
			list(GET row 0 src)
			list(GET row 1 dir)
			list(GET row 2 name)
			list(GET row 3 kind)
			if(NOT IS_ABSOLUTE \"\${dir}\")
				set(dir \"\${prefix}/\${dir}\")
			endif()
			configure_file(\"${PROJECT_SOURCE_DIR}/data/\${src}.in\" \"\${stage}/\${src}/\${name}\" @ONLY)
			if(kind STREQUAL PROGRAMS)
				set(perm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
					WORLD_READ WORLD_EXECUTE)
			else()
				set(perm PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
			endif()
			file(INSTALL DESTINATION \"\${dir}\" TYPE FILE \${perm} FILES \"\${stage}/\${src}/\${name}\")
		endforeach()
		file(REMOVE_RECURSE \"\${stage}\")
	")
	install(FILES ${PROJECT_SOURCE_DIR}/data/tmpfiles/qovatc.conf DESTINATION ${QOVATC_TMPFILES_DIR})
	# the boot unit's rule directory, empty until rules are added
	install(DIRECTORY DESTINATION /etc/tc)
endif()

# The catalogue is configuration: an existing one is kept (a local edit must
# survive a reinstall); the pristine default always goes to the data dir.
install(FILES ${PROJECT_SOURCE_DIR}/data/services.conf
	DESTINATION ${CMAKE_INSTALL_DATADIR}/qovatc)
install(CODE "
	set(dir \"${QOVATC_CATALOGUE_DIR}\")
	if(NOT IS_ABSOLUTE \"\${dir}\")
		set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
	endif()
	if(EXISTS \"\$ENV{DESTDIR}\${dir}/services.conf\")
		message(STATUS \"Keeping: \$ENV{DESTDIR}\${dir}/services.conf\")
	else()
		file(INSTALL DESTINATION \"\${dir}\" TYPE FILE
			FILES \"${PROJECT_SOURCE_DIR}/data/services.conf\")
	endif()
")
