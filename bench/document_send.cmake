# A clinical-document send in mock mode with a SoftHSM card, whole and by step.
add_executable(document_send_bench ${CMAKE_CURRENT_SOURCE_DIR}/document_send_bench.cpp)
target_compile_options(document_send_bench PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(document_send_bench PRIVATE jobs iti65 bridgecore pkcs_testcard logger benchmark::benchmark)
