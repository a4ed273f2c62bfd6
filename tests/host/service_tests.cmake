morvane_test(host_service_test SOURCES service_test.cpp LIBS morvane_host)
