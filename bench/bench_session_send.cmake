target_link_libraries(${name} PRIVATE nimbrel_transport)
# The counting operator new pairs with malloc/free on purpose.
target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
