# The relay case needs coturn (turnserver) on this machine, started by the program itself.
target_link_libraries(${name} PRIVATE nimbrel_transport)
