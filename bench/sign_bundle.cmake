# The bundle signature: the work outside the card beside the card's own signature.
add_executable(sign_bundle_bench ${CMAKE_CURRENT_SOURCE_DIR}/sign_bundle_bench.cpp)
target_compile_options(sign_bundle_bench PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(sign_bundle_bench PRIVATE signing pkcs_testcard benchmark::benchmark)
# Signed outputs recorded and compared, so that work on the signing code changes no byte.
add_executable(sign_bundle_golden ${CMAKE_CURRENT_SOURCE_DIR}/sign_bundle_golden.cpp)
target_compile_options(sign_bundle_golden PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(sign_bundle_golden PRIVATE signing iti65 pkcs_testcard)
