# Login, PINs, tickets and token information, with the tests' PIN-dialog library (handed over by path).
qor_test_suite(pins pins LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
if(TARGET test_pins)
  add_dependencies(test_pins qor_test_pindialog)
  target_compile_definitions(test_pins PRIVATE QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
endif()

# The biometric client test's driver (not in the sanitizer build), scripting the dialog library as a fingerprint's.
if(TARGET qor-cardsim AND NOT QOR_SANITIZE)
  find_package(OpenSSL REQUIRED)
  add_executable(qor-bio-ticket ${CMAKE_CURRENT_LIST_DIR}/tools/qor_bio_ticket.cpp)
  target_include_directories(qor-bio-ticket PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(qor-bio-ticket PRIVATE qorpkcs11 PkgConfig::PCSC OpenSSL::Crypto ${CMAKE_DL_LIBS})
endif()
