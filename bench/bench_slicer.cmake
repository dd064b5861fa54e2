find_library(ISAL_LIBRARY isal REQUIRED)
target_link_libraries(${name} PRIVATE nimbrel_transport ${ISAL_LIBRARY})
