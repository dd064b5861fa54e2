include(${PROJECT_SOURCE_DIR}/tests/support/test_client.cmake)
pkg_check_modules(BENCH_E2E_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
target_link_libraries(${name} PRIVATE nimbrel_test_client nimbrel_hostapp PkgConfig::BENCH_E2E_X11)
