# Hiding the passwords of URLs in texts of megabytes: cost against the text's size.
add_executable(hide_passwords_bench ${CMAKE_CURRENT_SOURCE_DIR}/hide_passwords_bench.cpp)
target_compile_options(hide_passwords_bench PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(hide_passwords_bench PRIVATE jobs logger base benchmark::benchmark)
