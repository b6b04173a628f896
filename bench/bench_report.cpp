/*
 * Keeps the lowest CPU time seen for each benchmark and argument set, and turns the declared pairs
 * into ratio rows once the console output is finished. bench_compare only records a pair, so it
 * has to be called before bench_main, which runs everything through one reporter. Names are
 * matched at the very end, so benchmarks may run in any order. The exit status comes from what the
 * reporter gathered.
 */
#include "bench_report.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct pair_decl {
	std::string what, kernel, ref_name, reference;
};

// A static inside the function is built on first use, so a pair can be declared at any point of
// start-up.
std::vector<pair_decl> &pairs()
{
	static std::vector<pair_decl> p;
	return p;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
	explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs) {
			if (r.error_occurred) {
				errors_++;
				continue;
			}
			// Mean, median and other aggregate rows of a repeated run are passed over, as they
			// would otherwise compete with real repetitions for the minimum.
			if (r.run_type != Run::RT_Iteration || r.iterations <= 0)
				continue;
			// Seconds of CPU time per iteration, whatever the time unit shown.
			double t = r.cpu_accumulated_time / (double)r.iterations;
			// BM_eevdf_pick/16 is stored under ("BM_eevdf_pick", "16"), which lets both sides of a
			// pair meet on equal arguments.
			auto key = std::make_pair(r.run_name.function_name, r.run_name.args);
			auto it = times_.find(key);
			if (it == times_.end() || t < it->second)
				times_[key] = t;
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\n%-52s %8s\n", "case (reference time / kernel time)", "ratio");
		for (const auto &p : pairs()) {
			bool any = false;
			for (const auto &[key, kernel_time] : times_) {
				if (key.first != p.kernel)
					continue;
				auto ref = times_.find(std::make_pair(p.reference, key.second));
				if (ref == times_.end() || kernel_time <= 0)
					continue;
				// Gives, for example, "EEVDF pick/16 vs linear scan".
				std::string row = p.what + (key.second.empty() ? "" : "/" + key.second) + " vs " + p.ref_name;
				std::printf("%-52s %8.2f\n", row.c_str(), ref->second / kernel_time);
				any = true;
			}
			if (!any)
				missing_.push_back(p.what + " vs " + p.ref_name);
		}
	}

	unsigned int errors() const { return errors_; }
	const std::vector<std::string> &missing() const { return missing_; }

private:
	std::map<std::pair<std::string, std::string>, double> times_;
	std::vector<std::string> missing_;
	unsigned int errors_ = 0;
};

} // namespace

void bench_compare(const std::string &what, const std::string &kernel, const std::string &ref_name,
		   const std::string &reference)
{
	pairs().push_back({ what, kernel, ref_name, reference });
}

int bench_main(int argc, char **argv)
{
	bool filtered = false, color = isatty(STDOUT_FILENO);
	// The flags are read before Initialize, which removes from argv those it recognises. Both
	// prefixes compared are 18 characters long.
	for (int i = 1; i < argc; i++) {
		filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
		if (std::strncmp(argv[i], "--benchmark_color=", 18) == 0)
			color = std::strcmp(argv[i] + 18, "false") != 0 && std::strcmp(argv[i] + 18, "no") != 0;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter(color);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	int rc = 0;
	if (reporter.errors()) {
		std::fprintf(stderr, "bench: %u benchmarks reported an error\n", reporter.errors());
		rc = 1;
	}
	// A filter may leave out one side of a pair on purpose, so missing rows count only in a full
	// run.
	if (!filtered)
		for (const auto &m : reporter.missing()) {
			std::fprintf(stderr, "bench: no result for %s\n", m.c_str());
			rc = 1;
		}
	return rc;
}
