# The dependencies of the Windows cross-build. fmt, spdlog, CLI11 and nlohmann-json are
# Debian's headers used header-only: their folders (and no other part of the host's
# /usr/include, whose C headers would shadow MinGW's) are linked into one include folder.
# googletest is built from Debian's sources; zstd comes from build/windows-deps (scripts/install-deps).
set(marrowvale_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir fmt spdlog CLI nlohmann)
  if(NOT EXISTS ${marrowvale_host_headers}/${dir})
    file(MAKE_DIRECTORY ${marrowvale_host_headers})
    file(CREATE_LINK /usr/include/${dir} ${marrowvale_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${marrowvale_host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${marrowvale_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${marrowvale_host_headers})

# find_package() of each finds an empty package config: the targets are those above.
set(marrowvale_stub_configs ${CMAKE_BINARY_DIR}/host-configs)
foreach(pkg fmt spdlog CLI11 nlohmann_json GTest)
  file(WRITE ${marrowvale_stub_configs}/${pkg}Config.cmake "# Defined by cmake/windows-deps.cmake.\n")
  set(${pkg}_DIR ${marrowvale_stub_configs} CACHE PATH "" FORCE)
endforeach()

if(MARROWVALE_WINDOWS_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # It defines GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
