# The token over the simulated card through the real card API.
qor_test_suite(token token LIBS qor_test_support qor_cns qor_cardsim qor_transport qor_cns_layout)
