# SPDX-License-Identifier: LGPL-2.1-or-later
# The three platform libraries the library links against: the stand-ins
# built from platform/ (QOVATC_PLATFORM=standin, the default), or libraries
# already installed on the system and found with pkg-config
# (QOVATC_PLATFORM=external: qovacore.pc, qovanetsdk.pc, qovaserviceconf.pc).
# Either way the targets are called qovacore, qovanetsdk and qovaserviceconf.
# The library keeps compiling against its own declarations in src/platform/.
set(QOVATC_PLATFORM "standin" CACHE STRING
	"Platform libraries: standin (built from platform/) or external (installed, found with pkg-config)")
set_property(CACHE QOVATC_PLATFORM PROPERTY STRINGS standin external)

set(qova_platform_libs qovacore qovanetsdk qovaserviceconf)

if(QOVATC_PLATFORM STREQUAL "standin")
	add_subdirectory(platform)
elseif(QOVATC_PLATFORM STREQUAL "external")
	find_package(PkgConfig REQUIRED)
	foreach(lib ${qova_platform_libs})
		pkg_check_modules(qova_pc_${lib} REQUIRED IMPORTED_TARGET GLOBAL ${lib})
		add_library(${lib} INTERFACE IMPORTED GLOBAL)
		target_link_libraries(${lib} INTERFACE PkgConfig::qova_pc_${lib})
		message(STATUS "Platform library ${lib}: ${qova_pc_${lib}_LINK_LIBRARIES}")
	endforeach()
else()
	message(FATAL_ERROR "QOVATC_PLATFORM is '${QOVATC_PLATFORM}': standin or external")
endif()

# What an integrator needs to build against the stand-ins as if they were an
# installed platform, and what a caller needs to read the error state: their
# headers and pkg-config files.
function(qova_platform_install)
	if(NOT QOVATC_PLATFORM STREQUAL "standin")
		return()
	endif()
	install(FILES
		${PROJECT_SOURCE_DIR}/src/platform/qovacore.h
		${PROJECT_SOURCE_DIR}/src/platform/qovanetsdk.h
		${PROJECT_SOURCE_DIR}/src/platform/qovaserviceconf.h
		DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
	set(desc_qovacore "Platform core library (stand-in): error state, files, string lists, programs")
	set(desc_qovanetsdk "Platform network library (stand-in): interfaces, bridges, PPPoE")
	set(desc_qovaserviceconf "Platform service library (stand-in): the firewall service catalogue")
	foreach(lib ${qova_platform_libs})
		set(QOVA_PC_NAME ${lib})
		set(QOVA_PC_DESCRIPTION "${desc_${lib}}")
		if(lib STREQUAL "qovacore")
			set(QOVA_PC_REQUIRES "")
		else()
			set(QOVA_PC_REQUIRES "qovacore")
		endif()
		qovatc_install_pc(${lib} ${PROJECT_SOURCE_DIR}/cmake/qovaplatform.pc.in)
	endforeach()
endfunction()
