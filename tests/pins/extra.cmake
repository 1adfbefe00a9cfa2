# Security-officer login, PIN change, initialisation and unblocking, ticket
# export and PIN policy over the CNS token and the simulated card, with a
# PIN-dialog library of the tests' own (built here, handed over by path).
qor_test_suite(pins pins LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
if(TARGET test_pins)
  add_library(qor_pins_pindialog SHARED ${CMAKE_CURRENT_LIST_DIR}/pindialog/qor_pins_dialog.c)
  add_dependencies(test_pins qor_pins_pindialog)
  target_compile_definitions(test_pins PRIVATE QOR_PINS_PINDIALOG_PATH="$<TARGET_FILE:qor_pins_pindialog>")
endif()
