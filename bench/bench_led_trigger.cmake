# The LED trigger fan-out over 1, 8 and 64 LEDs: bench_led_trigger (no
# independent reference).

zelvo_add_benchmark(bench_led_trigger
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_led_trigger.cpp
  LIBRARIES zelvo_bench_core_boot)
