/*
 * An eventfd signalled and collected through epoll_wait without sleeping,
 * and one collection of 1000 level-triggered items that stay ready, with
 * the kernel's epoll and eventfd over the file layer booted on the host's
 * arena, beside the host's own (bench_epoll_ref.cpp). The host's figures
 * include the cost of entering its kernel; the kernel's are its code alone.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/eventpoll.h>
#include <zelvo/eventfd.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/fs.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/file.h>
#include <zelvo/task_work.h>
#include <arch/uaccess.h>

void BM_host_eventfd_epoll_roundtrip(benchmark::State &state);
void BM_host_epoll_ready_1000(benchmark::State &state);

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	host_ram_bytes_wanted = 64UL << 20;
	core_boot(vfs_caches_early_init);
	pageset_init_boot();
	watermarks_init_boot();
	core_boot_running();
	// The descriptor-table cache, then the file layer as the fs level makes it.
	process_caches_init();
	vfs_caches_setup();
	anon_inode_init();
	eventpoll_setup();
	host_user_reset();
	current->files = dup_fd(&init_files, nullptr);
	// Room for the thousand eventfds of one case.
	current->signal->limits[RLIMIT_NOFILE].rlim_cur = 4096;
	current->signal->limits[RLIMIT_NOFILE].rlim_max = 4096;
}

// Records land in the simulated user range.
static void __user *events_area(void) { return (void __user *)HOST_USER_START; }

// What one run made goes again when it ends, as a return to user space
// finishes the closes: a benchmark runs many times in one program (each
// repetition, each estimate of the iteration count), and descriptors left
// behind would exhaust the table.
static void close_all(const std::vector<int> &fds)
{
	for (int fd : fds)
		if (fd >= 0)
			close_fd((unsigned int)fd);
	task_work_run_pending();
	flush_delayed_fput();
}

static void BM_kernel_eventfd_epoll_roundtrip(benchmark::State &state)
{
	boot();
	int efd = eventfd_create(0, EFD_NONBLOCK);
	int ep = eventpoll_create(0);
	struct epoll_event ev = {EPOLLIN | EPOLLET, 0, 0};
	if (efd < 0 || ep < 0 || eventpoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev)) {
		state.SkipWithError("set-up failed");
		close_all({efd, ep});
		return;
	}
	struct eventfd_ctx *ctx = eventfd_ctx_fdget(efd);
	struct timespec64 now = {0, 0};
	for (auto _ : state) {
		eventfd_signal(ctx, 1);
		if (eventpoll_collect(ep, events_area(), 4, &now) != 1)
			state.SkipWithError("no event");
	}
	eventfd_ctx_put(ctx);
	close_all({efd, ep});
}

static void BM_kernel_epoll_ready_1000(benchmark::State &state)
{
	boot();
	std::vector<int> fds = {eventpoll_create(0)};
	int ep = fds[0];
	for (int i = 0; i < 1000; i++) {
		int fd = eventfd_create(1, EFD_NONBLOCK);
		fds.push_back(fd);
		struct epoll_event ev = {EPOLLIN, 0, (u64)i};
		if (ep < 0 || fd < 0 || eventpoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev)) {
			state.SkipWithError("set-up failed");
			close_all(fds);
			return;
		}
	}
	struct timespec64 now = {0, 0};
	for (auto _ : state) {
		if (eventpoll_collect(ep, events_area(), 1000, &now) != 1000)
			state.SkipWithError("not every item");
	}
	close_all(fds);
}

BENCHMARK(BM_kernel_eventfd_epoll_roundtrip);
BENCHMARK(BM_host_eventfd_epoll_roundtrip);
BENCHMARK(BM_kernel_epoll_ready_1000);
BENCHMARK(BM_host_epoll_ready_1000);

int main(int argc, char **argv)
{
	bench_compare("eventfd signal + epoll_wait", "BM_kernel_eventfd_epoll_roundtrip", "host",
		      "BM_host_eventfd_epoll_roundtrip");
	bench_compare("1000 level-triggered items", "BM_kernel_epoll_ready_1000", "host", "BM_host_epoll_ready_1000");
	return bench_main(argc, argv);
}
