/*
 * A write of n bytes followed by a read of n bytes, n = 4096 and 65536,
 * through one pipe of 64 KiB: the kernel's pipe write and read (through the
 * pipe files' own operations, on a pipe made as pipe2 makes one) beside
 * the host's pipe(2) with F_SETPIPE_SZ set to the same size. Equal bytes
 * per cycle, so the time ratio is the ratio of bytes per second.
 */
#include <benchmark/benchmark.h>
#include <cstdio>

#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/fs.h>
#include <zelvo/uio.h>
#include <zelvo/cred.h>
#include <zelvo/sched/user.h>
#include <zelvo/maple_tree.h>
#include <zelvo/radix-tree.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/err.h>

static struct file *pipe_files[2];

// The memory core, then what a pipe stands on: credentials, the VFS caches
// with rootfs, and pipefs.
static bool boot_pipes()
{
	static bool booted, ok;
	if (booted)
		return ok;
	booted = true;
	host_ram_bytes_wanted = 64UL << 20;
	core_boot(vfs_caches_early_init);
	pagecache_init_boot();
	pageset_init_boot();
	watermarks_init_boot();
	core_boot_running();
	maple_tree_init();
	radix_tree_init();
	cred_cache_init();
	uid_cache_init();
	vfs_caches_setup();
	ok = init_pipe_fs() == 0 && create_pipe_files(pipe_files, 0) == 0;
	if (!ok)
		std::fprintf(stderr, "bench_pipe: no pipe\n");
	return ok;
}

static void BM_kernel_pipe(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<char> out(n, 'p'), in(n);
	if (!boot_pipes()) {
		state.SkipWithError("no pipe");
		return;
	}
	struct file *r = pipe_files[0], *w = pipe_files[1];
	for (auto _ : state) {
		struct kvec kw = {out.data(), n}, kr = {in.data(), n};
		struct iov_iter it;
		struct kiocb iocb;

		init_sync_kiocb(&iocb, w);
		iov_iter_kvec(&it, ITER_SOURCE, &kw, 1, n);
		ssize_t a = w->f_op->write_iter(&iocb, &it);
		init_sync_kiocb(&iocb, r);
		iov_iter_kvec(&it, ITER_DEST, &kr, 1, n);
		ssize_t b = r->f_op->read_iter(&iocb, &it);
		if (a != (ssize_t)n || b != (ssize_t)n) {
			state.SkipWithError("short transfer");
			break;
		}
		benchmark::DoNotOptimize(in.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_kernel_pipe)->Arg(4096)->Arg(65536);


int main(int argc, char **argv)
{
	// One row per size: the kernel's and the host's runs pair up by their argument.
	bench_compare("pipe write+read of n bytes", "BM_kernel_pipe", "host pipe(2)", "BM_host_pipe");
	return bench_main(argc, argv);
}
