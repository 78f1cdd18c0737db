# Installs the public libraries (common, dat, http, content, and the C
# interface c) with a CMake package config (find_package(marrowvale)) and
# relocatable pkg-config files, and the programs mva and marrowvale-selfcheck
# with their man pages. The forge and the harness serve the programs and the
# tests only: they are linked in statically and not installed.

include(CMakePackageConfigHelpers)

set(marrowvale_libraries marrowvale_common marrowvale_dat marrowvale_http marrowvale_content
  marrowvale_c)
# Shared libraries are named for the minor version, as find_package accepts only
# the same minor version (SameMinorVersion below).
set_target_properties(${marrowvale_libraries} PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
install(TARGETS ${marrowvale_libraries} EXPORT marrowvale-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir libs/marrowvale-common libs/marrowvale-dat/store libs/marrowvale-dat/records libs/marrowvale-http
    libs/marrowvale-content libs/marrowvale-c)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/include/marrowvale/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/marrowvale)

if(BUILD_SHARED_LIBS)
  # The programs find the libraries from their own place, wherever the prefix is moved.
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(mva marrowvale-selfcheck PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  # A library's own dependencies (content needs dat and common) are found
  # beside it; a run path is not inherited.
  set_target_properties(${marrowvale_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(TARGETS mva marrowvale-selfcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(marrowvale_man_pages)
  install(FILES ${marrowvale_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The pkg-config file finds the prefix from its own place, so the installed tree
# can be moved (unless the directories are given as absolute paths). Static
# libraries pass zstd and libcrypto on to the program; shared ones keep it inside.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix ${pc_to_prefix})
  set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
  set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# marrowvale.pc mounts paths; marrowvale-http.pc adds the HTTP layer, the only
# part that needs libcurl.
if(BUILD_SHARED_LIBS)
  set(marrowvale_shared ON)
  set(pc_requires "fmt spdlog\nRequires.private: libzstd libcrypto")
  set(pc_http_requires "marrowvale = ${PROJECT_VERSION}\nRequires.private: libcurl")
else()
  set(marrowvale_shared OFF)
  set(pc_requires "fmt spdlog libzstd libcrypto")
  set(pc_http_requires "marrowvale = ${PROJECT_VERSION}, libcurl")
endif()
# marrowvale-c.pc: the C library holds the C++ ones; what it links beyond
# them matters only to static linking.
set(pc_c_requires "Requires.private: libzstd libcrypto")
if(MARROWVALE_C_HTTP)
  string(APPEND pc_c_requires ", libcurl")
endif()
foreach(pc marrowvale marrowvale-http marrowvale-c)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/marrowvale)
install(EXPORT marrowvale-targets NAMESPACE marrowvale:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/marrowvale-config.cmake.in
  ${PROJECT_BINARY_DIR}/marrowvale-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/marrowvale-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/marrowvale-config.cmake ${PROJECT_BINARY_DIR}/marrowvale-config-version.cmake
  DESTINATION ${config_dir})
