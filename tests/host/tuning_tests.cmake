# Tests of the tuning protocol, the tuning port and the save task (included from CMakeLists.txt).
morvane_test(host_tuning_protocol_test SOURCES tuning_protocol_test.cpp LIBS morvane_host LABELS concurrency)
morvane_test(host_tuning_port_test SOURCES tuning_port_test.cpp
  LIBS morvane_image_builder morvane_tuning_client LABELS concurrency)
add_dependencies(host_tuning_port_test morvanecore)
morvane_test(host_tuning_slow_test SOURCES tuning_slow_test.cpp
  LIBS morvane_image_builder morvane_tuning_client LABELS concurrency slow TIMEOUT 300)
add_dependencies(host_tuning_slow_test morvanecore)
# Three minutes of trial time: run once, in the normal build only (label long).
morvane_test(host_tuning_trial_timeout_test SOURCES tuning_trial_timeout_test.cpp
  LIBS morvane_image_builder morvane_tuning_client LABELS slow long TIMEOUT 300)
add_dependencies(host_tuning_trial_timeout_test morvanecore)
morvane_test(host_save_task_test SOURCES save_task_test.cpp LIBS morvane_host LABELS concurrency)
morvane_test(host_tuning_stall_test SOURCES tuning_stall_test.cpp LIBS morvane_runtime_rig LABELS concurrency)
# The project storage of the real binary: reverts, direct downloads, damaged copies.
morvane_test(host_storage_binary_test SOURCES storage_binary_test.cpp
  LIBS morvane_image_builder morvane_tuning_client LABELS concurrency slow TIMEOUT 200)
add_dependencies(host_storage_binary_test morvanecore)
