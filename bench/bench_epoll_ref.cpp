// The host's own epoll and eventfd doing what bench_epoll.cpp asks of the
// kernel's: kept apart because the host's headers and the kernel's name
// the same records.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

void BM_host_eventfd_epoll_roundtrip(benchmark::State &state)
{
	int efd = eventfd(0, EFD_NONBLOCK);
	int ep = epoll_create1(0);
	struct epoll_event ev = {};
	ev.events = EPOLLIN | EPOLLET;
	epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
	struct epoll_event out[4];
	uint64_t one = 1;
	for (auto _ : state) {
		if (write(efd, &one, sizeof(one)) != sizeof(one) || epoll_wait(ep, out, 4, 0) != 1)
			state.SkipWithError("no event");
	}
	close(ep);
	close(efd);
}

void BM_host_epoll_ready_1000(benchmark::State &state)
{
	int ep = epoll_create1(0);
	std::vector<int> fds;
	for (int i = 0; i < 1000; i++) {
		int fd = eventfd(1, EFD_NONBLOCK);
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u64 = (uint64_t)i;
		epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
		fds.push_back(fd);
	}
	std::vector<struct epoll_event> out(1000);
	for (auto _ : state) {
		if (epoll_wait(ep, out.data(), 1000, 0) != 1000)
			state.SkipWithError("not every item");
	}
	for (int fd : fds)
		close(fd);
	close(ep);
}
