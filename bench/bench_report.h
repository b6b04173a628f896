/*
 * How every benchmark program reports: Google Benchmark's console output,
 * then a table of ratios, one row per pair of a kernel benchmark and the
 * independent reference it is measured against: reference time / kernel
 * time (CPU time per iteration), so above 1.0 the kernel is faster. With
 * --benchmark_repetitions=N the fastest repetition of each counts: other
 * load on the machine only ever adds time. A benchmark reports; it asserts
 * no speed.
 */
#pragma once

#include <benchmark/benchmark.h>
#include <string>

/*
 * Adds a row per argument set that the benchmarks named kernel and
 * reference (as registered, without the arguments) both ran, labelled
 * "<what>[/<arguments>] vs <ref_name>".
 */
void bench_compare(const std::string &what, const std::string &kernel, const std::string &ref_name,
		   const std::string &reference);

/*
 * Runs the benchmarks as the command line asks and prints the table. The
 * exit status is 1 when a benchmark reported an error or, in a run without
 * --benchmark_filter, a declared pair produced no row: a short run of every
 * program (--benchmark_min_time=0.005) is then a test that it still works.
 */
int bench_main(int argc, char **argv);
