/*
 * System V semaphores: an uncontended increment and decrement of one
 * semaphore ("semop/kernel", two calls an iteration) beside sem_post and
 * sem_wait on a host POSIX semaphore ("sem_post_wait/ref"); and 1000
 * round trips between two tasks that hand a token back and forth through
 * two semaphores, on the kernel's own scheduler ("pingpong/kernel"),
 * beside two host threads doing the same with POSIX semaphores
 * ("pingpong/ref", the measuring thread spinning on its side). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <thread>

#include "bench_report.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/ipc_namespace.h>
#include <zelvo/sem.h>
#include <arch/uaccess.h>

namespace {

constexpr int ROUNDS = 1000;

int the_set()
{
	static int id = -1;
	if (id < 0) {
		ktest_sched_boot();
		ktest_namespace_boot();
		sem_init_ns(&init_ipc_ns);
		host_user_reset();
		id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	}
	return id;
}

struct sembuf *ops_at(unsigned long off, unsigned short num, short op)
{
	auto *b = (struct sembuf *)(HOST_USER_START + off);
	*b = {num, op, 0};
	return b;
}

void semop_kernel(benchmark::State &state)
{
	int id = the_set();
	struct sembuf *up = ops_at(0, 0, 1), *down = ops_at(16, 0, -1);
	for (auto _ : state) {
		benchmark::DoNotOptimize(do_semtimedop(id, up, 1, nullptr));
		benchmark::DoNotOptimize(do_semtimedop(id, down, 1, nullptr));
	}
}

void semop_ref(benchmark::State &state)
{
	sem_t s;
	sem_init(&s, 0, 0);
	for (auto _ : state) {
		sem_post(&s);
		sem_wait(&s);
	}
	sem_destroy(&s);
}

void pingpong_kernel(benchmark::State &state)
{
	int id = the_set();
	for (auto _ : state) {
		auto *ping = ktest_task_create("ping", [id] {
			struct sembuf *take = ops_at(0x100, 0, -1), *give = ops_at(0x110, 1, 1);
			for (int i = 0; i < ROUNDS; i++) {
				do_semtimedop(id, take, 1, nullptr);
				do_semtimedop(id, give, 1, nullptr);
			}
		});
		auto *pong = ktest_task_create("pong", [id] {
			struct sembuf *take = ops_at(0x200, 1, -1), *give = ops_at(0x210, 0, 1);
			do_semtimedop(id, give, 1, nullptr);
			for (int i = 0; i < ROUNDS; i++) {
				do_semtimedop(id, take, 1, nullptr);
				if (i + 1 < ROUNDS)
					do_semtimedop(id, give, 1, nullptr);
			}
		});
		ktest_run_until_done(ping);
		ktest_run_until_done(pong);
		ktest_task_put(ping);
		ktest_task_put(pong);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * ROUNDS);
}

// The main thread spins on its semaphore so that its processor time covers
// the whole exchange, as the kernel case's one host thread does.
void pingpong_ref(benchmark::State &state)
{
	sem_t a, b;
	sem_init(&a, 0, 0);
	sem_init(&b, 0, 0);
	bool stop = false;
	std::thread pong([&] {
		for (;;) {
			sem_wait(&a);
			if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE))
				return;
			sem_post(&b);
		}
	});
	for (auto _ : state) {
		for (int i = 0; i < ROUNDS; i++) {
			sem_post(&a);
			while (sem_trywait(&b) != 0)
				;
		}
	}
	__atomic_store_n(&stop, true, __ATOMIC_RELEASE);
	sem_post(&a);
	pong.join();
	sem_destroy(&a);
	sem_destroy(&b);
	state.SetItemsProcessed((int64_t)state.iterations() * ROUNDS);
}

} // namespace

int main(int argc, char **argv)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("semop/kernel", semop_kernel)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("sem_post_wait/ref", semop_ref)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("pingpong/kernel", pingpong_kernel)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("pingpong/ref", pingpong_ref)->ComputeStatistics("min", min);
	bench_compare("uncontended semaphore up and down", "semop/kernel", "POSIX sem_post/sem_wait",
		      "sem_post_wait/ref");
	bench_compare("1000 ping-pong round trips", "pingpong/kernel", "POSIX semaphores between threads",
		      "pingpong/ref");
	return bench_main(argc, argv);
}
