# Packaging of the function for the host (provided.al2023, x86_64 or arm64).
#
# The host's C library is older than this machine's, and the static C++
# runtime here already needs newer symbols, so with LUMO_STATIC the bootstrap
# is linked fully statically: OpenSSL, nghttp2, c-ares, libstdc++ and libc
# all inside, nothing taken from the machine at run time.
#
# `package` makes ${CMAKE_BINARY_DIR}/lumo-lambda.zip (lumo-lambda-arm64.zip
# in an aarch64 build, see cmake/aarch64-linux-gnu.cmake) with bootstrap at
# its root, executable bit kept; the zip is part of `all` in a static build.
# It is reproducible: the same source gives the same bytes, whatever the
# paths of the checkout and the build and whenever it is built (the path maps
# in the top-level CMakeLists.txt, a fixed entry time here).

if(LUMO_STATIC)
  # The imported targets point at the shared objects; in a static build every
  # consumer links the archives instead, so the tests run the code that ships.
  foreach(archive ssl crypto nghttp2 cares)
    find_library(LUMO_${archive}_ARCHIVE NAMES lib${archive}.a REQUIRED NO_CACHE)
  endforeach()
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${LUMO_ssl_ARCHIVE})
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${LUMO_crypto_ARCHIVE})
  # libcrypto.a refers to the dynamic loader and threads even when no module is loaded.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                                                      Threads::Threads ${CMAKE_DL_LIBS})
  set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  set_target_properties(PkgConfig::NGHTTP2 PROPERTIES INTERFACE_LINK_LIBRARIES
                                                      ${LUMO_nghttp2_ARCHIVE})
  set_target_properties(PkgConfig::CARES PROPERTIES INTERFACE_LINK_LIBRARIES
                                                    ${LUMO_cares_ARCHIVE})
  set_property(TARGET PkgConfig::NGHTTP2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
  set_property(TARGET PkgConfig::CARES PROPERTY INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)

  # -static makes a non-PIE executable with no interpreter and no dynamic section;
  # --gc-sections leaves out what nothing reaches.
  target_link_options(bootstrap PRIVATE -static -static-libgcc -static-libstdc++
                      -Wl,--gc-sections)
  # A cold start runs a few hundred functions spread over megabytes of code:
  # lld lays them out together, in the order cold_start.order lists them, so
  # the first invocation faults in a few pages of the binary instead of one
  # per function. Without lld the layout is the default one.
  find_program(LUMO_LLD ld.lld)
  if(LUMO_LLD)
    set(LUMO_COLD_ORDER ${CMAKE_CURRENT_SOURCE_DIR}/cold_start.order)
    # -O2: names that end another name are stored once, in the symbol and
    # debug string tables alike.
    target_link_options(bootstrap PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${LUMO_COLD_ORDER}
                        -Wl,--no-warn-symbol-ordering -Wl,-O2)
    set_property(TARGET bootstrap APPEND PROPERTY LINK_DEPENDS ${LUMO_COLD_ORDER})
    if(CMAKE_CROSSCOMPILING)
      # A cross compiler looks for a target-prefixed ld.lld, which Debian does
      # not ship; lld links every target, so it is shown under its plain name.
      set(LUMO_LLD_DIR ${CMAKE_CURRENT_BINARY_DIR}/lld)
      file(MAKE_DIRECTORY ${LUMO_LLD_DIR})
      file(CREATE_LINK ${LUMO_LLD} ${LUMO_LLD_DIR}/ld.lld SYMBOLIC)
      target_link_options(bootstrap PRIVATE -B${LUMO_LLD_DIR})
    endif()
  else()
    message(STATUS "ld.lld not found: bootstrap keeps the default code layout (scripts/install-deps.sh installs lld)")
  endif()
endif()

# The zip's name says the architecture it was built for, so both packages
# can stand side by side; x86_64 keeps the plain name.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(LUMO_PACKAGE_NAME lumo-lambda-arm64.zip)
else()
  set(LUMO_PACKAGE_NAME lumo-lambda.zip)
endif()
set(LUMO_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/${LUMO_PACKAGE_NAME})
set(LUMO_PACKAGE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/package)
find_program(LUMO_ZIP zip)
# advzip deflates the zip's entry again with a stronger encoder (libdeflate):
# the same format, a few percent smaller than zip's best.
find_program(LUMO_ADVZIP advzip)
if(LUMO_ADVZIP)
  set(LUMO_RECOMPRESS COMMAND ${LUMO_ADVZIP} -q -z -2 ${LUMO_PACKAGE_ZIP})
else()
  set(LUMO_RECOMPRESS)
  message(STATUS "advzip not found: the zip is as zip made it (scripts/install-deps.sh installs advancecomp)")
endif()
if(LUMO_ZIP)
  # The stage holds bootstrap alone, so the zip holds nothing else.
  file(MAKE_DIRECTORY ${LUMO_PACKAGE_STAGE})
  add_custom_command(
    OUTPUT ${LUMO_PACKAGE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${LUMO_PACKAGE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bootstrap> ${LUMO_PACKAGE_STAGE}/bootstrap
    COMMAND chmod 0755 ${LUMO_PACKAGE_STAGE}/bootstrap
    # The entry's time is fixed (zip writes local time, so in UTC), so the
    # same bootstrap always makes the same bytes and deploy tools that
    # compare hashes see no change.
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC touch -t 198001010000 ${LUMO_PACKAGE_STAGE}/bootstrap
    # -X: no owner or extra time fields; the Unix mode (and so the executable bit) stays.
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${LUMO_ZIP} -q -9 -X ${LUMO_PACKAGE_ZIP} bootstrap
    ${LUMO_RECOMPRESS}
    WORKING_DIRECTORY ${LUMO_PACKAGE_STAGE}
    DEPENDS bootstrap
    COMMENT "Packaging bootstrap into ${LUMO_PACKAGE_NAME}"
    VERBATIM)
  if(LUMO_STATIC)
    add_custom_target(package ALL DEPENDS ${LUMO_PACKAGE_ZIP})
  else()
    # A dynamically linked bootstrap does not run on the host; packaging it
    # anyway is allowed for inspection, but not part of `all`.
    add_custom_target(package DEPENDS ${LUMO_PACKAGE_ZIP})
  endif()
else()
  message(STATUS "zip not found: the package target is not available (scripts/install-deps.sh installs it)")
endif()

# The packaged binary in an empty chroot under the local host. Sanitizer
# builds are never static, and the test needs a static build and root.
if(LUMO_STATIC AND LUMO_TESTS AND NOT LUMO_SANITIZE AND LUMO_ZIP)
  add_executable(package_test ${CMAKE_CURRENT_SOURCE_DIR}/test/package_check.cpp)
  target_include_directories(package_test PRIVATE ${PROJECT_SOURCE_DIR}/infra/src/local-host/test)
  target_link_libraries(package_test PRIVATE lumo_testing lumo_json GTest::gtest GTest::gtest_main
                                             Threads::Threads)
  add_dependencies(package_test package lumo-local-host)
  target_compile_definitions(
    package_test PRIVATE LUMO_PACKAGE_ZIP="${LUMO_PACKAGE_ZIP}"
                         LUMO_BOOTSTRAP="$<TARGET_FILE:bootstrap>"
                         LUMO_LOCAL_HOST="$<TARGET_FILE:lumo-local-host>")
  add_test(NAME package_test COMMAND package_test)
  set_tests_properties(package_test PROPERTIES TIMEOUT 300)
endif()

# The Makefile's target as sam build runs it, in a second build directory
# compiling afresh: the same bootstrap and zip bytes as this build's. Only a
# native build can run what it builds; the arm64 target is the same recipe.
if(LUMO_STATIC AND LUMO_TESTS AND NOT LUMO_SANITIZE AND LUMO_ZIP AND NOT CMAKE_CROSSCOMPILING)
  add_executable(sam_build_test ${CMAKE_CURRENT_SOURCE_DIR}/test/sam_build_check.cpp)
  target_include_directories(sam_build_test PRIVATE ${PROJECT_SOURCE_DIR}/infra/src/local-host/test)
  target_link_libraries(sam_build_test PRIVATE lumo_testing GTest::gtest GTest::gtest_main
                                               Threads::Threads)
  add_dependencies(sam_build_test package lumo-local-host)
  target_compile_definitions(
    sam_build_test PRIVATE LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMO_BUILD_DIR="${CMAKE_BINARY_DIR}"
                           LUMO_BUILD_TYPE="${CMAKE_BUILD_TYPE}" LUMO_PACKAGE_ZIP="${LUMO_PACKAGE_ZIP}"
                           LUMO_BOOTSTRAP="$<TARGET_FILE:bootstrap>"
                           LUMO_LOCAL_HOST="$<TARGET_FILE:lumo-local-host>")
  add_test(NAME sam_build_test COMMAND sam_build_test)
  set_tests_properties(sam_build_test PROPERTIES TIMEOUT 900)
endif()

# An aarch64 build of the same source (cmake/aarch64-linux-gnu.cmake, built
# before this one's tests run), whose package and bootstrap this build's tests
# also run, under user-mode emulation: the test programs stay native, only the
# function is emulated.
set(LUMO_ARM64_BUILD "" CACHE PATH "Absolute path of an aarch64 build whose package the tests also run")
if(LUMO_ARM64_BUILD AND LUMO_TESTS AND NOT LUMO_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  find_program(LUMO_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
  set(LUMO_ARM64_BOOTSTRAP ${LUMO_ARM64_BUILD}/infra/src/lumo-lambda/bootstrap)
  set(LUMO_ARM64_PACKAGE ${LUMO_ARM64_BUILD}/lumo-lambda-arm64.zip)
  if(TARGET package_test)
    add_test(NAME package_test_arm64 COMMAND package_test)
    set_tests_properties(
      package_test_arm64
      PROPERTIES TIMEOUT 600 LABELS arm64 REQUIRED_FILES "${LUMO_ARM64_PACKAGE};${LUMO_ARM64_BOOTSTRAP}"
                 ENVIRONMENT "LUMO_TEST_PACKAGE=${LUMO_ARM64_PACKAGE};LUMO_TEST_BOOTSTRAP=${LUMO_ARM64_BOOTSTRAP};LUMO_TEST_MACHINE=aarch64;LUMO_TEST_EMULATOR=${LUMO_QEMU_AARCH64}")
  endif()
endif()
