include(${PROJECT_SOURCE_DIR}/tests/support/test_client.cmake)
target_link_libraries(${name} PRIVATE nimbrel_test_client nimbrel_app)
add_dependencies(${name} nimbrel-host)
target_compile_definitions(${name} PRIVATE NIMBREL_HOST_EXE="$<TARGET_FILE:nimbrel-host>")
