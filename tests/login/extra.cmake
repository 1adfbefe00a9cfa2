# User and ticket login, logout and token information over the CNS token and
# the simulated card, with a PIN-dialog library of the tests' own (built
# here and handed to the test program by path).
qor_test_suite(login login LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
if(TARGET test_login)
  add_library(qor_login_pindialog SHARED ${CMAKE_CURRENT_LIST_DIR}/pindialog/qor_login_pindialog.c)
  add_dependencies(test_login qor_login_pindialog)
  target_compile_definitions(test_login PRIVATE QOR_LOGIN_PINDIALOG_PATH="$<TARGET_FILE:qor_login_pindialog>")
endif()
