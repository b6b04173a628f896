/*
 * The kernel's random generator (drivers/char/random.cpp): a BLAKE2s input
 * pool that condenses every entropy input, and ChaCha20 output in
 * fast-key-erasure style. Ready once 256 bits have been credited, and never
 * unready again.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

struct notifier_block;
struct gendisk;
struct file_operations;

/* The generator's output: the first 32 bytes from a fresh per-call key, the rest in whole blocks. */
void random_generate_bytes(void *buf, size_t len);
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }
static inline unsigned long get_random_long(void) { return get_random_u32(); }
bool rng_is_initialized(void);
/* 0 once ready, -ERESTARTSYS when a signal ended the wait. */
int wait_for_random_bytes(void);

/* Mixes a cycle-counter sample and the buffer; credits nothing. */
void add_device_randomness(const void *buf, size_t len);
/* Mixes an interrupt's arrival into the fast pool; drained to the input pool by a timer. */
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_disk_randomness(struct gendisk *disk);
/* A hardware source's bytes with the bits they are worth; may sleep after (the feeder thread). */
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);

/* Calls nb at once when ready (0), else when the generator becomes ready. */
int random_run_when_ready(struct notifier_block *nb);
/* The disk's timing record (a disk without one contributes nothing). */
void random_disk_init(struct gendisk *disk);

/* Start-up: the boot loader's seed (device-tree scan), then the two steps of the start-up routine. */
void random_add_bootloader_seed(const void *buf, size_t len);
void random_boot_seed(const char *command_line);
void random_boot_start(void);

/* getrandom (system call 359): flags GRND_NONBLOCK 1, GRND_RANDOM 2, GRND_INSECURE 4. */
long ksys_getrandom(char __user *buf, size_t count, unsigned int flags);

/* /dev/random and /dev/urandom (major 1, minors 8 and 9). */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;

/* The "random.trust_*" switches. */
extern bool trust_bootloader;
extern bool trust_cpu;
