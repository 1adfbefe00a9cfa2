# The token over the simulated card through the real card API.
qor_test_suite(token token LIBS qor_token qor_token_storage qor_cardapi qor_cardsim qor_transport qor_objects
  qor_test_support qor_cns_layout)
