# Needs coturn (turnserver) and /usr/bin/python3 with the relay fixture's modules; both are
# started by the program itself.
target_link_libraries(${name} PRIVATE nimbrel_client)
target_compile_definitions(${name} PRIVATE NIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
