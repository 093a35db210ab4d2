# The system-information, name-service and signal stand-ins.
target_sources(kolvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SysInfo.cpp ${CMAKE_CURRENT_LIST_DIR}/SysInfo.h
  ${CMAKE_CURRENT_LIST_DIR}/NameService.cpp ${CMAKE_CURRENT_LIST_DIR}/NameService.h
  ${CMAKE_CURRENT_LIST_DIR}/SignalWatcher.cpp ${CMAKE_CURRENT_LIST_DIR}/SignalWatcher.h)
