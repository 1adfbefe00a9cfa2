# Login, PINs, tickets and token information, with the tests' PIN-dialog library (handed over by path).
qor_test_suite(pins pins LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
add_dependencies(test_pins qor_test_pindialog)
target_compile_definitions(test_pins PRIVATE QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
