# One test executable per tests/<area>/<unit>_test.cpp file; helpers shared by
# the tests of an area live in tests/support.
find_package(GTest)
if(NOT GTest_FOUND)
  message(FATAL_ERROR "GoogleTest is missing: install the test packages (bash scripts/install-deps.sh test), "
                      "or configure with -DBUILD_TESTING=OFF to build the programs alone.")
endif()

set(DWEX_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  # The window's place lookups go to a closed loopback port unless a test
  # starts its own fake geolocation service.
  "DWEX_TEST_GEOLOCATION_URL=http://127.0.0.1:1/"
  "DWEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "DWEX_BINARY_DIR=${CMAKE_BINARY_DIR}")

# dwex_add_tests(<prefix> LIBS <libs...>): every *_test.cpp beside the calling
# CMakeLists becomes the test <prefix>_<unit>.
function(dwex_add_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS;ENV" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(unit "${source}" NAME_WE)
    string(REGEX REPLACE "_test$" "" unit "${unit}")
    set(target "${prefix}_${unit}_test")
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${T_LIBS})
    target_compile_definitions(${target} PRIVATE
      DWEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DWEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_test(NAME ${target} COMMAND ${target})
    # Tests that need root and were skipped exit with this code (tests/support/roottests.h).
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${DWEX_TEST_ENV};${T_ENV}" TIMEOUT 300
                                              FIXTURES_REQUIRED test_keyring SKIP_RETURN_CODE 200)
  endforeach()
endfunction()

# dwex_add_script_tests(<prefix> ENV <VAR=value...>): every *_test.py beside the
# calling CMakeLists runs under python3 as the test <prefix>_<unit>.
function(dwex_add_script_tests prefix)
  cmake_parse_arguments(T "" "" "ENV;DEPENDS" ${ARGN})
  file(GLOB scripts CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.py")
  foreach(script IN LISTS scripts)
    get_filename_component(unit "${script}" NAME_WE)
    string(REGEX REPLACE "_test$" "" unit "${unit}")
    set(name "${prefix}_${unit}_script_test")
    add_test(NAME ${name} COMMAND python3 "${script}")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${DWEX_TEST_ENV};${T_ENV}" TIMEOUT 300
                                            FIXTURES_REQUIRED test_keyring)
  endforeach()
endfunction()
