find_library(ISAL_LIBRARY isal REQUIRED)
target_link_libraries(${name} PRIVATE nimbrel_transport ${ISAL_LIBRARY})
# GCC 12 at -O3 reports a false -Wrestrict inside std::string concatenation.
target_compile_options(${name} PRIVATE -Wno-restrict)
