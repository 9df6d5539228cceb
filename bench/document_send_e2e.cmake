# The document send end to end: the built agent in real mode between the test hub and the
# CEZIH stand-in, signing on a SoftHSM card.
add_executable(document_send_e2e_bench ${CMAKE_CURRENT_SOURCE_DIR}/document_send_e2e_bench.cpp)
target_compile_options(document_send_e2e_bench PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(document_send_e2e_bench PRIVATE e2e_support ws_testhub cezih_standin iti65 pkcs_testcard)
add_dependencies(document_send_e2e_bench bridge)
