# The tray: the GTK facility on a private X display, and the agent in tray mode.
add_library(e2e_xdisplay STATIC ${CMAKE_CURRENT_LIST_DIR}/xdisplay.cpp)
target_link_libraries(e2e_xdisplay PUBLIC e2e_support)
target_compile_options(e2e_xdisplay PRIVATE ${BRIDGE_WARNINGS})

bridge_test(tray_gtk_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_gtk_test.cpp LIBS tray e2e_xdisplay)

bridge_test(tray_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_e2e_test.cpp
            LIBS e2e_xdisplay ws_testhub)
add_dependencies(tray_e2e_test bridge)
