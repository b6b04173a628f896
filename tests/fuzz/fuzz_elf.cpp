// Program files as exec meets them: the file header decoded from the first
// bytes and checked, then the program-header table read from the file.
//
// Invariants: the checks accept only a PowerPC executable or position-
// independent object with the ELF magic; a table comes back only when its
// entries are 32 bytes, there are 1 to 128 of them and the file holds them
// whole, and its entries are the file's bytes in the CPU's order.
#include "fuzz.h"

#include <zelvo/binfmts.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <uapi/elf.h>
#include <uapi/fcntl.h>

void ktest_vfs_boot();

namespace {

uint32_t be32_at(const uint8_t *p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct file *f = filp_open("/fuzz-elf", O_RDWR | O_CREAT | O_TRUNC, 0755);
	fuzz_check(!IS_ERR(f));
	fuzz::Bytes copy(data, size);
	loff_t pos = 0;
	fuzz_check(kernel_write(f, copy.data(), size, &pos) == (ssize_t)size);

	// As exec holds it: the first 256 bytes, zeros past a short file.
	uint8_t buf[BINPRM_BUF_SIZE] = {};
	memcpy(buf, data, size < sizeof(buf) ? size : sizeof(buf));
	struct elf32_hdr eh;
	elf_header_decode(buf, &eh);
	int ok = elf_header_check(&eh);
	fuzz_check(ok == 0 || ok == -ENOEXEC);
	if (!ok)
		fuzz_check(!memcmp(buf, "\x7f" "ELF", 4) && (eh.e_type == ET_EXEC || eh.e_type == ET_DYN) &&
			   eh.e_machine == EM_PPC);

	struct elf32_phdr *ph = elf_read_phdrs(&eh, f);
	if (ph) {
		fuzz_check(eh.e_phentsize == 32 && eh.e_phnum >= 1 && eh.e_phnum <= 128);
		fuzz_check((uint64_t)eh.e_phoff + 32ULL * eh.e_phnum <= size);
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			const uint8_t *raw = data + eh.e_phoff + 32 * i;
			fuzz_check(ph[i].p_type == be32_at(raw) && ph[i].p_vaddr == be32_at(raw + 8) &&
				   ph[i].p_align == be32_at(raw + 28));
		}
		kfree(ph);
	}
	fput(f);
	flush_delayed_fput();
	return 0;
}
