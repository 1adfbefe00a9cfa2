# The certificate tests make their certificates with OpenSSL at run time and
# read them back with it to get the expected fields.
if(TARGET test_x509)
  target_link_libraries(test_x509 PRIVATE OpenSSL::Crypto)
endif()
