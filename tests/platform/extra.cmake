# The platform tests load the tests' PIN-dialog library, handed over by path.
add_dependencies(test_platform qor_test_pindialog)
target_compile_definitions(test_platform PRIVATE QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
