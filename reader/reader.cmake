# Reader start-up and card detection, on top of every layer of the stack.
door_library(reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_startup.cpp
             LINK reader_pal reader_hal reader_keystore reader_bus reader_tools devices)
