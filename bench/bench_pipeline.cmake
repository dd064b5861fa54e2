target_link_libraries(${name} PRIVATE nimbrel_hostkit PkgConfig::X11_TEST_DEPS)
