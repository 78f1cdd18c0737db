# Man pages of the installed programs, generated from their --help and
# --version output by help2man. Without help2man, or when cross-compiling
# (help2man runs the programs), the build goes on without them.
find_program(HELP2MAN help2man)
set(marrowvale_man_pages "")
if(NOT HELP2MAN)
  message(STATUS "help2man not found: the man pages of mva and marrowvale-selfcheck are not built "
                 "(scripts/install-deps test installs it)")
elseif(CMAKE_CROSSCOMPILING)
  message(STATUS "Cross-compiling: the man pages are not built, help2man would run the programs")
else()
  set(mva_man_name "pack, inspect, verify and decode MVA archives")
  set(marrowvale-selfcheck_man_name "run the self-check cases of the Marrowvale content library")
  foreach(program mva marrowvale-selfcheck)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # cmake/PROGRAM.h2m adds sections the help text has no place for.
    set(include_file ${PROJECT_SOURCE_DIR}/cmake/${program}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 "--name=${${program}_man_name}" --include=${include_file}
              --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program} ${include_file}
      COMMENT "Generating the man page of ${program}"
      VERBATIM)
    list(APPEND marrowvale_man_pages ${page})
  endforeach()
  add_custom_target(man ALL DEPENDS ${marrowvale_man_pages})
endif()
