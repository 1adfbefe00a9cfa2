# User and ticket login, logout and token information over the CNS token and
# the simulated card, with the tests' PIN-dialog library (handed to the test
# program by path).
qor_test_suite(login login LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
if(TARGET test_login)
  add_dependencies(test_login qor_test_pindialog)
  target_compile_definitions(test_login PRIVATE QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
endif()
