// Helper calls through the verifier's entry: prototypes, map and helper
// matching, memory and size arguments, references, the spin lock and
// dynptrs. The helpers' prototypes are the tests' own, offered by a
// system-call type and by the test program type.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include "support/kbpf.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/bpf_test_prog_type.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/bpf_helpers.h>
#include "support/btf_writer.h"
#include <zelvo/btf.h>
#include <zelvo/syscalls.h>
#include "support/ksyscall.h"
#include "support/kwarn.h"

using namespace kbpf;

namespace {

// Only the registers the programs below name are listed; FP is the frame pointer, so stack
// addresses are built by copying it and adding a negative offset.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, FP = 10;
// The two program types differ in one way that matters to the rows: check() marks a SYSCALL
// program sleepable and a TEST program not. Packet pointers are tried with TEST, whose context
// supplies them.
constexpr u32 TEST = BPF_TEST_PROG_TYPE, SYSCALL = 31;
// ROOT lets a program leak pointers, BPF_ONLY does not, and the log wording changes with it. A
// pointer that a call invalidates becomes an unknown scalar under ROOT ("invalid mem access
// 'scalar'") but an unreadable register under BPF_ONLY ("!read_ok"), so a row's expected text fits
// its capability only.
constexpr kernel_cap_t ROOT = cap(CAP_SYS_ADMIN), BPF_ONLY = cap(CAP_BPF);
// The verifier writes its log to this user address, and the tests read it back through an ordinary
// pointer to the same address. check() and walk share the buffer, so a log has to be copied or
// compared before the next run starts.
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;

// Helper ids the programs call.
enum : s32 {
	// The verifier prints a helper's name from its id and ties some rules to the id, while the
	// arguments and result come from the prototypes below. Thus id 100 is logged as
	// bpf_tcp_check_syncookie although its prototype here is a deliberately incomplete one.
	// Changing an id changes the expected log text and possibly the rules that apply.
	LOOKUP = 1, UPDATE = 2, MEM_WRITER = 4, MAYBE_NULL_READER = 5, RANDOM = 7, CPU_ID = 8, TAIL_CALL = 12,
	PERF_OUTPUT = 25, SKB_LOAD_BYTES = 26, GET_STACK = 67, LOCAL_STORAGE = 81, SPIN_LOCK = 93, SPIN_UNLOCK = 94,
	RINGBUF_RESERVE = 131, RINGBUF_SUBMIT = 132, SKC_TO_UNIX_SOCK = 178, DYNPTR_FROM_MEM = 197,
	LOOP = 181, RESERVE_DYNPTR = 198, INODE_STORAGE_DELETE = 146, TASK_STORAGE_DELETE = 157, FUNC_IP = 173,
	KPTR_XCHG = 194, BAD_ARG_TYPE = 120, SLEEPER = 113, CTX_READER = 17, MAP_ONLY = 15, ALIGNED_READER = 16, PEEK = 89, TIMER_INIT = 169, STR_READER = 21, LOCK_OTHER = 23, VALUE_OR_NULL = 24, SK_REDIRECT_MAP = 52,
	REDIRECT_MAP = 51, SNPRINTF = 165, PROBE_READ_STR = 45, ODD_RETURN = 20,
	SK_REDIRECT_HASH = 72, BTF_READER = 27, NOT_ALLOWED = 14, STORE_BYTES = 9, STORE_BYTES_BAD = 10, SUBMIT_DYNPTR = 199, RINGBUF_DYNPTR_READER = 6, DYNPTR_READ = 201, DYNPTR_DATA = 203, MISCONFIGURED = 100,
};

// Gives the prototypes a non-null function address. The programs here are verified and freed, not
// run, so what it returns has no effect on a test.
u64 nop_helper(u64, u64, u64, u64, u64) { return 0; }
u32 zero_btf_id;

// The casts bring the enumerators to u32 so that flags from different enums can be joined. MEM_RO
// is memory the helper only reads, so stack bytes must be written beforehand; MEM_OUT may be
// unwritten before the call and counts as written after it.
constexpr u32 MEM_RO = (u32)ARG_PTR_TO_MEM | MEM_RDONLY;
constexpr u32 MEM_OUT = (u32)ARG_PTR_TO_MEM | MEM_UNINIT | ARG_MEM_WRITE;
constexpr u32 DYNPTR = ARG_PTR_TO_DYNPTR;

// Builds a prototype from a return type and its argument types in register order, R1 first.
// Arguments not listed stay zero from the initialiser, which means "not used". The list is not
// checked for length, so it may hold at most five types, one for each argument register.
struct bpf_func_proto proto(u32 ret, std::initializer_list<u32> args)
{
	struct bpf_func_proto p = {};
	p.func = nop_helper;
	p.ret_type = ret;
	int i = 0;
	for (u32 a : args)
		p.arg_type[i++] = a;
	return p;
}

// A table of prototypes indexed by helper id, with a parallel flag saying which entries were
// filled in, so that a zeroed entry is not mistaken for a real prototype. The single instance
// lives as long as the test binary, which matters because syscall_func_proto hands out pointers
// into it.
struct protos {
	struct bpf_func_proto by_id[BPF_FUNC_ID_MAX + 1] = {};
	bool offered[BPF_FUNC_ID_MAX + 1] = {};
	// Copies the prototype, so a caller may change its local variable and add it again under
	// another id. The id is used as an index unchecked and must lie in 0 to BPF_FUNC_ID_MAX.
	void add(int id, const struct bpf_func_proto &p)
	{
		by_id[id] = p;
		offered[id] = true;
	}
	protos()
	{
		// The maybe-null flag forces a program to test R0 before reading through it; the lookup
		// rows in references_and_locks rest on this.
		add(LOOKUP, proto((u32)RET_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY}));
		add(UPDATE, proto(RET_INTEGER, {ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING}));
		// ARG_CONST_SIZE refuses a size that may be 0, whereas the _OR_ZERO form on the next
		// helper accepts it. The pair lets memory_and_size_arguments try both sides of that rule.
		add(MEM_WRITER, proto(RET_INTEGER, {MEM_OUT, ARG_CONST_SIZE, ARG_ANYTHING}));
		add(MAYBE_NULL_READER, proto(RET_INTEGER, {MEM_RO | PTR_MAYBE_NULL, ARG_CONST_SIZE_OR_ZERO}));
		add(RANDOM, proto(RET_INTEGER, {ARG_ANYTHING}));
		add(CPU_ID, proto(RET_INTEGER, {}));
		add(TAIL_CALL, proto(RET_VOID, {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING}));
		add(PERF_OUTPUT, proto(RET_INTEGER, {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, MEM_RO,
						     ARG_CONST_SIZE_OR_ZERO}));
		add(GET_STACK, proto(RET_INTEGER, {ARG_PTR_TO_CTX, MEM_OUT, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING}));
		// There is no maybe-null flag here, so the returned value may be read at once, without a
		// null test.
		add(LOCAL_STORAGE, proto(RET_PTR_TO_MAP_VALUE, {ARG_CONST_MAP_PTR, ARG_ANYTHING}));
		struct bpf_func_proto lock = proto(RET_VOID, {ARG_PTR_TO_SPIN_LOCK});
		// A spin lock has no type id that a prototype could name. The verifier's prototype check
		// expects this poison value in its place and refuses a lock argument without it.
		lock.arg1_btf_id = (u32 *)BPF_PTR_POISON;
		add(SPIN_LOCK, lock);
		add(SPIN_UNLOCK, lock);
		// MEM_RINGBUF marks the result as a record that must be handed back; the submit helper's
		// ARG_PTR_TO_RINGBUF_MEM with OBJ_RELEASE is its counterpart. Between the two calls the
		// program holds a reference, and exiting with it is refused.
		add(RINGBUF_RESERVE, proto((u32)RET_PTR_TO_MEM | PTR_MAYBE_NULL | MEM_RINGBUF,
					   {ARG_CONST_MAP_PTR, ARG_CONST_ALLOC_SIZE_OR_ZERO, ARG_ANYTHING}));
		add(RINGBUF_SUBMIT, proto(RET_VOID, {(u32)ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE, ARG_ANYTHING}));
		struct bpf_func_proto regs = proto(RET_PTR_TO_BTF_ID, {});
		// The pointer must be set, but the id it points to is 0, which names no type, so a call to
		// this helper fails when its result is worked out.
		regs.ret_btf_id = &zero_btf_id;
		add(SKC_TO_UNIX_SOCK, regs);
		// MEM_UNINIT on a dynptr argument means that the helper creates the dynptr in those stack
		// slots. MEM_RDONLY, used by the readers below, means that an existing one is only looked
		// at, and OBJ_RELEASE that it is consumed.
		add(DYNPTR_FROM_MEM, proto(RET_INTEGER, {MEM_RO, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
							 DYNPTR | DYNPTR_TYPE_LOCAL | MEM_UNINIT}));
		add(RESERVE_DYNPTR, proto(RET_INTEGER, {ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING,
							DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_UNINIT}));
		add(SUBMIT_DYNPTR, proto(RET_VOID, {DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE, ARG_ANYTHING}));
		add(DYNPTR_READ, proto(RET_INTEGER, {MEM_OUT, ARG_CONST_SIZE_OR_ZERO, DYNPTR | MEM_RDONLY, ARG_ANYTHING,
						     ARG_ANYTHING}));
		add(DYNPTR_DATA, proto((u32)RET_PTR_TO_MEM | PTR_MAYBE_NULL, {DYNPTR | MEM_RDONLY, ARG_ANYTHING,
									 ARG_CONST_ALLOC_SIZE_OR_ZERO}));
		add(RINGBUF_DYNPTR_READER, proto(RET_INTEGER, {DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_RDONLY}));
		add(LOOP, proto(RET_INTEGER, {ARG_ANYTHING, ARG_PTR_TO_FUNC, (u32)ARG_PTR_TO_STACK | PTR_MAYBE_NULL,
					      ARG_ANYTHING}));
		// This helper and the next have identical prototypes, so a difference in the maps they
		// accept can come only from the rules tied to their ids.
		add(INODE_STORAGE_DELETE, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		add(TASK_STORAGE_DELETE, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		add(FUNC_IP, proto(RET_INTEGER, {ARG_PTR_TO_CTX}));
		// The second argument gives up ownership of the object and may be null; the result passes
		// ownership of the field's old object to the program, which is why it may be null as well.
		struct bpf_func_proto xchg = proto((u32)RET_PTR_TO_BTF_ID | PTR_MAYBE_NULL,
						   {ARG_PTR_TO_KPTR, (u32)ARG_PTR_TO_BTF_ID | OBJ_RELEASE | PTR_MAYBE_NULL});
		xchg.arg2_btf_id = &zero_btf_id;
		add(KPTR_XCHG, xchg);
		// A bare number that is not among the argument types the verifier handles, to reach its
		// internal-error answer.
		add(BAD_ARG_TYPE, proto(RET_INTEGER, {23}));
		struct bpf_func_proto sleeper = proto(RET_INTEGER, {});
		sleeper.might_sleep = true;
		add(SLEEPER, sleeper);
		struct bpf_func_proto not_allowed = proto(RET_INTEGER, {});
		// The predicate refuses whatever program asks, so the verifier finds the prototype and
		// still rejects the call.
		not_allowed.allowed = [](const struct bpf_prog *) { return false; };
		add(NOT_ALLOWED, not_allowed);
		// Helpers that may move packet data take the context first.
		add(STORE_BYTES, proto(RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING}));
		add(STORE_BYTES_BAD, proto(RET_INTEGER, {ARG_ANYTHING, ARG_ANYTHING}));
		add(CTX_READER, proto(RET_INTEGER, {MEM_RO, ARG_CONST_SIZE}));
		add(MAP_ONLY, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		// A fixed-size argument takes its size from arg1_size rather than from a following
		// register. With ARG_MEM_ALIGNED the pointer must also be a multiple of that size: offset
		// 8 of a value passes, offset 4 does not.
		struct bpf_func_proto aligned = proto(RET_INTEGER, {MEM_RO | MEM_FIXED_SIZE | ARG_MEM_ALIGNED});
		aligned.arg1_size = 8;
		add(ALIGNED_READER, aligned);
		// One prototype serves two meanings: with a queue the value is output, with a bloom filter
		// it is input. The verifier has to change the argument's type according to the map it sees
		// in R1.
		add(PEEK, proto(RET_INTEGER, {ARG_CONST_MAP_PTR, (u32)ARG_PTR_TO_MAP_VALUE | MEM_UNINIT | ARG_MEM_WRITE}));
		add(TIMER_INIT, proto(RET_INTEGER, {ARG_PTR_TO_TIMER, ARG_CONST_MAP_PTR, ARG_ANYTHING}));
		add(STR_READER, proto(RET_INTEGER, {ARG_PTR_TO_CONST_STR}));
		// The same prototype as the lock and unlock helpers, under an id that is neither, to show
		// that the verifier recognises locking by id and not by argument type alone.
		struct bpf_func_proto lock_other = proto(RET_VOID, {ARG_PTR_TO_SPIN_LOCK});
		lock_other.arg1_btf_id = (u32 *)BPF_PTR_POISON;
		add(LOCK_OTHER, lock_other);
		add(VALUE_OR_NULL, proto(RET_INTEGER, {ARG_CONST_MAP_PTR, (u32)ARG_PTR_TO_MAP_VALUE | PTR_MAYBE_NULL}));
		add(SK_REDIRECT_MAP, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		add(REDIRECT_MAP, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		add(PROBE_READ_STR, proto(RET_INTEGER, {MEM_OUT, ARG_CONST_SIZE, ARG_ANYTHING}));
		// 99 is not a return type the verifier knows; the arguments are empty, so the check gets
		// as far as the result before it fails.
		add(ODD_RETURN, proto(99, {}));
		// The last two arguments are an array of values and its length in bytes;
		// helper_arguments_by_register tries a length that is not a multiple of 8.
		add(SNPRINTF, proto(RET_INTEGER, {MEM_OUT, ARG_CONST_SIZE, ARG_PTR_TO_CONST_STR, MEM_RO | PTR_MAYBE_NULL,
						  ARG_CONST_SIZE_OR_ZERO}));
		add(SK_REDIRECT_HASH, proto(RET_INTEGER, {ARG_CONST_MAP_PTR}));
		struct bpf_func_proto btf_reader = proto(RET_INTEGER, {ARG_PTR_TO_BTF_ID});
		btf_reader.arg1_btf_id = &zero_btf_id;
		add(BTF_READER, btf_reader);
		// Memory with neither a fixed size nor a size argument after it.
		add(MISCONFIGURED, proto(RET_INTEGER, {MEM_RO, ARG_ANYTHING}));
	}
} all_protos;

// A system-call program is offered everything but the packet helpers; the test type all of it.
const struct bpf_func_proto *syscall_func_proto(int id, const struct bpf_prog *)
{
	// The bounds are tested before the id is used as an index; the order of the conditions keeps a
	// negative or too large id from reading outside the table. A null result makes the verifier
	// answer "unknown func".
	if (id == SKB_LOAD_BYTES || id < 0 || id > BPF_FUNC_ID_MAX || !all_protos.offered[id])
		return nullptr;
	// The pointer leads into the static table, so it stays valid for as long as the verifier keeps
	// it.
	return &all_protos.by_id[id];
}
// The context: 16 bytes any access may reach.
bool syscall_is_valid_access(int off, int size, int, const struct bpf_prog *, struct bpf_insn_access_aux *)
{
	// The end of the access is compared, not its start: 4 bytes at 12 end at 16 and pass, 1 byte
	// at 16 ends at 17 and is refused. Reads and writes are treated alike.
	return off >= 0 && size > 0 && off + size <= 16;
}
// The remaining hooks are null, so context accesses are not rewritten. For such a type the
// verifier checks a helper's context buffer through is_valid_access on its last byte, which
// read_only_buffer_to_a_writing_helper relies on.
const struct bpf_verifier_ops syscall_ops = {syscall_func_proto, syscall_is_valid_access, nullptr, nullptr, nullptr,
					     nullptr};
// A copy of the test type's record with one hook replaced. It has static storage because the
// verifier's override table keeps a pointer to it, and saved_test_ops remembers what to put back.
struct bpf_verifier_ops test_ops_with_helpers;
const struct bpf_verifier_ops *saved_test_ops;

// Maps by index: 0 array (16-byte values), 1 hash, 2 program array, 3 read-only for
// programs, 4 ring buffer, 5 a spin lock at 4 with type information, 6 the
// same lock without it, 7 cgroup storage.
enum { ARRAY, HASH, PROG_ARRAY, RDONLY, RINGBUF, LOCKED, LOCKED_NO_BTF, CGROUP_STORAGE, QUEUE, BLOOM, USER_RINGBUF, STRINGS, STRINGS_NO_ADDR, NR_MAPS };
// The position in this array is also the descriptor number that programs use: bpf_test_bind_maps
// receives the maps in this order, and map_ptr() and map_value() put the index where a descriptor
// would go. Reordering the enum without the set-up code would give programs a different map.
struct bpf_test_map maps[NR_MAPS];
// Shared by the maps LOCKED and LOCKED_NO_BTF and by a map local to a later test. The suite owns
// it: it is allocated in SetUpTestSuite and freed in TearDownTestSuite.
struct btf_record *lock_rec;
// Only whether a map has type information is asked here.
u64 fake_btf[8];

// The fixture holds no state for a single test; the maps, the lock record and the two overridden
// verifier records are set up once and shared by the tests. A test that changes any of them must
// restore it, as syscall_type_record does.
class verifier_helper : public ::testing::Test {
public:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
		// A descriptor table is needed later, when kptr_exchange_type_match opens a descriptor for
		// type information and closes it again.
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
		bpf_test_prog_type_install();
		// The current record is saved after the install call and before it is overridden. The copy
		// keeps the test type's own context rules and changes only the helper lookup.
		saved_test_ops = bpf_verifier_test_ops[TEST];
		test_ops_with_helpers = *saved_test_ops;
		test_ops_with_helpers.get_func_proto = syscall_func_proto;
		bpf_verifier_test_ops[TEST] = &test_ops_with_helpers;
		bpf_verifier_test_ops[SYSCALL] = &syscall_ops;
		// The record ends in an array of fields whose storage is not part of its size, so room for
		// one field is added. Zeroed memory leaves the parts not set below empty.
		lock_rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
		lock_rec->cnt = 1;
		// The mask, the direct offset and the field entry describe the same lock and must agree. A
		// negative offset means that the value has no timer or reference count.
		lock_rec->field_mask = BPF_SPIN_LOCK;
		lock_rec->spin_lock_off = 4;
		lock_rec->timer_off = -EINVAL;
		lock_rec->refcount_off = -EINVAL;
		// The lock takes 4 bytes at offset 4, so bytes 0 to 3 and 8 to 15 of the 16-byte value
		// stay free for plain data.
		lock_rec->fields[0] = {4, 4, BPF_SPIN_LOCK, {}};
		bpf_test_map_init(&maps[ARRAY], 16);
		bpf_test_map_init(&maps[HASH], 16);
		// bpf_test_map_init sets up a plain map; the type and sizes are changed by hand
		// afterwards. The verifier matches helpers against map_type, so this number is what makes
		// the entry a hash map in the tests.
		maps[HASH].map.map_type = 1;
		bpf_test_map_init(&maps[PROG_ARRAY], 4);
		maps[PROG_ARRAY].map.map_type = 3;
		// Four entries make 3 the last valid index and 4 the first invalid one; the tail-call
		// cases use both.
		maps[PROG_ARRAY].map.max_entries = 4;
		bpf_test_map_init(&maps[RDONLY], 16, BPF_F_RDONLY_PROG);
		bpf_test_map_init(&maps[RINGBUF], 0);
		maps[RINGBUF].map.map_type = 27;
		maps[RINGBUF].map.key_size = 0;
		maps[RINGBUF].map.max_entries = 4096;
		bpf_test_map_init(&maps[LOCKED], 16, 0, false, lock_rec);
		// Not a real type object: only the pointer being non-null counts in these tests, and
		// nothing may look inside it.
		maps[LOCKED].map.btf = (struct btf *)fake_btf;
		bpf_test_map_init(&maps[LOCKED_NO_BTF], 16, 0, false, lock_rec);
		// The name shows up in the refusal for a missing type record ("map 'nobtf' has to have
		// BTF"). The other maps have no name set here, and the expected messages for them show
		// empty quotes.
		strscpy(maps[LOCKED_NO_BTF].map.name, "nobtf", sizeof(maps[LOCKED_NO_BTF].map.name));
		bpf_test_map_init(&maps[CGROUP_STORAGE], 16);
		maps[CGROUP_STORAGE].map.map_type = 19;
		bpf_test_map_init(&maps[QUEUE], 8);
		maps[QUEUE].map.map_type = 22;
		maps[QUEUE].map.key_size = 0;
		bpf_test_map_init(&maps[BLOOM], 8);
		maps[BLOOM].map.map_type = 30;
		maps[BLOOM].map.key_size = 0;
		bpf_test_map_init(&maps[USER_RINGBUF], 0);
		maps[USER_RINGBUF].map.map_type = 31;
		maps[USER_RINGBUF].map.key_size = 0;
		// "ab" at 0, then bytes without an end.
		bpf_test_map_init(&maps[STRINGS], 16, BPF_F_RDONLY_PROG, true);
		// Exactly 16 bytes are copied: "ab", its terminator, then 13 times 'c'. A string read from
		// offset 0 ends at 2, while one read from offset 3 runs to the end of the value without a
		// terminator.
		memcpy(maps[STRINGS].value, "ab\0cccccccccccccc", 16);
		// The same strings in a map whose values have no fixed address.
		static struct bpf_map_ops no_addr_ops;
		// The operations are copied and one is removed, so that the map differs from STRINGS only
		// in having no direct value address. The copy is static because the map keeps pointing to
		// it after this function returns.
		no_addr_ops = *maps[STRINGS].map.ops;
		no_addr_ops.map_direct_value_addr = nullptr;
		bpf_test_map_init(&maps[STRINGS_NO_ADDR], 16, BPF_F_RDONLY_PROG, true);
		maps[STRINGS_NO_ADDR].map.ops = &no_addr_ops;
		memcpy(maps[STRINGS_NO_ADDR].value, "ab", 3);
		std::vector<struct bpf_map *> v;
		// The vector follows the enum order, which gives each map its descriptor number. Binding
		// comes last, when types, records and contents are in place.
		for (auto &m : maps)
			v.push_back(&m.map);
		bpf_test_bind_maps(v);
	}
	static void TearDownTestSuite()
	{
		// The maps are unbound before lock_rec is freed, since two of them still point to it. The
		// verifier records are put back too, so that tests outside this suite see the usual
		// program types.
		bpf_test_bind_maps({});
		bpf_verifier_test_ops[TEST] = saved_test_ops;
		bpf_verifier_test_ops[SYSCALL] = nullptr;
		kfree(lock_rec);
	}
};

// What check() reports: the verifier's return value, the whole log, and the last log line before
// the statistics. An accepted program is expected to leave that line empty.
struct result {
	int err;
	std::string log;
	std::string last;
};

// Sends a whole program through bpf_check, as a load would, and returns the outcome with its log.
// The buffer at LOG_BUF is reused on each call, so the log is copied into the result before
// returning.
result check(const prog &p, u32 type, kernel_cap_t caps, u32 log_level = 1)
{
	host_user_reset();
	struct bpf_prog *fp = make(p);
	fp->type = type;
	// Sleeping helpers are accepted in a sleepable program only, which makes the program type
	// decide the outcome of the two "sleeping helper" rows.
	fp->aux->sleepable = type == SYSCALL;
	union bpf_attr attr = {};
	attr.prog_type = type;
	attr.log_level = log_level;
	attr.log_size = LOG_SIZE;
	attr.log_buf = LOG_BUF;
	int err;
	{
		// The capabilities hold for this block only: the verifier runs with them, while making and
		// freeing the program happen as the test's usual user.
		as_user who(0, 0, caps);
		// The program is passed by address because verification may replace it with a rewritten
		// copy; the pointer freed below is therefore the one left in fp.
		err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
	}
	result r{err, std::string((const char *)LOG_BUF), ""};
	bpf_prog_free(fp);
	// The statistics follow the message of interest and are cut off first. For a log "a", "b",
	// "processed 3 insns" on separate lines, head is "a\nb\n", the trailing newline is dropped,
	// and the text after the last remaining newline gives "b". Without the drop, last would be
	// empty.
	size_t stats = r.log.rfind("processed ");
	std::string head = r.log.substr(0, stats == std::string::npos ? r.log.size() : stats);
	if (!head.empty() && head.back() == '\n')
		head.pop_back();
	size_t nl = head.rfind('\n');
	// A log of one line has no newline left, so the whole text is the last line; an empty log
	// gives an empty string.
	r.last = nl == std::string::npos ? head : head.substr(nl + 1);
	return r;
}

// Joins program pieces without adjusting jumps. Jump offsets are relative, so a piece may be moved
// freely as long as the instructions it jumps over keep their number.
prog cat(std::initializer_list<prog> parts)
{
	prog out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
constexpr struct bpf_insn call(s32 id) { return raw(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
constexpr struct bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
// Loading a 64-bit constant takes two instruction slots, and the second one counts in jump
// distances and in the instruction numbers the log reports. The map's index stands in the
// immediate as its descriptor.
prog map_ptr(u8 dst, u32 map) { return {raw(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_FD, 0, (s32)map), raw(0, 0, 0, 0, 0)}; }
prog map_value(u8 dst, u32 map, u32 off = 0)
{
	// The first slot names the map, the second slot's immediate is the offset into the value. The
	// result is a value pointer that needs no null test.
	return {raw(BPF_LD | BPF_IMM | BPF_DW, dst, BPF_PSEUDO_MAP_VALUE, 0, (s32)map), raw(0, 0, 0, 0, (s32)off)};
}
// Two instructions long, and many programs depend on it: a conditional jump of 2 right before it
// skips this early exit, for instance when a lookup returned a non-null pointer.
const prog ret0 = {mov64_imm(R0, 0), exit_insn()};
// A zeroed key at fp-8 in R2.
const prog key = {st(BPF_DW, FP, -8, 0), mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8)};
// R0 = a value of map, or the program ends on null.
prog lookup(u32 map) { return cat({map_ptr(R1, map), key, {call(LOOKUP), jmp_imm(BPF_JNE, R0, 0, 2)}, ret0}); }
// R0 = an unknown scalar.
const prog random_r0 = {mov64_imm(R1, 0), call(RANDOM)};
// R0 = a ring-buffer record of 8 bytes, maybe null.
prog reserve() { return cat({map_ptr(R1, RINGBUF), {mov64_imm(R2, 8), mov64_imm(R3, 0), call(RINGBUF_RESERVE)}}); }
// R0 = 0 unless the program goes wrong.
constexpr struct bpf_insn trap() { return ldx(BPF_W, R0, R0, 0); }

// One program and what the verifier should say about it. The last line is compared exactly, also
// for accepted programs, where it is empty.
struct row {
	const char *name;
	prog p;
	u32 type;
	int err;
	std::string last;
	kernel_cap_t caps = ROOT;
	/* A line the log holds before the last one. */
	std::string also = "";
};

// Checks each row and goes on after a mismatch, so one run shows the failing rows together, each
// with its name.
void run_rows(const std::vector<row> &rows)
{
	for (const auto &c : rows) {
		result r = check(c.p, c.type, c.caps);
		// Only the final 3000 characters of the log are printed on failure, since the verdict
		// stands at the end.
		EXPECT_EQ(r.err, c.err) << c.name << "\n" << r.log.substr(r.log.size() > 3000 ? r.log.size() - 3000 : 0);
		EXPECT_EQ(r.last, c.last) << c.name;
		// The newline is part of the search, so the expected text must reach the end of its line
		// and a longer offset cannot match by accident.
		if (!c.also.empty())
			EXPECT_NE(r.log.find(c.also + "\n"), std::string::npos) << c.name << "\n" << r.log;
	}
}

// Goes from finding the prototype, through matching map, helper and arguments, to rules tied to
// single helpers. Many rows come in pairs that differ in one detail, so that the accepted one
// proves the refusal of the other comes from that detail.
TEST_F(verifier_helper, helper_ids_prototypes_and_maps)
{
	// R1 still holds the context at the call, because loading the map writes R2 only. The map type
	// is thus the one thing wrong with this tail call.
	const prog tail_call_hash = cat({{mov64_reg(R6, R1)}, map_ptr(R2, HASH), {mov64_imm(R3, 0), call(TAIL_CALL)}, ret0});
	// In the packet rows R7 is the packet's start and R3 its end; the jump of 3 goes to the final
	// "R0 = 0" when not even one byte is there. The two rows swap only the read and the call. In
	// the two-function tail call, the call at instruction 4 has the immediate 2 and so targets 4 +
	// 1 + 2 = 7, the second ret0. The variable allocation size is masked with 8, which leaves 0 or
	// 8 and therefore no constant.
	run_rows({
		{"id 212", {call(212), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL, "invalid func unknown#212"},
		{"id -1", {call(-1), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL, "invalid func unknown#-1"},
		{"id 211 not offered", {call(211), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL,
		 "unknown func bpf_cgrp_storage_delete#211"},
		{"packet helper in a system-call program", {call(SKB_LOAD_BYTES), mov64_imm(R0, 0), exit_insn()}, SYSCALL,
		 -EINVAL, "unknown func bpf_skb_load_bytes#26"},
		{"argument type outside the table", {call(BAD_ARG_TYPE), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EFAULT,
		 "verifier internal error: unsupported arg type 23"},
		{"sleeping helper, sleepable program", {call(SLEEPER), mov64_imm(R0, 0), exit_insn()}, SYSCALL, 0, ""},
		{"sleeping helper, program that may not sleep", {call(SLEEPER), mov64_imm(R0, 0), exit_insn()}, TEST,
		 -EINVAL, "helper call might sleep in a non-sleepable prog"},
		{"helper its predicate refuses", {call(NOT_ALLOWED), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL,
		 "helper call is not allowed in probe"},
		{"packet-moving helper without the context first",
		 {mov64_imm(R1, 0), mov64_imm(R2, 0), call(STORE_BYTES_BAD), mov64_imm(R0, 0), exit_insn()}, TEST, -EINVAL,
		 "kernel subsystem misconfigured func bpf_l3_csum_replace#10: r1 != ctx"},
		// Packet pointers die at a call that may move the data.
		{"packet pointer after the data moved",
		 {ldx(BPF_W, R7, R1, 0), ldx(BPF_W, R3, R1, 4), mov64_reg(R2, R7), alu64_imm(BPF_ADD, R2, 1),
		  jmp_reg(BPF_JGT, R2, R3, 3), mov64_imm(R2, 0), call(STORE_BYTES), ldx(BPF_B, R0, R7, 0), mov64_imm(R0, 0),
		  exit_insn()},
		 TEST, -EACCES, "R7 invalid mem access 'scalar'"},
		{"packet pointer before the data moved",
		 {ldx(BPF_W, R7, R1, 0), ldx(BPF_W, R3, R1, 4), mov64_reg(R2, R7), alu64_imm(BPF_ADD, R2, 1),
		  jmp_reg(BPF_JGT, R2, R3, 3), ldx(BPF_B, R0, R7, 0), mov64_imm(R2, 0), call(STORE_BYTES), mov64_imm(R0, 0),
		  exit_insn()},
		 TEST, 0, ""},
		{"writing helper into a map read-only for programs",
		 cat({map_value(R1, RDONLY), {mov64_imm(R2, 8), mov64_imm(R3, 0), call(MEM_WRITER)}, ret0}), SYSCALL, -EACCES,
		 "write into map forbidden, value_size=16 off=0 size=8"},
		{"aligned argument at 8", cat({map_value(R1, ARRAY, 8), {call(ALIGNED_READER)}, ret0}), SYSCALL, 0, ""},
		{"aligned argument at 4", cat({map_value(R1, ARRAY, 4), {call(ALIGNED_READER)}, ret0}), SYSCALL, -EACCES,
		 "misaligned value access off (0x0; 0x0)+4+0 size 8"},
		// A queue's peek fills the value; a bloom filter's reads it.
		{"queue peek into unwritten stack",
		 cat({map_ptr(R1, QUEUE), {mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8), call(PEEK)}, ret0}), TEST, 0, "",
		 BPF_ONLY},
		{"bloom filter peek of unwritten stack",
		 cat({map_ptr(R1, BLOOM), {mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8), call(PEEK)}, ret0}), TEST, -EACCES,
		 "invalid indirect read from stack R2 off -8+0 size 8", BPF_ONLY},
		{"a map no helper restricts", cat({map_ptr(R1, ARRAY), {call(MAP_ONLY)}, ret0}), SYSCALL, 0, ""},
		{"user ring buffer to another helper", cat({map_ptr(R1, USER_RINGBUF), {call(MAP_ONLY)}, ret0}), SYSCALL,
		 -EINVAL, "cannot pass map_type 31 into func bpf_get_current_uid_gid#15"},
		{"timer in a map without one", cat({map_value(R1, LOCKED), map_ptr(R2, LOCKED), {mov64_imm(R3, 0), call(TIMER_INIT)}, ret0}),
		 SYSCALL, -EINVAL, "map '' has no valid bpf_timer"},
		{"variable allocation size",
		 cat({random_r0, {mov64_reg(R2, R0), alu64_imm(BPF_AND, R2, 8)}, map_ptr(R1, RINGBUF),
		      {mov64_imm(R3, 0), call(RINGBUF_RESERVE)}, ret0}),
		 SYSCALL, -EACCES, "R2 is not a known constant'"},
		{"string in a frozen read-only map", cat({map_value(R1, STRINGS), {call(STR_READER)}, ret0}), SYSCALL, 0, ""},
		{"string without its end", cat({map_value(R1, STRINGS, 3), {call(STR_READER)}, ret0}), SYSCALL, -EINVAL,
		 "string is not zero-terminated"},
		{"string in a writable map", cat({map_value(R1, ARRAY), {call(STR_READER)}, ret0}), SYSCALL, -EACCES,
		 "R1 does not point to a readonly map'"},
		{"string in a read-only map not frozen", cat({map_value(R1, RDONLY), {call(STR_READER)}, ret0}), SYSCALL,
		 -EACCES, "R1 does not point to a readonly map'"},
		{"looked-up string", cat({lookup(STRINGS), {mov64_reg(R1, R0), call(STR_READER)}, ret0}), SYSCALL, 0, ""},
		{"looked-up string of a map without value addresses",
		 cat({lookup(STRINGS_NO_ADDR), {mov64_reg(R1, R0), call(STR_READER)}, ret0}), SYSCALL, -EACCES,
		 "no direct value access support for this map type"},
		{"spin lock to another helper", cat({map_value(R1, LOCKED, 4), {call(LOCK_OTHER)}, ret0}), SYSCALL, -EFAULT,
		 "verifier internal error"},
		{"map value or null: null", cat({map_ptr(R1, ARRAY), {mov64_imm(R2, 0), call(VALUE_OR_NULL)}, ret0}), SYSCALL,
		 0, ""},
		{"map value or null: 8 bytes of 16",
		 cat({map_ptr(R1, ARRAY), {st(BPF_DW, FP, -8, 0), mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8),
					  call(VALUE_OR_NULL)}, ret0}),
		 SYSCALL, -EINVAL, "invalid indirect access to stack R2 off=-8 size=16"},
		{"tail call in a program of one function",
		 cat({map_ptr(R2, PROG_ARRAY), {mov64_imm(R3, 0), call(TAIL_CALL)}, ret0}), TEST, 0, ""},
		{"memory without a size", {call(MISCONFIGURED), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL,
		 "kernel subsystem misconfigured func bpf_tcp_check_syncookie#100"},
		{"hash map to the tail call", tail_call_hash, TEST, -EINVAL, "kernel subsystem misconfigured verifier"},
		{"hash map to perf event output",
		 cat({map_ptr(R2, HASH), {mov64_imm(R3, 0), mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -8), st(BPF_DW, FP, -8, 0),
					  mov64_imm(R5, 8), call(PERF_OUTPUT)}, ret0}),
		 TEST, -EINVAL, "cannot pass map_type 1 into func bpf_perf_event_output#25"},
		{"update of a map read-only for programs",
		 cat({map_ptr(R1, RDONLY), key, {st(BPF_DW, FP, -16, 0), st(BPF_DW, FP, -24, 0), mov64_reg(R3, FP),
						 alu64_imm(BPF_ADD, R3, -24), mov64_imm(R4, 0), call(UPDATE)}, ret0}),
		 SYSCALL, -EACCES, "write into map forbidden"},
		{"update of a writable map",
		 cat({map_ptr(R1, ARRAY), key, {st(BPF_DW, FP, -16, 0), st(BPF_DW, FP, -24, 0), mov64_reg(R3, FP),
						alu64_imm(BPF_ADD, R3, -24), mov64_imm(R4, 0), call(UPDATE)}, ret0}),
		 SYSCALL, 0, ""},
		// The trap after the test is never reached: R0 is the constant 0.
		{"processor id is 0", {call(CPU_ID), jmp_imm(BPF_JEQ, R0, 0, 1), trap(), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, 0, ""},
		{"stack dump",
		 {st(BPF_DW, FP, -8, 0), mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8), mov64_imm(R3, 8), mov64_imm(R4, 0),
		  call(GET_STACK), mov64_imm(R0, 0), exit_insn()},
		 TEST, -ENOTSUPP, "func bpf_get_stack#67 not supported without CONFIG_PERF_EVENTS"},
		{"scalar map key", cat({map_ptr(R1, ARRAY), {mov64_imm(R2, 0), call(LOOKUP)}, ret0}), SYSCALL, -EACCES,
		 "R2 type=scalar expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf, trusted_ptr_"},
		{"pointer as a plain argument", {mov64_reg(R1, FP), call(RANDOM), mov64_imm(R0, 0), exit_insn()}, SYSCALL,
		 -EACCES, "R1 leaks addr into helper function", BPF_ONLY},
		{"pointer as a plain argument, leaks allowed", {mov64_reg(R1, FP), call(RANDOM), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, 0, ""},
		{"tail call in a program of two functions",
		 cat({map_ptr(R2, PROG_ARRAY), {mov64_imm(R3, 0), call(TAIL_CALL), raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 2)},
		      ret0, ret0}),
		 TEST, -EINVAL, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls"},
		{"tail call holding a reference",
		 cat({{mov64_reg(R6, R1)}, reserve(), {mov64_reg(R7, R0), mov64_reg(R1, R6)}, map_ptr(R2, PROG_ARRAY),
		      {mov64_imm(R3, 0), call(TAIL_CALL)}, ret0}),
		 TEST, -EINVAL, "tail_call would lead to reference leak"},
		{"local storage with flags",
		 cat({map_ptr(R1, CGROUP_STORAGE), {mov64_imm(R2, 1), call(LOCAL_STORAGE)}, ret0}), TEST, -EINVAL,
		 "get_local_storage() doesn't support non-zero flags"},
		{"local storage without flags",
		 cat({map_ptr(R1, CGROUP_STORAGE), {mov64_imm(R2, 0), call(LOCAL_STORAGE), ldx(BPF_W, R0, R0, 12)}, ret0}),
		 TEST, 0, ""},
		// No kernel type ids: a helper returning a kernel object by id never passes.
		{"kernel object result", {call(SKC_TO_UNIX_SOCK), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL,
		 "invalid return type 8 of func bpf_skc_to_unix_sock#178"},
	});
}


// R2 = an unknown size in [lo, hi] (lo 0 or 1), R1 = a 64-byte stack buffer, R3 = 0.
prog sized(s32 hi, bool nonzero)
{
	// Starts from an unknown scalar, as a constant size would not exercise the range checks. The
	// copy in R2 is the one narrowed below, and it is also the register that the helper takes its
	// size from.
	prog p = cat({random_r0, {mov64_reg(R2, R0)}});
	// Setting the low bit raises the smallest possible value from 0 to 1, which the helper needs
	// because its size argument must not be 0.
	if (nonzero)
		p.push_back(alu64_imm(BPF_OR, R2, 1));
	// The unsigned comparison caps the size and skips the early exit. For hi = 65 the range is [1,
	// 65], and 65 bytes from fp-64 end one byte past the top of the stack, so the verifier must
	// judge by the maximum and not by the minimum.
	return cat({p, {jmp_imm(BPF_JLE, R2, hi, 2)}, ret0,
		    {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -64), mov64_imm(R3, 0), call(MEM_WRITER)}, ret0});
}

// The sizes lie on both sides of each limit. A maximum of 2^29 is refused as unbounded; 2^29 - 1 =
// 536870911 passes that test and fails only against the 64-byte buffer, which shows in the
// different message. For a map value, offset 8 plus 8 bytes just fits into 16 and 9 bytes do not.
TEST_F(verifier_helper, memory_and_size_arguments)
{
	run_rows({
		{"[1, 64] into 64 bytes", sized(64, true), SYSCALL, 0, ""},
		{"[1, 65] into 64 bytes", sized(65, true), SYSCALL, -EINVAL, "invalid indirect access to stack R1 off=-64 size=65"},
		{"[0, 64] without zero size", sized(64, false), SYSCALL, -EACCES, "R2 invalid zero-sized read: u64=[0,64]"},
		{"umax 2^29", sized(0x20000000, true), SYSCALL, -EACCES,
		 "R2 unbounded memory access, use 'var &= const' or 'if (var < const)'"},
		{"umax 2^29 - 1", sized(0x1fffffff, true), SYSCALL, -EINVAL,
		 "invalid indirect access to stack R1 off=-64 size=536870911"},
		{"negative size", {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -8), mov64_imm(R2, -1), mov64_imm(R3, 0),
				   call(MEM_WRITER), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, -EACCES, "R2 min value is negative, either use unsigned or 'var &= const'"},
		{"null with size 0", {mov64_imm(R1, 0), mov64_imm(R2, 0), call(MAYBE_NULL_READER), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, 0, ""},
		{"null with size 1", {mov64_imm(R1, 0), mov64_imm(R2, 1), call(MAYBE_NULL_READER), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, -EACCES, "R1 type=scalar expected=fp"},
		{"8 bytes at 8 of a 16-byte value",
		 cat({map_value(R1, ARRAY, 8), {mov64_imm(R2, 8), mov64_imm(R3, 0), call(MEM_WRITER)}, ret0}), SYSCALL, 0, ""},
		{"9 bytes at 8 of a 16-byte value",
		 cat({map_value(R1, ARRAY, 8), {mov64_imm(R2, 9), mov64_imm(R3, 0), call(MEM_WRITER)}, ret0}), SYSCALL,
		 -EACCES, "R1 min value is outside of the allowed memory range"},
		// The written bytes count as initialised: reading them back is allowed without CAP_PERFMON.
		{"raw memory initialised by the call",
		 {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), mov64_imm(R2, 16), mov64_imm(R3, 0), call(MEM_WRITER),
		  ldx(BPF_DW, R0, FP, -16), ldx(BPF_DW, R0, FP, -8), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, 0, "", BPF_ONLY},
		{"raw memory beyond the call's bytes",
		 {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), mov64_imm(R2, 8), mov64_imm(R3, 0), call(MEM_WRITER),
		  ldx(BPF_DW, R0, FP, -8), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, -EACCES, "invalid read from stack off -8+0 size 8", BPF_ONLY},
	});
}

// A verifier environment built by hand with one state and one frame, for calling single verifier
// functions without loading a program. Tests use it to set register states that a real program
// could not produce, and to look at the records the functions leave. The object owns what it
// allocates and is not meant to be copied. Walks share LOG_BUF, so a walk's log must be read
// before another walk is made.
struct walk {
	struct bpf_verifier_env *env;
	struct bpf_prog *fp;

	explicit walk(const prog &p)
	{
		host_user_reset();
		// The parentheses zero the environment, so counters and flags not set below start from 0.
		env = new bpf_verifier_env();
		fp = make(p);
		env->prog = fp;
		// One record for each instruction. The tests call check_helper_call with instruction 0, so
		// the record at index 0 is the one they read back, and it survives repeated calls on the
		// same walk.
		env->insn_aux_data =
			(struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
		// These are normally derived from the caller's capabilities; here they are set directly,
		// so no user switch is needed. A test that wants invalidated pointers to become unreadable
		// clears allow_ptr_leaks.
		env->bpf_capable = env->allow_ptr_leaks = env->bypass_spec_v1 = true;
		auto *st = (struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
		// The state counts as one path still being explored, as the verifier's first state does.
		st->branches = 1;
		st->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		env->cur_state = st;
		// Sets up the main function's frame: no call site, frame number 0, function 0. This gives
		// the frame pointer register its type, and tests copy that register to make stack
		// pointers.
		init_func_state(env, st->frame[0], -1, 0, 0);
		// The fixed mode keeps the log from the buffer's start instead of rotating it, so log()
		// can read from LOG_BUF onwards.
		EXPECT_EQ(bpf_vlog_init(&env->log, BPF_LOG_LEVEL1 | BPF_LOG_FIXED, (char __user *)LOG_BUF, LOG_SIZE), 0);
	}
	// The state is released through the verifier's own function, which also frees the frames and
	// the reference lists they have grown. The environment goes last because the other parts are
	// reached through it.
	~walk()
	{
		free_verifier_state(env->cur_state, true);
		kfree(env->insn_aux_data);
		bpf_prog_free(fp);
		delete env;
	}
	// The length comes from the log's position, so nothing has to finish the log first. The text
	// grows over the life of a walk, which is why later comparisons include the earlier messages.
	std::string log() const { return std::string((const char *)LOG_BUF, env->log.end_pos); }
	struct bpf_reg_state *regs() { return cur_regs(env); }
};

// Calls the memory check directly, since buffer pointers and read-only memory are set in the
// registers by hand here. The fifth argument says whether a size of 0 is allowed.
TEST_F(verifier_helper, read_only_buffer_to_a_writing_helper)
{
	walk w({exit_insn()});
	w.regs()[R1].type = (u32)PTR_TO_BUF | MEM_RDONLY;
	EXPECT_EQ(check_helper_mem_access(w.env, R1, 8, BPF_WRITE, false, nullptr), -EACCES);
	EXPECT_EQ(w.log(), "R1 cannot write into rdonly_buf\n");
	// Clearing must come first: it wipes the offset, the ids and the pointer details, so mem_size
	// would be lost if it were set before. The type is set separately. The same order is kept
	// wherever registers are made by hand.
	__mark_reg_known_zero(&w.regs()[R2]);
	w.regs()[R2].type = (u32)PTR_TO_MEM | MEM_RDONLY;
	w.regs()[R2].mem_size = 8;
	EXPECT_EQ(check_helper_mem_access(w.env, R2, 8, BPF_READ, false, nullptr), 0);
	EXPECT_EQ(check_helper_mem_access(w.env, R2, 8, BPF_WRITE, false, nullptr), -EACCES);
	EXPECT_EQ(w.log(), "R1 cannot write into rdonly_buf\nR2 cannot write into rdonly_mem\n");

	// A context without rewriting must reach the last byte asked for.
	walk c({exit_insn()});
	// With these operations the context is 16 bytes long and not rewritten. Asking for 17 bytes is
	// checked at the last one, 17 - 1 = 16, which is the offset in the logged refusal.
	c.env->ops = &syscall_ops;
	__mark_reg_known_zero(&c.regs()[R1]);
	c.regs()[R1].type = PTR_TO_CTX;
	EXPECT_EQ(check_helper_mem_access(c.env, R1, 16, BPF_READ, false, nullptr), 0);
	EXPECT_EQ(check_helper_mem_access(c.env, R1, 17, BPF_READ, false, nullptr), -EACCES);
	// A size of 0 touches no byte, so only the flag decides: accepted when zero is allowed,
	// refused without a message otherwise.
	EXPECT_EQ(check_helper_mem_access(c.env, R1, 0, BPF_READ, true, nullptr), 0);
	EXPECT_EQ(check_helper_mem_access(c.env, R1, 0, BPF_READ, false, nullptr), -EACCES);
	EXPECT_EQ(c.log(), "invalid bpf_context access off=16 size=1\n");
}


// R0 = the locked map's value at R6, maybe null; then the lock at R1 = R6 + 4.
prog locked_value(u32 map) { return cat({map_ptr(R1, map), key, {call(LOOKUP), mov64_reg(R6, R0)}}); }
// R1 is computed anew from R6 before each call because a helper call destroys R1 to R5, while R6
// is kept. The addition of 4 has to match the lock's offset in lock_rec.
const prog lock_r6 = {mov64_reg(R1, R6), alu64_imm(BPF_ADD, R1, 4), call(SPIN_LOCK)};
// Working from the same R6 as lock_r6 matters: the verifier compares the pointer's id as well as
// the map, so a pointer obtained otherwise is taken for another lock.
const prog unlock_r6 = {mov64_reg(R1, R6), alu64_imm(BPF_ADD, R1, 4), call(SPIN_UNLOCK)};

// Whole programs that obtain something and have to test, return or unlock it. Copies of one lookup
// share an id, so a single null test settles them together, while two lookups get two ids. Lock
// rows keep the value in R6, because R0 is overwritten by the lock call.
TEST_F(verifier_helper, references_and_locks)
{
	run_rows({
		// Both copies leave the null test as map values: either may be read.
		{"one lookup, two copies, one test",
		 cat({map_ptr(R1, ARRAY), key, {call(LOOKUP), mov64_reg(R6, R0), jmp_imm(BPF_JEQ, R0, 0, 2),
						ldx(BPF_W, R1, R6, 12), ldx(BPF_W, R1, R0, 12)}, ret0}),
		 SYSCALL, 0, ""},
		// A test of one lookup says nothing of another's.
		{"two lookups, the second tested",
		 cat({map_ptr(R1, ARRAY), key, {call(LOOKUP), mov64_reg(R6, R0)}, map_ptr(R1, ARRAY), key,
		      {call(LOOKUP), jmp_imm(BPF_JEQ, R0, 0, 1), ldx(BPF_W, R1, R6, 0)}, ret0}),
		 SYSCALL, -EACCES, "R6 invalid mem access 'map_value_or_null'"},
		{"a copy read on the null branch",
		 cat({map_ptr(R1, ARRAY), key, {call(LOOKUP), mov64_reg(R6, R0), jmp_imm(BPF_JNE, R0, 0, 3),
						ldx(BPF_W, R1, R6, 0)}, ret0, ret0}),
		 SYSCALL, -EACCES, "R6 invalid mem access 'scalar'"},
		// The result is no map value before its null test.
		{"lookup result read untested",
		 cat({map_ptr(R1, ARRAY), key, {call(LOOKUP), ldx(BPF_W, R1, R0, 0)}, ret0}), SYSCALL, -EACCES,
		 "R0 invalid mem access 'map_value_or_null'"},
		{"reservation dropped on its null branch",
		 cat({reserve(), {jmp_imm(BPF_JNE, R0, 0, 2)}, ret0, {mov64_reg(R1, R0), mov64_imm(R2, 0), call(RINGBUF_SUBMIT)}, ret0}),
		 SYSCALL, 0, ""},
		{"reservation used after submit",
		 cat({reserve(), {jmp_imm(BPF_JNE, R0, 0, 2)}, ret0,
		      {mov64_reg(R6, R0), mov64_reg(R1, R0), mov64_imm(R2, 0), call(RINGBUF_SUBMIT), st(BPF_W, R6, 0, 1)}, ret0}),
		 SYSCALL, -EACCES, "R6 !read_ok", BPF_ONLY},
		{"submit of a pointer never reserved",
		 {mov64_reg(R1, FP), mov64_imm(R2, 0), call(RINGBUF_SUBMIT), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EACCES,
		 "R1 type=fp expected=ringbuf_mem"},
		{"lock, add and unlock",
		 cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6,
		      {ldx(BPF_W, R0, R6, 0), alu64_imm(BPF_ADD, R0, 1), stx(BPF_W, R6, R0, 0)}, unlock_r6, ret0}),
		 SYSCALL, 0, ""},
		{"unlock without a lock", cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, unlock_r6, ret0}),
		 SYSCALL, -EINVAL, "bpf_spin_unlock without taking a lock"},
		// The same value through a pointer of another id.
		{"unlock of a different lock",
		 cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6, map_value(R1, LOCKED, 4),
		      {call(SPIN_UNLOCK)}, ret0}),
		 SYSCALL, -EINVAL, "bpf_spin_unlock of different lock"},
		{"exit holding the lock", cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6, ret0}),
		 SYSCALL, -EINVAL, "bpf_spin_unlock is missing"},
		{"a call under the lock",
		 cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6, {call(CPU_ID)}, unlock_r6, ret0}),
		 SYSCALL, -EINVAL, "function calls are not allowed while holding a lock"},
		{"lock in a map without type information",
		 cat({locked_value(LOCKED_NO_BTF), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6, unlock_r6, ret0}), SYSCALL,
		 -EINVAL, "map 'nobtf' has to have BTF in order to use bpf_spin_lock"},
		{"lock off its offset",
		 cat({locked_value(LOCKED), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0,
		      {mov64_reg(R1, R6), call(SPIN_LOCK)}, unlock_r6, ret0}),
		 SYSCALL, -EINVAL, "off 0 doesn't point to 'struct bpf_spin_lock' that is at 4"},
		{"lock in a map without one", cat({locked_value(ARRAY), {jmp_imm(BPF_JNE, R6, 0, 2)}, ret0, lock_r6, ret0}),
		 SYSCALL, -EINVAL, "map '' has to have BTF in order to use bpf_spin_lock"},
	});

	// Both leaked reservations are named before the refusal.
	result r = check(cat({reserve(), {mov64_reg(R6, R0)}, reserve(), {mov64_reg(R7, R0)}, ret0}), SYSCALL, ROOT);
	// A reservation is five instructions with its call last. The first call is therefore at 4;
	// after the copy at 5 the second reservation starts at 6 and calls at 10, which gives the two
	// alloc_insn numbers expected below.
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_NE(r.log.find("Unreleased reference id=2 alloc_insn=4\nUnreleased reference id=4 alloc_insn=10\n"),
		  std::string::npos)
		<< r.log;
}

// Works on process_spin_lock directly. R1 and R2 point to the same offset of the same map and
// differ only in their id, so the test shows that the id is part of a lock's identity.
TEST_F(verifier_helper, one_lock_at_a_time)
{
	walk w({exit_insn()});
	// Without permission to leak pointers, an invalidated register becomes NOT_INIT instead of an
	// unknown scalar; the check of R3 after the unlock depends on it.
	w.env->allow_ptr_leaks = false;
	struct bpf_reg_state *r = w.regs();
	for (u8 reg : {R1, R2}) {
		__mark_reg_known_zero(&r[reg]);
		r[reg].type = PTR_TO_MAP_VALUE;
		r[reg].map_ptr = &maps[LOCKED].map;
		r[reg].off = 4;
	}
	// A different id stands for a pointer from another lookup, which may refer to another element
	// and so to another lock.
	r[R2].id = 7;
	EXPECT_EQ(process_spin_lock(w.env, R1, true), 0);
	EXPECT_EQ(process_spin_lock(w.env, R2, true), -EINVAL);
	// The failed attempts must not disturb the lock that is held: R1's lock is still active
	// afterwards, as the check of active_lock shows.
	EXPECT_EQ(process_spin_lock(w.env, R2, false), -EINVAL);
	EXPECT_EQ(w.log(), "Locking two bpf_spin_locks are not allowed\nbpf_spin_unlock of different lock\n");
	EXPECT_EQ(w.env->cur_state->active_lock.ptr, &maps[LOCKED].map);
	// Non-owning references live only as long as the lock.
	__mark_reg_known_zero(&r[R3]);
	r[R3].type = (u32)PTR_TO_BTF_ID | MEM_ALLOC;
	// This has to happen while the lock is held, since a non-owning reference is bound to the
	// active lock.
	ref_set_non_owning(w.env, &r[R3]);
	EXPECT_EQ(r[R3].type, (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF);
	// Unlocking succeeds only through R1, whose map and id match the active lock, and it ends the
	// non-owning reference in R3 as a side effect.
	EXPECT_EQ(process_spin_lock(w.env, R1, false), 0);
	EXPECT_EQ(r[R3].type, (u32)NOT_INIT);
	EXPECT_EQ(w.env->cur_state->active_lock.ptr, nullptr);
}

// Follows the frame's list of acquired references through taking, releasing and leak checking. The
// numbers passed when acquiring (3, 5, 9, 11) are instruction indexes and reappear in the leak
// message.
TEST_F(verifier_helper, references_per_frame)
{
	walk w({exit_insn()});
	struct bpf_func_state *f = cur_func(w.env);
	int a = acquire_reference_state(w.env, 3), b = acquire_reference_state(w.env, 5),
	    c = acquire_reference_state(w.env, 9);
	ASSERT_GT(a, 0);
	EXPECT_NE(a, b);
	// Releasing the first moves the last into its place.
	EXPECT_EQ(release_reference_state(f, a), 0);
	// The list was a, b, c. Removing a moves c to the front, giving c, b, so the order of
	// acquisition is not kept and code may not rely on positions.
	ASSERT_EQ(f->acquired_refs, 2);
	EXPECT_EQ(f->refs[0].id, c);
	EXPECT_EQ(f->refs[1].id, b);
	// The reference is already gone, so a second release finds no entry and fails instead of
	// removing another one.
	EXPECT_EQ(release_reference_state(f, a), -EINVAL);
	// A callback may release what it acquired, never its caller's.
	f->in_callback_fn = true;
	f->frameno = 1;
	// Taken while the frame is marked as a callback in frame 1, so the entry carries the frame
	// number 1 and can be told from the caller's two, which carry 0.
	int own = acquire_reference_state(w.env, 11);
	EXPECT_EQ(f->refs[2].callback_ref, 1);
	// b is in the list, but it was taken outside the callback, so its release is refused and the
	// entry stays.
	EXPECT_EQ(release_reference_state(f, b), -EINVAL);
	EXPECT_EQ(check_reference_leak(w.env), -EINVAL);
	// The complete log is compared: only the callback's own reference may be named, although the
	// caller's two are still in the list.
	EXPECT_EQ(w.log(), "Unreleased reference id=" + std::to_string(own) + " alloc_insn=11\n");
	EXPECT_EQ(release_reference_state(f, own), 0);
	EXPECT_EQ(check_reference_leak(w.env), 0) << "the caller's references are not the callback's leak";
	// The state has a single frame, number 0, so the fields are put back before the walk frees it.
	f->in_callback_fn = false;
	f->frameno = 0;
}

// R1 = data at map value, R4 = fp + off: a local dynptr over 16 bytes.
prog local_dynptr(s16 off)
{
	// A dynptr fills two 8-byte slots. With off = -16 it covers fp-16 to fp-1; -12 is not on a
	// slot boundary, and -8 leaves room for one slot only.
	return cat({map_value(R1, ARRAY), {mov64_imm(R2, 16), mov64_imm(R3, 0), mov64_reg(R4, FP),
					   alu64_imm(BPF_ADD, R4, off), call(DYNPTR_FROM_MEM)}});
}
prog ringbuf_dynptr()
{
	// The map takes two slots and four more instructions set the arguments, so the call is
	// instruction 6, the number expected when the dynptr is never submitted. The dynptr always
	// sits at fp-16, where submit_dynptr and read_dynptr look for it.
	return cat({map_ptr(R1, RINGBUF), {mov64_imm(R2, 8), mov64_imm(R3, 0), mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -16),
					   call(RESERVE_DYNPTR)}});
}
const prog submit_dynptr = {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), mov64_imm(R2, 0), call(SUBMIT_DYNPTR)};
// dynptr_read(fp-32, 8, fp-16, 0, 0)
const prog read_dynptr = {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -32), mov64_imm(R2, 8), mov64_reg(R3, FP),
			  alu64_imm(BPF_ADD, R3, -16), mov64_imm(R4, 0), mov64_imm(R5, 0), call(DYNPTR_READ)};

// The rows cover creating, reading, overwriting and releasing. A byte stored at fp-1 lies in the
// second slot and destroys a local dynptr as a whole, together with slices taken from it. The same
// store over a ring-buffer dynptr is refused, because the reference could then no longer be given
// back. A dynptr at fp-24 reaches to fp-9 and so covers the first half of the one at fp-16.
TEST_F(verifier_helper, dynptrs)
{
	run_rows({
		{"local dynptr at fp-16", cat({local_dynptr(-16), read_dynptr, ret0}), SYSCALL, 0, ""},
		{"local dynptr at fp-12", cat({local_dynptr(-12), ret0}), SYSCALL, -EINVAL,
		 "Dynptr has to be an uninitialized dynptr", ROOT, "cannot pass in dynptr at an offset=-12"},
		{"local dynptr at fp-8", cat({local_dynptr(-8), ret0}), SYSCALL, -EINVAL,
		 "Dynptr has to be an uninitialized dynptr", ROOT, "cannot pass in dynptr at an offset=-8"},
		{"local dynptr where a ring-buffer one is wanted",
		 cat({local_dynptr(-16), {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), call(RINGBUF_DYNPTR_READER)}, ret0}),
		 SYSCALL, -EINVAL, "Expected a dynptr of type ringbuf as arg #1"},
		{"local dynptr submitted", cat({local_dynptr(-16), submit_dynptr, ret0}), SYSCALL, -EINVAL,
		 "arg 1 is an unacquired reference"},
		{"ring-buffer dynptr read", cat({ringbuf_dynptr(), read_dynptr, submit_dynptr, ret0}), SYSCALL, 0, ""},
		{"local dynptr over stack data",
		 {st(BPF_DW, FP, -32, 0), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -32), mov64_imm(R2, 8), mov64_imm(R3, 0),
		  mov64_reg(R4, FP), alu64_imm(BPF_ADD, R4, -16), call(DYNPTR_FROM_MEM), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, -EACCES, "Unsupported reg type fp for bpf_dynptr_from_mem data"},
		// The stack never grew to fp-16.
		{"reader of a stack never grown",
		 {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), call(RINGBUF_DYNPTR_READER), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, -EINVAL, "Expected an initialized dynptr as arg #1"},
		{"reader of unwritten stack", cat({read_dynptr, ret0}), SYSCALL, -EINVAL, "Expected an initialized dynptr as arg #3"},
		{"reader of plain data", cat({{st(BPF_DW, FP, -16, 0), st(BPF_DW, FP, -8, 0)}, read_dynptr, ret0}), SYSCALL,
		 -EINVAL, "Expected an initialized dynptr as arg #3"},
		// One byte into the second slot: the dynptr and its slice are gone.
		{"byte over a local dynptr, then read",
		 cat({local_dynptr(-16), {st(BPF_B, FP, -1, 0)}, read_dynptr, ret0}), SYSCALL, -EINVAL,
		 "Expected an initialized dynptr as arg #3"},
		{"byte over a local dynptr, then its slice",
		 cat({local_dynptr(-16), {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), mov64_imm(R2, 0), mov64_imm(R3, 8),
					  call(DYNPTR_DATA), jmp_imm(BPF_JNE, R0, 0, 2)}, ret0,
		      {mov64_reg(R6, R0), ldx(BPF_DW, R1, R6, 0), st(BPF_B, FP, -1, 0), ldx(BPF_DW, R1, R6, 0)}, ret0}),
		 SYSCALL, -EACCES, "R6 !read_ok", BPF_ONLY},
		{"a new local dynptr over an old one", cat({local_dynptr(-16), local_dynptr(-16), read_dynptr, ret0}), SYSCALL,
		 0, ""},
		{"ring-buffer dynptr submitted", cat({ringbuf_dynptr(), submit_dynptr, ret0}), SYSCALL, 0, ""},
		{"ring-buffer dynptr never submitted", cat({ringbuf_dynptr(), ret0}), SYSCALL, -EINVAL,
		 "Unreleased reference id=2 alloc_insn=6"},
		{"byte over a ring-buffer dynptr", cat({ringbuf_dynptr(), {st(BPF_B, FP, -1, 0)}, submit_dynptr, ret0}),
		 SYSCALL, -EINVAL, "cannot overwrite referenced dynptr"},
		{"local dynptr over a ring-buffer one", cat({ringbuf_dynptr(), local_dynptr(-16), submit_dynptr, ret0}),
		 SYSCALL, -EINVAL, "cannot overwrite referenced dynptr"},
		{"local dynptr over half a ring-buffer one", cat({ringbuf_dynptr(), local_dynptr(-24), submit_dynptr, ret0}),
		 SYSCALL, -EINVAL, "cannot overwrite referenced dynptr"},
	});
}


// set_scalar needs an environment to make an unknown value. A test sets this to its current walk
// before using set_scalar; the pointer is stale once that walk is gone.
const struct bpf_verifier_env *env_for_marks;
void set_scalar(struct bpf_reg_state *reg, bool known, u64 v = 0)
{
	// The type is set here because the marking functions deal with the value only. The value v is
	// ignored when known is false.
	reg->type = SCALAR_VALUE;
	if (known)
		__mark_reg_known(reg, v);
	else
		__mark_reg_unknown(env_for_marks, reg);
}

// Each visit of one call instruction narrows what all paths agree on.
TEST_F(verifier_helper, call_records_per_instruction)
{
	// One pass over the call instruction: what is known about the flags, and which callback is
	// passed.
	struct visit {
		bool flags_known_zero;
		u32 callback;
	};
	// A loop helper can be replaced by an inlined loop only if the passes agree on one callback
	// and the flags are known to be 0 in each of them. Once a pass disagrees, later ones do not
	// restore it: "flags unknown first" stays false although its second visit would qualify.
	struct loop_case {
		const char *name;
		std::vector<visit> visits;
		bool inlined;
	} loop_cases[] = {
		{"flags 0 on every path", {{true, 1}, {true, 1}}, true},
		{"flags unknown first", {{false, 1}, {true, 1}}, false},
		{"flags unknown later", {{true, 1}, {false, 1}}, false},
		{"another callback", {{true, 1}, {true, 2}}, false},
	};
	for (const loop_case &c : loop_cases) {
		walk w({call(LOOP), exit_insn()});
		w.env->ops = &syscall_ops;
		// The visits share one walk, as different paths of a program reach the same instruction,
		// so each call updates the record left by the one before.
		for (const visit &v : c.visits) {
			struct bpf_reg_state *r = w.regs();
			env_for_marks = w.env;
			// No iterations: the callback is never scheduled.
			set_scalar(&r[R1], true, 0);
			// Marked anew for each visit, because the helper call before it has destroyed the
			// argument registers.
			__mark_reg_known_zero(&r[R2]);
			r[R2].type = PTR_TO_FUNC;
			r[R2].subprogno = v.callback;
			set_scalar(&r[R3], true, 0);
			set_scalar(&r[R4], v.flags_known_zero, 0);
			int idx = 0;
			ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << c.name << w.log();
		}
		EXPECT_EQ((bool)w.env->insn_aux_data[0].loop_inline_state.fit_for_inline, c.inlined) << c.name;
		// The first callback seen stays recorded, also in the case where 2 is passed later; only
		// the flag above says that it may no longer be used.
		EXPECT_EQ(w.env->insn_aux_data[0].loop_inline_state.callback_subprogno, 1u) << c.name;
	}

	// Tail calls: the map and the constant index, poisoned where paths differ.
	struct key_case {
		// Cases for the tail call's index record. With keys 1 and 1 the record keeps 1; with 1 and
		// then 2 it is poisoned, because no single index fits both paths. The program array has 4
		// entries, so 3 is kept as a constant and 4 is poisoned on its first visit.
		const char *name;
		std::vector<int> keys; // -1: not a constant
		u64 state;
	} key_cases[] = {
		{"one index", {1, 1}, BPF_MAP_KEY_SEEN | 1},
		{"two indexes", {1, 2}, BPF_MAP_KEY_POISON | BPF_MAP_KEY_SEEN},
		{"index past the entries", {4}, BPF_MAP_KEY_POISON},
		{"last index", {3}, BPF_MAP_KEY_SEEN | 3},
		{"unknown index", {-1}, BPF_MAP_KEY_POISON},
	};
	for (const key_case &c : key_cases) {
		walk w({call(TAIL_CALL), exit_insn()});
		w.env->ops = &syscall_ops;
		for (int k : c.keys) {
			struct bpf_reg_state *r = w.regs();
			env_for_marks = w.env;
			__mark_reg_known_zero(&r[R1]);
			r[R1].type = PTR_TO_CTX;
			__mark_reg_known_zero(&r[R2]);
			r[R2].type = CONST_PTR_TO_MAP;
			r[R2].map_ptr = &maps[PROG_ARRAY].map;
			// A key of -1 makes the register unknown; the value converted from it is then not
			// used.
			set_scalar(&r[R3], k >= 0, (u64)k);
			int idx = 0;
			ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << c.name << w.log();
		}
		EXPECT_EQ(w.env->insn_aux_data[0].map_key_state, c.state) << c.name;
		// The record keeps the map's address together with a flag bit, so the flag is masked out
		// before comparing.
		EXPECT_EQ(w.env->insn_aux_data[0].map_ptr_state & ~BPF_MAP_PTR_UNPRIV,
			  (unsigned long)&maps[PROG_ARRAY].map)
			<< c.name;
	}

	// Two maps at one lookup: the map record is poisoned.
	walk w({call(LOOKUP), exit_insn()});
	w.env->ops = &syscall_ops;
	// The same instruction is checked first with one map and then with another. Both calls
	// succeed, but the record cannot name a single map any more, so calls through it must not be
	// specialised for either.
	for (u32 m : {ARRAY, HASH}) {
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = CONST_PTR_TO_MAP;
		r[R1].map_ptr = &maps[m].map;
		__mark_reg_known_zero(&r[R2]);
		// The key argument only has to be readable memory; a pointer to the start of an array
		// value serves without writing to the stack first.
		r[R2].type = PTR_TO_MAP_VALUE;
		r[R2].map_ptr = &maps[ARRAY].map;
		int idx = 0;
		ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << w.log();
	}
	EXPECT_EQ(w.env->insn_aux_data[0].map_ptr_state & ~BPF_MAP_PTR_UNPRIV, BPF_MAP_PTR_POISON);
}


// Map helpers matched from the helper's side, and program types for the traced function's address.
TEST_F(verifier_helper, helper_side_rules)
{
	struct bpf_test_map inode, task;
	bpf_test_map_init(&inode, 16);
	inode.map.map_type = 28;
	bpf_test_map_init(&task, 16);
	task.map.map_type = 29;
	struct bpf_test_map cpumap;
	bpf_test_map_init(&cpumap, 4);
	cpumap.map.map_type = 16;
	struct bpf_test_map sockmap, sockhash;
	bpf_test_map_init(&sockmap, 4);
	sockmap.map.map_type = 15;
	bpf_test_map_init(&sockhash, 4);
	sockhash.map.map_type = 18;
	// The match is checked in both directions. The inode helper refuses the task map although the
	// two deletion prototypes are equal, and the CPU map refuses a helper that itself puts no
	// limit on the map's type.
	struct map_case {
		s32 func;
		struct bpf_map *map;
		int err;
	} map_cases[] = {
		{INODE_STORAGE_DELETE, &inode.map, 0},
		{INODE_STORAGE_DELETE, &maps[HASH].map, -EINVAL},
		{INODE_STORAGE_DELETE, &task.map, -EINVAL},
		{TASK_STORAGE_DELETE, &task.map, 0},
		{TASK_STORAGE_DELETE, &maps[HASH].map, -EINVAL},
		{SK_REDIRECT_MAP, &sockmap.map, 0},
		{SK_REDIRECT_MAP, &maps[HASH].map, -EINVAL},
		{SK_REDIRECT_MAP, &sockhash.map, -EINVAL},
		{SK_REDIRECT_HASH, &sockhash.map, 0},
		{SK_REDIRECT_HASH, &maps[HASH].map, -EINVAL},
		// A CPU map only redirects.
		{REDIRECT_MAP, &cpumap.map, 0},
		{MAP_ONLY, &cpumap.map, -EINVAL},
		{REDIRECT_MAP, &maps[HASH].map, -EINVAL},
	};
	for (const map_case &c : map_cases) {
		walk w({call(c.func), exit_insn()});
		w.env->ops = &syscall_ops;
		__mark_reg_known_zero(&w.regs()[R1]);
		w.regs()[R1].type = CONST_PTR_TO_MAP;
		w.regs()[R1].map_ptr = c.map;
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.func << " " << c.map->map_type;
	}

	// The program an extension is attached to. It is shared by the rows below and stays owned by
	// this test.
	struct bpf_prog *target = make({exit_insn()});
	target->type = 2;
	// The rows step over the attach types around the accepted ones: 24, 25 and 26 pass, 23 fails.
	// The row with type 28 passes only because its target has type 2, which is accepted on its own
	// as well.
	struct ip_case {
		u32 type, attach;
		bool as_extension;
		int err;
		const char *log;
	} ip_cases[] = {
		{26, 24, false, 0, ""},
		{26, 25, false, 0, ""},
		{26, 26, false, 0, ""},
		{26, 23, false, -ENOTSUPP, "func bpf_get_func_ip#173 supported only for fentry/fexit/fmod_ret programs\n"},
		{2, 0, false, 0, ""},
		{31, 0, false, -ENOTSUPP, "func bpf_get_func_ip#173 not supported for program type 31\n"},
		// An extension is judged by its target; any other program by its own type.
		{28, 0, true, 0, ""},
		{31, 0, true, -ENOTSUPP, "func bpf_get_func_ip#173 not supported for program type 31\n"},
	};
	for (const ip_case &c : ip_cases) {
		walk w({call(FUNC_IP), exit_insn()});
		// The helper is offered whatever the program's type, so the type can be refused only by
		// the rule for this helper.
		w.env->ops = &syscall_ops;
		w.fp->type = c.type;
		w.fp->expected_attach_type = c.attach;
		if (c.as_extension)
			w.fp->aux->dst_prog = target;
		__mark_reg_known_zero(&w.regs()[R1]);
		w.regs()[R1].type = PTR_TO_CTX;
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.type << " " << c.attach;
		EXPECT_EQ(w.log(), c.log) << c.type << " " << c.attach;
		// The flag is recorded on the program only when the call was accepted.
		EXPECT_EQ(w.fp->aux->call_get_func_ip, c.err == 0);
		// Detached before the walk frees its program, so that freeing it cannot touch the shared
		// target, which is freed once after the loop.
		w.fp->aux->dst_prog = nullptr;
	}
	bpf_prog_free(target);
}

// The record describes two pointers in a 16-byte value: a referenced one at 0 to 7 and an
// unreferenced one at 8 to 15. Both local maps use it, so it is freed once, at the end of the
// test.
TEST_F(verifier_helper, kptr_exchange_arguments)
{
	struct btf_record *rec =
		(struct btf_record *)kzalloc(sizeof(struct btf_record) + 2 * sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 2;
	rec->field_mask = BPF_KPTR_REF | BPF_KPTR_UNREF;
	rec->spin_lock_off = rec->timer_off = rec->refcount_off = -EINVAL;
	rec->fields[0].offset = 0;
	rec->fields[0].size = 8;
	rec->fields[0].type = BPF_KPTR_REF;
	rec->fields[1].offset = 8;
	rec->fields[1].size = 8;
	rec->fields[1].type = BPF_KPTR_UNREF;
	struct bpf_test_map with_btf, without_btf;
	bpf_test_map_init(&with_btf, 16, 0, false, rec);
	with_btf.map.btf = (struct btf *)fake_btf;
	bpf_test_map_init(&without_btf, 16, 0, false, rec);
	// Offset 0 is the field the helper may exchange, 8 is a pointer of the wrong kind, and 4 falls
	// inside the first field without being its start. The other two rows lack the type information
	// or the field itself.
	struct kptr_case {
		struct bpf_map *map;
		s32 off;
		int err;
		const char *log;
	} cases[] = {
		{&with_btf.map, 0, 0, ""},
		{&with_btf.map, 8, -EACCES, "off=8 kptr isn't referenced kptr\n"},
		{&with_btf.map, 4, -EACCES, "off=4 doesn't point to kptr\n"},
		{&without_btf.map, 0, -EACCES, "map '' has to have BTF in order to use bpf_kptr_xchg\n"},
		{&maps[LOCKED].map, 0, -EACCES, "map '' has no valid kptr\n"},
	};
	for (const kptr_case &c : cases) {
		walk w({call(KPTR_XCHG), exit_insn()});
		w.env->ops = &syscall_ops;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = c.map;
		r[R1].off = c.off;
		env_for_marks = w.env;
		// A known 0 counts as a null object: there is nothing to release, so no reference has to
		// be acquired first.
		set_scalar(&r[R2], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.off;
		EXPECT_EQ(w.log(), c.log) << c.off;
		if (!c.err) {
			// The old object comes back owned: program-made, maybe null, referenced.
			EXPECT_EQ(r[R0].type, (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL | MEM_ALLOC);
			EXPECT_NE(r[R0].ref_obj_id, 0u);
			// The null test works by id and the release by ref_obj_id; as they are equal, a test
			// that finds null can drop the reference too.
			EXPECT_EQ(r[R0].id, r[R0].ref_obj_id);
		}
	}
	{
		walk w({call(KPTR_XCHG), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = &with_btf.map;
		// The offset may be anything from 0 to 8, so the verifier cannot tell which field is meant
		// and refuses before looking at the record.
		r[R1].var_off = tnum_range(0, 8);
		set_scalar(&r[R2], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EACCES);
		EXPECT_EQ(w.log(), "R1 doesn't have constant offset. kptr has to be at the constant offset\n");
	}
	// Kernel object pointers passed to two helpers: one that wants memory to write to, and one
	// that wants an object of a given type. The names are missing from the messages because no
	// type information is attached.
	struct btf_case {
		s32 func;
		u32 type;
		const char *log;
	} btf_cases[] = {
		// Kernel objects are only read when handed over as memory.
		{MEM_WRITER, (u32)PTR_TO_BTF_ID | PTR_TRUSTED,
		 "bpf_probe_read() may write into memory pointed by R1 type=trusted_ptr_\n"},
		// No kernel type information: no object is of the type a helper expects.
		{BTF_READER, (u32)PTR_TO_BTF_ID | PTR_TRUSTED, "R1 is of type  but  is expected\n"},
	};
	for (const btf_case &c : btf_cases) {
		walk w({call(c.func), exit_insn()});
		w.env->ops = &syscall_ops;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = c.type;
		env_for_marks = w.env;
		// Gives the memory helper a size of 8; the other helper takes one argument and does not
		// look at R2 or R3.
		set_scalar(&r[R2], true, 8);
		set_scalar(&r[R3], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EACCES) << c.log;
		EXPECT_EQ(w.log(), c.log);
	}
	{
		// A program-made object of another type than the field's.
		walk w({call(KPTR_XCHG), exit_insn()});
		w.env->ops = &syscall_ops;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = &with_btf.map;
		__mark_reg_known_zero(&r[R2]);
		r[R2].type = PTR_TO_BTF_ID;
		r[R2].btf_id = 3;
		// A nonzero reference id makes R2 count as an owned object. It gets past the ownership
		// rule for released arguments, and the refusal comes from comparing the types.
		r[R2].ref_obj_id = 5;
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EACCES);
		EXPECT_EQ(w.log(), "invalid kptr access, R2 type=ptr_ expected=ptr_\n");
	}
	{
		// The object handed in is released: it may not be a maybe-null pointer.
		walk w({call(KPTR_XCHG), exit_insn()});
		w.env->ops = &syscall_ops;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = &with_btf.map;
		__mark_reg_known_zero(&r[R2]);
		r[R2].type = (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL;
		// The id ties the pointer to a null test that has not happened. A null constant is
		// accepted in this argument and a pointer that merely may be null is not.
		r[R2].id = 3;
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EACCES);
		EXPECT_EQ(w.log(), "Possibly NULL pointer passed to helper arg2\n");
	}
	kfree(rec);
}

// Looks at what creating a dynptr writes into the stack slots, then at which flags a constant
// dynptr accepts.
TEST_F(verifier_helper, dynptr_records)
{
	walk w({exit_insn()});
	struct bpf_reg_state *r = w.regs();
	// The frame pointer register is copied whole, which keeps its type and frame; only the fixed
	// offset is changed.
	r[R1] = r[BPF_REG_FP];
	r[R1].off = -16;
	ASSERT_EQ(process_dynptr_func(w.env, R1, 0, DYNPTR | DYNPTR_TYPE_LOCAL | MEM_UNINIT, 0), 0) << w.log();
	struct bpf_func_state *f = cur_func(w.env);
	// Slots are numbered downwards from the frame pointer: offset -16 gives 16 / 8 - 1 = 1 and
	// offset -8 gives 0. The dynptr's first half is therefore in stack[1], at the lower address.
	const struct bpf_reg_state *first = &f->stack[1].spilled_ptr, *second = &f->stack[0].spilled_ptr;
	for (const struct bpf_reg_state *half : {first, second}) {
		EXPECT_EQ(half->type, (u32)CONST_PTR_TO_DYNPTR);
		EXPECT_EQ(half->dynptr.type, (u32)BPF_DYNPTR_TYPE_LOCAL);
		EXPECT_EQ(half->ref_obj_id, 0u);
	}
	EXPECT_NE(first->id, 0u);
	// The shared id marks the two halves as one dynptr, and first_slot tells which half is which,
	// so two neighbouring dynptrs cannot be read as one made of mismatched halves.
	EXPECT_EQ(first->id, second->id);
	EXPECT_TRUE(first->dynptr.first_slot);
	EXPECT_FALSE(second->dynptr.first_slot);
	// A constant dynptr may be read, never changed.
	__mark_reg_known_zero(&r[R2]);
	r[R2].type = CONST_PTR_TO_DYNPTR;
	r[R2].dynptr.type = BPF_DYNPTR_TYPE_LOCAL;
	EXPECT_EQ(process_dynptr_func(w.env, R2, 0, DYNPTR | MEM_RDONLY, 0), 0);
	EXPECT_EQ(process_dynptr_func(w.env, R2, 0, DYNPTR, 0), -EINVAL);
	// Creating and only reading exclude each other, so a prototype with both flags is an error of
	// the helper's definition. That is why the answer is -EFAULT and not -EINVAL.
	EXPECT_EQ(process_dynptr_func(w.env, R2, 0, DYNPTR | MEM_UNINIT | MEM_RDONLY, 0), -EFAULT);
	EXPECT_EQ(w.log(), "cannot pass pointer to const bpf_dynptr, the helper mutates it\n"
			   "verifier internal error: misconfigured dynptr helper type flags\n");
}

// Slots a dynptr argument cannot name, and a ring-buffer dynptr that lost its reference.
TEST_F(verifier_helper, dynptr_slot_faults)
{
	{
		walk w({exit_insn()});
		struct bpf_reg_state *r = w.regs();
		r[R1] = r[BPF_REG_FP];
		// With an unknown offset no slot can be chosen. Two messages are expected, the cause from
		// looking up the slot and then the general refusal.
		r[R1].var_off = tnum_unknown;
		EXPECT_EQ(process_dynptr_func(w.env, R1, 0, DYNPTR | DYNPTR_TYPE_LOCAL | MEM_UNINIT, 0), -EINVAL);
		EXPECT_EQ(w.log(), "dynptr has to be at a constant offset\nDynptr has to be an uninitialized dynptr\n");
	}
	walk w({call(DYNPTR_DATA), exit_insn()});
	w.env->ops = &syscall_ops;
	env_for_marks = w.env;
	struct bpf_reg_state *r = w.regs();
	r[R1] = r[BPF_REG_FP];
	r[R1].off = -16;
	ASSERT_EQ(process_dynptr_func(w.env, R1, 0, DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_UNINIT, 0), 0) << w.log();
	struct bpf_func_state *f = cur_func(w.env);
	// Both halves are changed alike. The dynptr still looks intact and of ring-buffer type, but it
	// has no reference, a state that creating one does not produce.
	f->stack[1].spilled_ptr.ref_obj_id = f->stack[0].spilled_ptr.ref_obj_id = 0;
	set_scalar(&r[R2], true, 0);
	set_scalar(&r[R3], true, 8);
	int idx = 0;
	EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EFAULT);
	EXPECT_EQ(w.log(), "verifier internal error: failed to obtain dynptr ref_obj_id\n");

	// A constant dynptr that carries a reference of its own: the slice's reference would be taken twice.
	walk c({call(DYNPTR_DATA), exit_insn()});
	c.env->ops = &syscall_ops;
	env_for_marks = c.env;
	// r pointed into the first walk and has to be fetched again for this one. The first walk's log
	// was compared above, before this walk took over the buffer.
	r = c.regs();
	__mark_reg_known_zero(&r[R1]);
	r[R1].type = CONST_PTR_TO_DYNPTR;
	r[R1].dynptr.type = BPF_DYNPTR_TYPE_LOCAL;
	r[R1].id = 4;
	r[R1].ref_obj_id = 6;
	set_scalar(&r[R2], true, 0);
	set_scalar(&r[R3], true, 8);
	EXPECT_EQ(check_helper_call(c.env, &c.fp->insns[0], &idx), -EFAULT);
	EXPECT_EQ(c.log(), "verifier internal error: meta.ref_obj_id already set\n");
}

// Arguments only a hand-made register state reaches: a map key, a constant dynptr, format data.
TEST_F(verifier_helper, helper_arguments_by_register)
{
	// A map key may be read by a helper and not written. The same register state is used twice, so
	// only the helper differs.
	struct mem_case {
		s32 func;
		int err;
		const char *log;
	} key_cases[] = {
		{CTX_READER, 0, ""},
		{MEM_WRITER, -EACCES, "R1 cannot write into map_key\n"},
	};
	for (const mem_case &c : key_cases) {
		walk w({call(c.func), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_KEY;
		r[R1].map_ptr = &maps[ARRAY].map;
		set_scalar(&r[R2], true, 4);
		set_scalar(&r[R3], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.func;
		EXPECT_EQ(w.log(), c.log) << c.func;
	}

	{
		walk w({call(SUBMIT_DYNPTR), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		// The dynptr type matches what the helper wants; it is refused because a constant dynptr
		// is only lent to the program and cannot be released by it.
		r[R1].type = CONST_PTR_TO_DYNPTR;
		r[R1].dynptr.type = BPF_DYNPTR_TYPE_RINGBUF;
		set_scalar(&r[R2], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EINVAL);
		EXPECT_EQ(w.log(), "cannot release unowned const bpf_dynptr\n");
	}

	// The format's data is an array of 8-byte arguments.
	for (u64 len : {12u, 16u}) {
		walk w({call(SNPRINTF), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		// R1 is the output buffer, R3 the format and R4 the data. The format must lie in the
		// frozen read-only map, the other two may be in the writable array.
		for (u8 reg : {R1, R3, R4}) {
			__mark_reg_known_zero(&r[reg]);
			r[reg].type = PTR_TO_MAP_VALUE;
			r[reg].map_ptr = &maps[reg == R3 ? STRINGS : ARRAY].map;
		}
		set_scalar(&r[R2], true, 16);
		// 12 bytes leave a remainder of 4 when divided by 8 and are refused; 16 bytes are two
		// whole arguments.
		set_scalar(&r[R5], true, len);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), len == 16 ? 0 : -EINVAL) << len << w.log();
	}
}

// What R0 is after the call, beyond its type: string-read bounds, an unknown return type.
TEST_F(verifier_helper, result_bounds_and_return_types)
{
	{
		walk w({call(PROBE_READ_STR), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = &maps[ARRAY].map;
		// The size's upper bound becomes the upper bound of the result, so 16 here is where the 16
		// expected below comes from.
		set_scalar(&r[R2], true, 16);
		set_scalar(&r[R3], true, 0);
		int idx = 0;
		ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << w.log();
		// At most the buffer's size, or an error number.
		EXPECT_EQ(r[R0].smax_value, 16);
		EXPECT_EQ(r[R0].smin_value, -4095);
		// The 32-bit bounds are narrowed along with the 64-bit ones; otherwise a program comparing
		// only the lower half of R0 would not profit from them.
		EXPECT_EQ(r[R0].s32_max_value, 16);
		EXPECT_EQ(r[R0].s32_min_value, -4095);
	}
	{
		// One processor: every bound of the processor id is 0.
		walk w({call(CPU_ID), exit_insn()});
		w.env->ops = &syscall_ops;
		int idx = 0;
		ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << w.log();
		// The different bounds are kept separately in the register, so each is compared; one left
		// wide would let a branch count as reachable that cannot be.
		const struct bpf_reg_state *r0 = &w.regs()[R0];
		EXPECT_TRUE(tnum_equals_const(r0->var_off, 0));
		EXPECT_EQ(r0->smin_value, 0);
		EXPECT_EQ(r0->smax_value, 0);
		EXPECT_EQ(r0->umax_value, 0u);
		EXPECT_EQ(r0->s32_min_value, 0);
		EXPECT_EQ(r0->s32_max_value, 0);
		EXPECT_EQ(r0->u32_max_value, 0u);
	}
	{
		// A value that is always there gets an id only when its lock is tied to it.
		struct bpf_test_map plain, locked;
		bpf_test_map_init(&plain, 16);
		plain.map.map_type = 19;
		bpf_test_map_init(&locked, 16, 0, false, lock_rec);
		locked.map.map_type = 19;
		// The two maps differ in the lock record only. The result needs an id when there is a
		// lock, because locking and unlocking match pointers by it, and gets none otherwise.
		for (struct bpf_map *m : {&plain.map, &locked.map}) {
			walk w({call(LOCAL_STORAGE), exit_insn()});
			w.env->ops = &syscall_ops;
			env_for_marks = w.env;
			struct bpf_reg_state *r = w.regs();
			__mark_reg_known_zero(&r[R1]);
			r[R1].type = CONST_PTR_TO_MAP;
			r[R1].map_ptr = m;
			set_scalar(&r[R2], true, 0);
			int idx = 0;
			ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << w.log();
			EXPECT_EQ(r[R0].type, (u32)PTR_TO_MAP_VALUE);
			EXPECT_EQ(r[R0].id != 0, m == &locked.map);
		}
	}
	{
		// A lookup in a socket map hands out a socket the program must give back; one in an array does not.
		struct bpf_test_map sockmap;
		bpf_test_map_init(&sockmap, 4);
		sockmap.map.map_type = 15;
		for (struct bpf_map *m : {&sockmap.map, &maps[ARRAY].map}) {
			walk w({call(LOOKUP), exit_insn()});
			w.env->ops = &syscall_ops;
			struct bpf_reg_state *r = w.regs();
			__mark_reg_known_zero(&r[R1]);
			r[R1].type = CONST_PTR_TO_MAP;
			r[R1].map_ptr = m;
			__mark_reg_known_zero(&r[R2]);
			r[R2].type = PTR_TO_MAP_VALUE;
			r[R2].map_ptr = &maps[ARRAY].map;
			int idx = 0;
			ASSERT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), 0) << w.log();
			// For the socket map the call must take a reference and put the same number into id
			// and ref_obj_id, so that finding null also ends the reference.
			bool sock = m == &sockmap.map;
			EXPECT_EQ(cur_func(w.env)->acquired_refs, sock ? 1 : 0);
			EXPECT_EQ(r[R0].ref_obj_id != 0, sock);
			if (sock)
				EXPECT_EQ(r[R0].id, r[R0].ref_obj_id);
		}
	}
	walk w({call(ODD_RETURN), exit_insn()});
	w.env->ops = &syscall_ops;
	int idx = 0;
	EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), -EINVAL);
	// The helper's name is taken from the verifier's own table, so the text follows that table if
	// its entry for this id changes.
	EXPECT_EQ(w.log(), std::string("unknown return type 99 of func ") + func_id_name(ODD_RETURN) + "#20\n");
}

// A timer helper names its map twice: the value's map and the map argument must be one lookup's.
TEST_F(verifier_helper, timer_map_arguments)
{
	// The timer takes 16 bytes at offset 8, which is why the maps below have 24-byte values. As
	// with the lock, mask, direct offset and field entry must agree.
	struct btf_record *rec =
		(struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_TIMER;
	rec->spin_lock_off = rec->refcount_off = -EINVAL;
	rec->timer_off = 8;
	rec->fields[0] = {8, 16, BPF_TIMER, {}};
	struct bpf_test_map timers, timers_no_btf;
	bpf_test_map_init(&timers, 24, 0, false, rec);
	timers.map.btf = (struct btf *)fake_btf;
	bpf_test_map_init(&timers_no_btf, 24, 0, false, rec);
	// map_uid tells apart maps that came from separate lookups even if their map_ptr is the same.
	// R1 keeps 0 from being cleared, so 0 in R2 matches and 1 does not.
	struct timer_case {
		struct bpf_map *map;
		u32 map_uid;
		int err;
		const char *log;
	} cases[] = {
		{&timers.map, 0, 0, ""},
		{&timers.map, 1, -EINVAL, "timer pointer in R1 map_uid=0 doesn't match map pointer in R2 map_uid=1\n"},
		{&timers_no_btf.map, 0, -EINVAL, "map '' has to have BTF in order to use bpf_timer\n"},
	};
	for (const timer_case &c : cases) {
		walk w({call(TIMER_INIT), exit_insn()});
		w.env->ops = &syscall_ops;
		env_for_marks = w.env;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = c.map;
		r[R1].off = 8;
		__mark_reg_known_zero(&r[R2]);
		r[R2].type = CONST_PTR_TO_MAP;
		r[R2].map_ptr = c.map;
		r[R2].map_uid = c.map_uid;
		set_scalar(&r[R3], true, 0);
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.log;
		EXPECT_EQ(w.log(), c.log);
	}
	kfree(rec);
}

// Null tests of pointers with a fixed offset: only a program-made object may carry one.
TEST_F(verifier_helper, null_test_of_offset_pointers)
{
	// The null test below raises a kernel warning for the inconsistent pointer, so the warning has
	// to be announced before the call.
	ktest_expect_warning("kernel/bpf/verifier_ref.cpp:");
	walk w({exit_insn()});
	struct bpf_reg_state *r = w.regs();
	__mark_reg_known_zero(&r[R1]);
	r[R1].type = (u32)PTR_TO_BTF_ID | MEM_ALLOC | PTR_MAYBE_NULL;
	r[R1].id = 3;
	r[R1].off = 8;
	__mark_reg_known_zero(&r[R2]);
	r[R2].type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
	r[R2].map_ptr = &maps[ARRAY].map;
	// The same id as R1, so one call on R1 visits both registers, and the different outcomes come
	// from their types.
	r[R2].id = 3;
	r[R2].off = 8;
	// The last argument says that the pointer was found not to be null: the accepted register
	// loses its maybe-null flag and its id, but keeps its offset.
	mark_ptr_or_null_regs(w.env->cur_state, R1, false);
	EXPECT_EQ(r[R1].type, (u32)PTR_TO_BTF_ID | MEM_ALLOC);
	EXPECT_EQ(r[R1].id, 0u);
	// Inconsistent: left as it was.
	EXPECT_EQ(r[R2].type, (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
	EXPECT_EQ(r[R2].id, 3u);
}

// A program-made object goes into a referenced kptr field only when its type is the field's.
TEST_F(verifier_helper, kptr_exchange_type_match)
{
	// Two structures with the same size and layout but different names, so that a match cannot
	// come from the layout alone. Real type information is needed here, because the message prints
	// the names.
	btfw::writer bw;
	u32 int_id = bw.int_("int", 4, 32);
	u32 foo = bw.struct_("foo", 4, {{"a", int_id, 0}});
	u32 bar = bw.struct_("bar", 4, {{"b", int_id, 0}});
	std::string blob = bw.blob();
	union bpf_attr a = {};
	// The kernel reads the blob through this address, so the string must live until btf_new_fd
	// returns.
	a.btf = (u64)(unsigned long)blob.data();
	a.btf_size = (u32)blob.size();
	long fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
	ASSERT_GE(fd, 0);
	// Takes a reference of its own besides the one held by the descriptor; both are given up at
	// the end.
	struct btf *b = btf_get_by_fd((int)fd);
	ASSERT_FALSE(IS_ERR(b));

	struct btf_record *rec =
		(struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_KPTR_REF;
	rec->spin_lock_off = rec->timer_off = rec->refcount_off = -EINVAL;
	rec->fields[0].offset = 0;
	rec->fields[0].size = 8;
	rec->fields[0].type = BPF_KPTR_REF;
	// The field's first data word holds the type object and the second the id of the structure
	// within it. The record takes no reference, so b must stay alive while the record is in use.
	rec->fields[0].data[0] = (unsigned long)b;
	rec->fields[0].data[1] = foo;
	struct bpf_test_map m;
	bpf_test_map_init(&m, 16, 0, false, rec);
	// Only says that the map has type information. The field's type is found through the record
	// and not through this pointer.
	m.map.btf = (struct btf *)fake_btf;
	struct match_case {
		u32 btf_id;
		int err;
		const char *log;
	} cases[] = {
		{foo, 0, ""},
		{bar, -EACCES, "invalid kptr access, R2 type=ptr_bar expected=ptr_foo\n"},
	};
	for (const match_case &c : cases) {
		walk w({call(KPTR_XCHG), exit_insn()});
		w.env->ops = &syscall_ops;
		struct bpf_reg_state *r = w.regs();
		__mark_reg_known_zero(&r[R1]);
		r[R1].type = PTR_TO_MAP_VALUE;
		r[R1].map_ptr = &m.map;
		__mark_reg_known_zero(&r[R2]);
		r[R2].type = (u32)PTR_TO_BTF_ID | MEM_ALLOC;
		r[R2].btf = b;
		r[R2].btf_id = c.btf_id;
		// The object is acquired properly, so that the matching case can also release it inside
		// the exchange. Each case has its own walk and starts without references.
		int id = acquire_reference_state(w.env, 0);
		ASSERT_GT(id, 0);
		r[R2].ref_obj_id = (u32)id;
		int idx = 0;
		EXPECT_EQ(check_helper_call(w.env, &w.fp->insns[0], &idx), c.err) << c.log;
		EXPECT_EQ(w.log(), c.log);
	}
	// The record goes first because it holds a bare pointer to b; then the reference and the
	// descriptor are given up.
	kfree(rec);
	btf_put(b);
	ksyscall(sys_close, (unsigned long)fd);
}

// The iterator path is reached only by kernel functions, which this system refuses at load.
TEST_F(verifier_helper, iterator_slots)
{
	// Goes through an iterator's life in one 8-byte slot at fp-8: destroying before creation
	// fails, creating works once, then it may be used and is finally destroyed. The order of the
	// calls matters, since each one acts on the slot the previous one left.
	walk w({exit_insn()});
	struct bpf_kfunc_call_arg_meta meta = {};
	meta.iter.nr_slots = 1;
	meta.iter.btf_id = 5;
	struct bpf_reg_state *r = w.regs();
	r[R1] = r[BPF_REG_FP];
	r[R1].off = -8;
	meta.kfunc_flags = KF_ITER_DESTROY;
	EXPECT_EQ(process_iter_arg(w.env, R1, 0, &meta), -EINVAL);
	meta.kfunc_flags = KF_ITER_NEW;
	ASSERT_EQ(process_iter_arg(w.env, R1, 0, &meta), 0) << w.log();
	struct bpf_func_state *f = cur_func(w.env);
	EXPECT_EQ(f->allocated_stack, 8);
	EXPECT_EQ(f->stack[0].slot_type[0], STACK_ITER);
	// Creating an iterator takes a reference, so a program that does not destroy it leaks in the
	// same way as with a ring-buffer record.
	EXPECT_EQ(f->acquired_refs, 1);
	EXPECT_EQ(process_iter_arg(w.env, R1, 0, &meta), -EINVAL);
	// No flag means an ordinary use. The iterator stays in place, and its reference id is handed
	// back through meta.
	meta.kfunc_flags = 0;
	EXPECT_EQ(process_iter_arg(w.env, R1, 0, &meta), 0);
	EXPECT_EQ(meta.ref_obj_id, (u32)f->refs[0].id);
	// The slot remembers the type it was created with, so an iterator of another type is refused
	// there even though the slot is initialised.
	meta.iter.btf_id = 6;
	EXPECT_EQ(process_iter_arg(w.env, R1, 0, &meta), -EINVAL);
	meta.iter.btf_id = 5;
	meta.kfunc_flags = KF_ITER_DESTROY;
	EXPECT_EQ(process_iter_arg(w.env, R1, 0, &meta), 0);
	EXPECT_EQ(f->acquired_refs, 0);
	EXPECT_EQ(f->stack[0].slot_type[0], STACK_INVALID);
	// The three refused calls after and including the first destroy leave one line each; the
	// accepted ones add nothing. The name reads <invalid> because meta carries no type object.
	EXPECT_EQ(w.log(), "expected an initialized iter_<invalid> as arg #1\nexpected uninitialized iter_<invalid> as arg #1\n"
			   "expected an initialized iter_<invalid> as arg #1\n");
}

} // namespace

namespace {

// The system-call type's own record, in place of the tests' stand-in.
TEST_F(verifier_helper, syscall_type_record)
{
	// With the override removed, the verifier falls back to the type's own record, so the
	// prototypes in these rows are the real ones and not those of all_protos.
	bpf_verifier_test_ops[SYSCALL] = nullptr;
	constexpr kernel_cap_t PERFMON = cap(CAP_PERFMON);
	// "sym\0" at fp-16, the result slot at fp-8.
	const prog name = {st(BPF_W, FP, -16, 0x73796d00), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16),
			   mov64_imm(R2, 4), mov64_imm(R3, 0), mov64_reg(R4, FP)};
	// The attribute is the 8 zeroed bytes at fp-8, with their size in R3. They are written first
	// because the helper reads them.
	const prog sys_bpf = {st(BPF_DW, FP, -8, 0), mov64_imm(R1, 0), mov64_reg(R2, FP), alu64_imm(BPF_ADD, R2, -8),
			      mov64_imm(R3, 8), call(BPF_FUNC_sys_bpf)};
	// Sets its own registers and needs only the stored name, which is why its row takes just the
	// first instruction of the sequence above.
	const prog find_type = {mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), mov64_imm(R2, 4), mov64_imm(R3, 4),
				mov64_imm(R4, 0), call(BPF_FUNC_btf_find_by_name_kind)};
	run_rows({
		{"bpf() with CAP_SYS_ADMIN", cat({sys_bpf, ret0}), SYSCALL, 0, ""},
		{"bpf() with CAP_PERFMON", cat({sys_bpf, ret0}), SYSCALL, 0, "", PERFMON},
		{"bpf() with CAP_BPF alone", cat({sys_bpf, ret0}), SYSCALL, -EINVAL, "unknown func bpf_sys_bpf#166",
		 BPF_ONLY},
		{"descriptor close", {mov64_imm(R1, -1), call(BPF_FUNC_sys_close), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, 0, ""},
		{"type by name", cat({{name[0]}, find_type, ret0}), SYSCALL, 0, ""},
		{"symbol into an aligned slot", cat({name, {alu64_imm(BPF_ADD, R4, -8), call(BPF_FUNC_kallsyms_lookup_name)},
						     ret0}),
		 SYSCALL, 0, ""},
		{"symbol into a misaligned slot",
		 cat({name, {alu64_imm(BPF_ADD, R4, -12), call(BPF_FUNC_kallsyms_lookup_name)}, ret0}), SYSCALL, -EACCES,
		 "misaligned stack access off (0x0; 0x0)+-12+0 size 8"},
		{"trace_printk", {call(6), mov64_imm(R0, 0), exit_insn()}, SYSCALL, -EINVAL,
		 "unknown func bpf_trace_printk#6"},
		{"base set", cat({{mov64_imm(R1, 0)}, {call(BPF_FUNC_get_prandom_u32)}, ret0}), SYSCALL, 0, ""},
		// The base records the verifier's prototype check must accept.
		{"strtol into an aligned slot", cat({name, {alu64_imm(BPF_ADD, R4, -8), call(BPF_FUNC_strtol)}, ret0}),
		 SYSCALL, 0, ""},
		{"a value's spin lock",
		 cat({lookup(LOCKED), {mov64_reg(R6, R0), mov64_reg(R1, R6), alu64_imm(BPF_ADD, R1, 4), call(BPF_FUNC_spin_lock),
				       mov64_reg(R1, R6), alu64_imm(BPF_ADD, R1, 4), call(BPF_FUNC_spin_unlock)},
		      ret0}),
		 SYSCALL, 0, ""},
		{"context word at 4", {ldx(BPF_W, R0, R1, 4), exit_insn()}, SYSCALL, 0, ""},
		{"context word at 2", {ldx(BPF_W, R0, R1, 2), exit_insn()}, SYSCALL, -EACCES,
		 "invalid bpf_context access off=2 size=4"},
	});
	// The suite's later tests expect their own record again. run_rows does not stop at a mismatch,
	// so this line is reached after failing rows too.
	bpf_verifier_test_ops[SYSCALL] = &syscall_ops;
}

// Needs no suite set-up, as it asks the record directly. The offset has to lie in 0 to 65534 and
// be a multiple of the size.
TEST(syscall_verifier_ops, context_offsets_below_65535_aligned)
{
	// The limit applies to the start of the access and not to its end: 8 bytes at 65528 pass
	// although they end at 65536. 4 bytes at 6 fail because 6 is no multiple of 4, and a size of 0
	// must be refused before it is used as a divisor.
	const struct {
		int off, size;
		bool ok;
	} cases[] = {
		{65534, 1, true}, {65535, 1, false}, {65534, 2, true}, {65532, 4, true}, {65528, 8, true},
		{65536, 8, false}, {0, 8, true},     {2, 4, false},    {6, 4, false},    {-4, 4, false},
		{0, 0, false},
	};
	// Each case is asked once as a read and once as a write, since the context may be written
	// under the same rule.
	for (const auto &c : cases) {
		struct bpf_insn_access_aux info = {};
		EXPECT_EQ(bpf_syscall_verifier_ops.is_valid_access(c.off, c.size, BPF_READ, nullptr, &info), c.ok)
			<< c.off << " " << c.size;
		EXPECT_EQ(bpf_syscall_verifier_ops.is_valid_access(c.off, c.size, BPF_WRITE, nullptr, &info), c.ok)
			<< c.off << " " << c.size;
	}
	// 31 is the number that SYSCALL stands for above; the check ties the record tested here to the
	// one the verifier picks for that type.
	EXPECT_EQ(bpf_verifier_ops_table[31], &bpf_syscall_verifier_ops);
}

} // namespace
