# Installation: the library with its SONAME links and header (installed by
# src/), the platform stand-ins (platform/), the CLI (tools/), the control
# script, the default service catalogue, a pkg-config file and a CMake
# package. DESTDIR is honoured throughout.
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
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qovatcConfig.cmake.in
	${PROJECT_BINARY_DIR}/qovatcConfig.cmake
	INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qovatc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qovatcConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qovatcConfig.cmake
	${PROJECT_BINARY_DIR}/qovatcConfigVersion.cmake
	DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qovatc)

file(RELATIVE_PATH QOVATC_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
	"${CMAKE_INSTALL_PREFIX}")
file(RELATIVE_PATH QOVATC_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH QOVATC_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}"
	"${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qovatc.pc.in ${PROJECT_BINARY_DIR}/qovatc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qovatc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/qovatc_common DESTINATION ${QOVATC_CONTROL_DIR})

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
