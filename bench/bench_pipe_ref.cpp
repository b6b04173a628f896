/*
 * The reference of bench_pipe: the host's own pipe(2), set to 64 KiB as the
 * kernel's pipe is. A file of its own, as the host's headers and the
 * kernel's cannot meet in one unit.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

static void BM_host_pipe(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> out(n, 'p'), in(n);
	int fds[2];
	if (pipe(fds) || fcntl(fds[1], F_SETPIPE_SZ, 65536) != 65536) {
		state.SkipWithError("no host pipe of 64 KiB");
		return;
	}
	for (auto _ : state) {
		ssize_t a = write(fds[1], out.data(), n);
		ssize_t b = 0;
		while (b < a) {
			ssize_t got = read(fds[0], in.data() + b, n - (size_t)b);
			if (got <= 0)
				break;
			b += got;
		}
		if (a != (ssize_t)n || b != (ssize_t)n) {
			state.SkipWithError("short transfer");
			break;
		}
		benchmark::DoNotOptimize(in.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
	close(fds[0]);
	close(fds[1]);
}
BENCHMARK(BM_host_pipe)->Arg(4096)->Arg(65536);
