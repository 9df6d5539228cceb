# The hub link: enrolment, authentication, jobs, reconnection and revocation against the test hub.
bridge_test(hub_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_e2e_test.cpp LIBS e2e_support ws_testhub)
add_dependencies(hub_e2e_test bridge)
