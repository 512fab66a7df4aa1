# The fuzzing configuration (LUMO_FUZZ=ON, see scripts/fuzz.sh): the fuzz
# targets and only the libraries they link, all built with clang-16 against
# libc++ (GCC 12 has no fuzzing engine, and clang with GCC's libstdc++ has no
# std::expected), instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer. The normal build never reads this file.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "LUMO_FUZZ needs clang 16 or later (CC=clang-16 CXX=clang++-16), "
                      "found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(LUMO_SANITIZE)
  message(FATAL_ERROR "LUMO_FUZZ brings its own sanitizers; leave LUMO_SANITIZE off")
endif()
set(LUMO_TESTS OFF)

add_compile_options(-stdlib=libc++ -g -fno-omit-frame-pointer
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
add_link_options(-stdlib=libc++ -fsanitize=address,undefined)

# Debian builds the fuzzing engine's runtime against GCC's libstdc++, so that
# library is named on the targets' link line beside libc++.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                OUTPUT_VARIABLE LUMO_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${LUMO_LIBSTDCXX}")
  message(FATAL_ERROR "libstdc++.so not found by ${CMAKE_CXX_COMPILER}")
endif()

# Only what a fuzz target links is built.
foreach(library ascii env textform json http lambda-runtime)
  add_subdirectory(infra/src/${library} EXCLUDE_FROM_ALL)
endforeach()
add_subdirectory(infra/fuzz)
