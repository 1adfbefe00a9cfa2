# The platform tests load a stand-in PIN-dialog library, built here and handed
# to the test program by path.
if(TARGET test_platform)
  add_library(qor_test_pindialog SHARED
    ${CMAKE_CURRENT_LIST_DIR}/pindialog/qor_test_pindialog.c)
  add_dependencies(test_platform qor_test_pindialog)
  target_compile_definitions(test_platform PRIVATE
    QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
endif()
