# The policy-rule lookup walk over 3 and 64 rules of the test-only rule
# family: bench_fib_rules (no independent reference).

zelvo_add_benchmark(bench_fib_rules
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_fib_rules.cpp ${CMAKE_SOURCE_DIR}/tests/support/rule_fixture.cpp
  LIBRARIES zelvo_bench_core_boot)
