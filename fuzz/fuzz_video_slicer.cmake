target_link_libraries(${name} PRIVATE nimbrel_client)
