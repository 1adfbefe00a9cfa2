# Two users of one host sharing a reader through the private pcscd: the
# shipped module loaded by forked children of the (root) test program that
# take two unprivileged uids.
if(TARGET qorpkcs11)
  add_executable(test_multi_user ${CMAKE_CURRENT_LIST_DIR}/MultiUserTest.cpp
                 ${CMAKE_SOURCE_DIR}/tests/pcsc/PcscdEnvironment.cpp)
  target_include_directories(test_multi_user PRIVATE ${CMAKE_SOURCE_DIR}/tests/pcsc)
  target_link_libraries(test_multi_user PRIVATE qor_cardsim qor_transport qor_platform ${CMAKE_DL_LIBS}
                        GTest::gtest qor_test_main)
  target_compile_definitions(test_multi_user PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
  add_dependencies(test_multi_user qorpkcs11)
endif()
