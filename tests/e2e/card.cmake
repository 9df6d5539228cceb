# The smart card at start-up: real mode with SoftHSM2 tokens and a PIN.
bridge_test(card_startup_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_startup_test.cpp
            LIBS e2e_support pkcs_testcard)
add_dependencies(card_startup_e2e_test bridge)
# A stop while jobs wait for a slow card or one that never answers.
bridge_test(card_stop_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_stop_test.cpp
            LIBS e2e_support ws_testhub cezih_standin pkcs_testcard)
add_dependencies(card_stop_e2e_test bridge)
