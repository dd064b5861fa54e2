include(${PROJECT_SOURCE_DIR}/tests/support/test_client.cmake)
pkg_check_modules(BENCH_PIPELINE_XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(${name} PRIVATE nimbrel_app nimbrel_hostkit nimbrel_test_client PkgConfig::BENCH_PIPELINE_XCB)
