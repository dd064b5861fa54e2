# The test client library, shared by the end-to-end tests and bench_e2e (which builds without the
# tests): our own protocol, transport and client code, with libavcodec for decoding.
if(NOT TARGET nimbrel_test_client)
  pkg_check_modules(TEST_CLIENT_DEPS REQUIRED IMPORTED_TARGET libavcodec libavutil)
  add_library(nimbrel_test_client STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_client.cpp)
  target_include_directories(nimbrel_test_client PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(nimbrel_test_client PUBLIC nimbrel_client PRIVATE PkgConfig::TEST_CLIENT_DEPS)
endif()
