/*
 * A 4 MiB file of a squashfs image (xz, 128 KiB blocks) read whole through
 * the page cache of a mount on a RAM disk, the cache dropped before each
 * pass, as "read/kernel"; beside "read/ref", unsquashfs -cat of the same
 * file from the same image, an independent reader in a process of its
 * own. The reference's time is that process's CPU time (all its threads):
 * the ratio table reads the benchmark's own CPU time, so once the child
 * has ended the parent spends as much CPU again before the iteration
 * ends. Both include reading the image; only the kernel side is checked
 * byte for byte. A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_report.h"
#include "support/kfs.h"
#include "sim/ram_bdev.h"

#include <zelvo/blkdev.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/kdev_t.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

#include "squashfs.h"

extern char **environ;

namespace {

using bytes = std::vector<uint8_t>;

bytes read_host_file(const char *path)
{
	bytes v;
	FILE *f = fopen(path, "rb");
	if (!f)
		return v;
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		v.insert(v.end(), buf, buf + n);
	fclose(f);
	return v;
}

// Reads every page of the file through its page cache; false on an error or other bytes.
bool read_through_cache(struct inode *inode, const bytes *want)
{
	for (unsigned long idx = 0; (s64)idx * 4096 < inode->i_size; idx++) {
		struct folio *folio = read_cache_folio(inode->i_map, idx, nullptr, nullptr);
		if (IS_ERR(folio))
			return false;
		bool same = !want || !memcmp(folio_address(folio), want->data() + idx * 4096, 4096);
		put_page(&folio->page);
		if (!same)
			return false;
	}
	return true;
}

void kernel_read(benchmark::State &state)
{
	static bool booted;
	if (!booted) {
		ktest_vfs_boot();
		if (squashfs_module_init()) {
			state.SkipWithError("no squashfs");
			return;
		}
		booted = true;
	}
	bytes img = read_host_file(ZELVO_SQUASHFS_READ_IMAGE), want = read_host_file(ZELVO_SQUASHFS_READ_FILE);
	if (img.empty() || want.size() != 4u << 20) {
		state.SkipWithError("no image");
		return;
	}
	u64 size = (img.size() + 4095) / 4096 * 4096;
	auto disk = std::make_unique<ram_bdev>(MKDEV(1, 0), size >> SECTOR_SHIFT, 0);
	memcpy(disk->data.data(), img.data(), img.size());
	struct file_system_type *type = get_fs_type("squashfs");
	std::string source = "/dev/" + std::string(disk->disk.disk_name);
	struct fs_context *fc = ktest_fs_context(type, 0, source.c_str());
	put_filesystem(type);
	if (!fc || vfs_get_tree(fc)) {
		if (fc)
			put_fs_context(fc);
		state.SkipWithError("mount failed");
		return;
	}
	struct super_block *sb = fc->root->d_sb;
	dget(fc->root);
	atomic_inc(&sb->s_active);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	struct dentry *d = ktest_fs_lookup(sb->s_root, "file");
	if (IS_ERR_OR_NULL(d) || !d_inode(d)) {
		state.SkipWithError("no file");
	} else {
		struct inode *inode = d_inode(d);
		if (!read_through_cache(inode, &want)) {
			state.SkipWithError("the kernel read something else");
		} else {
			for (auto _ : state) {
				state.PauseTiming();
				truncate_inode_pages(inode->i_map, 0);
				state.ResumeTiming();
				benchmark::DoNotOptimize(read_through_cache(inode, nullptr));
			}
			state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)want.size());
		}
	}
	if (!IS_ERR_OR_NULL(d))
		dput(d);
	ktest_fs_umount(sb);
	ktest_vfs_settle();
	disk.reset();
	ktest_vfs_settle();
}

// One run of unsquashfs -cat into /dev/null, polled to its end: true when it succeeded.
bool unsquashfs_cat()
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	char *argv[] = { (char *)ZELVO_UNSQUASHFS, (char *)"-cat", (char *)ZELVO_SQUASHFS_READ_IMAGE, (char *)"file",
			 nullptr };
	pid_t pid;
	int rc = posix_spawn(&pid, ZELVO_UNSQUASHFS, &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc)
		return false;
	int status = 0;
	struct rusage ru {};
	if (wait4(pid, &status, 0, &ru) != pid)
		return false;
	// The child's CPU time, spent again here where the benchmark counts it.
	double child = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
		       (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	struct timespec start, now;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
	do
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	while ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9 < child);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void reference_read(benchmark::State &state)
{
	if (!unsquashfs_cat()) {
		state.SkipWithError("unsquashfs failed");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(unsquashfs_cat());
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(4u << 20));
}

} // namespace

int main(int argc, char **argv)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("read/kernel", kernel_read)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("read/ref", reference_read)->ComputeStatistics("min", min);
	bench_compare("squashfs 4 MiB file", "read/kernel", "unsquashfs -cat", "read/ref");
	return bench_main(argc, argv);
}
