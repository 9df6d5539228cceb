# Clinical documents for real: send, replace and cancel through the built agent, signed on
# the SoftHSM card, against the CEZIH stand-in.
bridge_test(clinical_docs_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/clinical_docs_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(clinical_docs_e2e_test bridge)
