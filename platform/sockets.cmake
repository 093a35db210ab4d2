target_sources(kolvane_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Sockets.cpp ${CMAKE_CURRENT_LIST_DIR}/Sockets.h)
