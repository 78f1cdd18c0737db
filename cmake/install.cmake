# Installs the libraries with a CMake package config (find_package(marrowvale))
# and a pkg-config file.

include(CMakePackageConfigHelpers)

set(marrowvale_libraries marrowvale_common marrowvale_dat marrowvale_http marrowvale_content marrowvale_forge marrowvale_harness)
install(TARGETS ${marrowvale_libraries} EXPORT marrowvale-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir libs/marrowvale-common libs/marrowvale-dat/store libs/marrowvale-dat/records libs/marrowvale-http libs/marrowvale-content libs/marrowvale-forge libs/harness)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(TARGETS mva marrowvale-selfcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/marrowvale)
install(EXPORT marrowvale-targets NAMESPACE marrowvale:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/marrowvale-config.cmake.in
  ${CMAKE_BINARY_DIR}/marrowvale-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/marrowvale-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/marrowvale-config.cmake ${CMAKE_BINARY_DIR}/marrowvale-config-version.cmake
  DESTINATION ${config_dir})

configure_file(${CMAKE_SOURCE_DIR}/cmake/marrowvale.pc.in ${CMAKE_BINARY_DIR}/marrowvale.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/marrowvale.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
