# QEMU boot tests: each boots the image and checks the console, in order.

# Where every boot without a first program ends: the built-in archive holds
# no /init, no file system can mount a real root, and the panic reboots
# after a second (QEMU exits 0).
set(ZELVO_BOOT_END
  "No filesystem could mount root, tried: "
  "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
  "Rebooting in 1 seconds..")
# The same with a RAM disk from the boot loader: the root device is then
# RAM disk 0.
set(ZELVO_RAMDISK_BOOT_END
  "No filesystem could mount root, tried: "
  "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)"
  "Rebooting in 1 seconds..")

# Start-up: the banner, the command line whole, the board's UART as ttyS0
# taking over from the boot console (so the init thread opens a console),
# the init thread's search for a root and the panic's reboot, which the
# init thread (pid 1) reaches before start-up memory is freed.
zelvo_qemu_test(NAME startup
  EXPECT [=[re:\A(?![\s\S]*(?:Unpacking initramfs|unable to open an initial console))]=]
    "Zelvo version 6.6.110 ("
    "Kernel command line: console=ttyS0,115200"
    "Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled"
    "serial8250.0: ttyS0 at MMIO 0xe0004500 (irq = 42, base_baud = 25000000) is a 16550A"
    "printk: console [ttyS0] enabled"
    "printk: bootconsole [udbg0] disabled"
    [=[re:e0004500\.serial: ttyS0 at MMIO 0xe0004500 \(irq = 42, base_baud = 25000000\) is a 16550$]=]
    "printk: console [ttyS0] enabled"
    "e0004600.serial: ttyS1 at MMIO 0xe0004600 (irq = 42, base_baud = 25000000) is a 16550"
    "List of all partitions:"
    "No filesystem could mount root, tried: "
    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
    "CPU: 0 PID: 1 Comm: "
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)
# The dentry and inode hashes, sized early from memory (256 MiB: one
# bucket per 8 KiB and per 16 KiB), then the mount hashes with the caches
# (one bucket per 512 KiB, at least a page of them); the boot goes on as
# before.
zelvo_qemu_test(NAME vfs_hashes
  EXPECT "Dentry cache hash table entries: 32768 (order: 5, 131072 bytes, linear)"
    "Inode-cache hash table entries: 16384 (order: 4, 65536 bytes, linear)"
    "Mount-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)"
    "Mountpoint-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# "quiet" keeps the banner off the console (it is still logged), not the panic.
zelvo_qemu_test(NAME startup_quiet BOOTARGS "console=ttyS0,115200 quiet"
  EXPECT [=[re:\A(?![\s\S]*Zelvo version)]=]
    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)
# Early switches of other subsystems run from the early pass; words no
# parameter takes go to the first program.
zelvo_qemu_test(NAME startup_switches BOOTARGS "console=ttyS0,115200 nosmap root=/dev/mtdblock2 ro splash"
  EXPECT "Disabling Kernel Userspace Access Protection"
    "Kernel command line: console=ttyS0,115200 nosmap root=/dev/mtdblock2 ro splash"
    "Unknown kernel command line parameters \"splash\", will be passed to user space."
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Every initcall of the image runs once, at its level and in its place, with
# the result its line in initcalls.list gives; the list names them all.
zelvo_qemu_test(NAME initcalls BOOTARGS "console=ttyS0,115200 initcall_debug debug"
  INITCALLS ${CMAKE_SOURCE_DIR}/tests/qemu/initcalls.list
  EXPECT "calling  0x" ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# A test image's initcalls run in the init thread, each at its level; one
# that returns with preemption and interrupts disabled is reported (the
# warning resumes) and the next one runs with both repaired.
zelvo_test_image(NAME image_initcall_levels SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_initcall_levels.cpp)
zelvo_qemu_test(NAME initcall_levels IMAGE image_initcall_levels
  EXPECT "test initcall: early" "test initcall: pure" "test initcall: core" "test initcall: postcore"
    "test initcall: arch" "test initcall: subsys" "test initcall: fs"
    [=[re:test initcall: unbalanced call at ([0-9a-f]{8})$(?=(?:.*\n)*?.*initcall 0x\1 returned with )]=]
    "------------[ cut here ]------------"
    [=[re:initcall 0x[0-9a-f]{8} returned with preemption imbalance disabled interrupts $]=]
    "WARNING: CPU: 0 PID: 1 at init/init_thread.cpp:"
    "re:---. end trace "
    "test initcall: device"
    "test initcall: late" "test initcall levels: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME banner
  EXPECT "Zelvo version 6.6.110 ("
    "Zone ranges:"
    "  Normal   [mem 0x0000000000000000-0x000000000fffffff]"
    "  node   0: [mem 0x0000000000000000-0x000000000fffffff]"
    "Built 1 zonelists, mobility grouping on.  Total pages: 64960"
    "mem auto-init: stack:off, heap alloc:off, heap free:off"
    "Memory: " "K/262144K available (" "K kernel code, " "K rwdata, " "K rodata, " "K init, " "K bss, "
    "K reserved, 0K cma-reserved)"
    "SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1"
    "NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# MMU start-up: low memory in CAM entries, user-access protection, context
# maps and the kernel's virtual layout, in start-up order.
zelvo_qemu_test(NAME mmu
  EXPECT "Memory CAM mapping: 16/16/16/16/64/64/64 Mb, residual: 0Mb"
         "Activating Kernel Userspace Access Protection"
         "Activating Kernel Userspace Execution Prevention"
         "MMU: Allocated 1088 bytes of context maps for 255 contexts"
         "  * 0xffbdf000..0xfffff000  : fixmap"
         "  * 0xd1000000..0xffbdf000  : vmalloc & ioremap"
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Timekeeping starts on "jiffies"; the time base registers as the best clock
# source (the switch to it comes with the fs initcall level).
zelvo_qemu_test(NAME clocksource
  EXPECT "clocksource: timebase: mask: 0xffffffffffffffff max_cycles: 0x5c4093a7d1, max_idle_ns: 440795210635 ns"
         "clocksource: timebase mult[2800000] shift[24] registered"
         "clocksource: Switched to clocksource timebase"
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Memory switches taken from the command line: the movable zone's start,
# the boot-memory dump, and the slab's largest order.
zelvo_qemu_test(NAME movablecore BOOTARGS "console=ttyS0,115200 movablecore=100M"
  EXPECT "Movable zone start for each node" "  Node 0: 0x0000000009800000" ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME memblock_debug BOOTARGS "console=ttyS0,115200 memblock=debug"
  EXPECT "MEMBLOCK configuration:" "Zone ranges:" ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# Process tables at start-up: the exception table comes sorted from the
# build, the control-group switches act while the command line is parsed,
# the pid bounds are reported, and the controllers kept out of version-1
# mounts are named when control groups start.
zelvo_qemu_test(NAME process_tables BOOTARGS "console=ttyS0,115200 cgroup_disable=pids cgroup_no_v1=memory"
  EXPECT [=[re:\A(?![\s\S]*Sorting __ex_table)]=]
    "cgroup: Disabling pids control group subsystem"
    "pid_max: default: 32768 minimum: 301"
    "cgroup: Disabling memory control group subsystem in v1 mounts"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME slub_max_order BOOTARGS "console=ttyS0,115200 slub_max_order=20"
  EXPECT "SLUB: HWalign=32, Order=0-11, MinObjects=0, CPUs=1, Nodes=1" ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Every console line carries the log's time stamp, "[%5lu.%06lu] ", from
# the banner to the last line; only the board's progress report, written
# straight to the early console and not logged, is a bare "routine()" line
# or the blank that clears it.
zelvo_qemu_test(NAME printk_time
  EXPECT [=[re:\A(?=(?:(?:\[ +\d+\.\d{6}\] [^\n]*|\w+\(\)| *)\n)*\[ +\d+\.\d{6}\] Rebooting in 1 seconds\.\.\n*\Z)]=]
         [=[re:^\[    0\.\d{6}\] Zelvo version 6\.6\.110 \(]=]
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Architecture set-up: the board record the tree names, the early console
# on the tree's UART (replaying what was logged before it), the board's
# MPIC set-up, and the reset through the SoC's reset control register.
zelvo_qemu_test(NAME archsetup
  EXPECT "Memory CAM mapping: 16/16/16/16/64/64/64 Mb, residual: 0Mb"
         "Zelvo version 6.6.110 ("
         "Hardware name: QEMU MPC8544DS (Zelvo board tree) e500v2 0x80210022 P1020 RDB"
         "cpu_features      = 0x0000000010010108"
         "mmu_features      = 0x00020210"
         "br200-wp board from Aerohive"
         "mpic: Initializing for 256 sources"
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# A tree that names no known board stops in the machine probe, before any
# console exists: nothing is printed and the machine does not reset.
zelvo_qemu_test(NAME archsetup_no_board ROOT_COMPATIBLE "acme,unknown-board" NO_OUTPUT
  TIMEOUT 10)

# Start-up patches the block copy and fill once the caches are on: the
# copy's cache-line loop and the zero fill's dcbz loop run, and the boot
# ends as before.
zelvo_qemu_test(NAME patched_copy_fill
  EXPECT ${ZELVO_BOOT_END}
  EXECUTED memcpy_lines memset_lines
  EXIT 0 TIMEOUT 60)

# RCU: the tasks-trace flavour's start-up line on one processor.
zelvo_qemu_test(NAME rcu
  EXPECT "RCU Tasks Trace: Setting shift to 0 and lim to 1 rcu_task_cb_adjust=1 rcu_task_cpu_ids=1."
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Working-set detection's start-up at the device level: 256 MiB of RAM
# need 16 bits of page numbers, so each of the 14 timestamp bits counts
# buckets of 4 pages.
zelvo_qemu_test(NAME workingset
  EXPECT "workingset: timestamp_bits=14 max_order=16 bucket_order=2"
         ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The board's PCI host bridge: its windows from "ranges", the controller
# found at the arch level, and the scan of the subsystem level, which finds
# an e1000 card in slot 0x11 and gives it registers inside the windows.
zelvo_qemu_test(NAME pci DEVICES e1000
  EXPECT "Found FSL PCI host bridge at 0x00000000e0008000. Firmware bus number: 0->255"
    "PCI host bridge /pci@e0008000 (primary) ranges:"
    " MEM 0x00000000c0000000..0x00000000dfffffff -> 0x00000000c0000000"
    "  IO 0x00000000e1000000..0x00000000e100ffff -> 0x0000000000000000"
    "PCI: Probing PCI hardware"
    "pci 0000:00:11.0: BAR 0: assigned [mem 0xc0000000-0xc001ffff]"
    "pci 0000:00:11.0: BAR 1: assigned [io  0x1000-0x103f]"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Interrupts arrive and tasks switch: the decrementer ticks 100 times over a
# second of busy-waiting, an MPIC global timer's handler runs through the
# dispatch, two kernel threads switch back and forth keeping their
# registers, and a thread whose function returns stops at its trap with
# the kernel-bug report (its registers, call trace and code).
zelvo_test_image(NAME image_irqswitch SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_irqswitch.cpp)
# Guest time counts instructions, so a loaded host does not stretch it.
zelvo_qemu_test(NAME irqswitch IMAGE image_irqswitch ICOUNT
  EXPECT [=[re:\A(?=[\s\S]*trap expected at ([0-9a-f]{8})\n[\s\S]*NIP:  \1 LR: )]=]
    "clocksource: timebase mult[2800000] shift[24] registered"
    [=[re:test tick: jiffies advanced (98|99|100|101|102) in one second]=]
    "test mpic timer: fired through do_IRQ"
    "test uart irq: source 42 mapped to virq 42"
    "test uart irq: the handler ran, the softirq it raised ran at interrupt exit"
    "test switch: thread a kept its registers 5 of 5 times"
    "test switch: thread b kept its registers 5 of 5 times"
    "test switch: PASSED"
    "Oops: Exception in kernel mode, sig: 5 [#1]"
    [=[re:CPU: 0 PID: [0-9]+ Comm: returns Not tainted]=]
    "TRAP: 0700"
    "Call Trace:"
    "Code: "
    "Kernel panic - not syncing: Fatal exception"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# Kernel threads in the running system: init is pid 1 and kthreadd pid 2,
# start-up made the workqueue's, RCU's and the softirq threads; a tasklet a
# kernel thread schedules runs in ksoftirqd; threads contend on a mutex and
# a semaphore once a timer opens their gate; a threaded handler on an MPIC
# global timer runs in its interrupt thread; work runs in kworkers and flush
# waits for it; RCU, tasks-trace (past a sleeping reader) and SRCU grace
# periods end with their callbacks run; the init thread waits for an
# asynchronous call before it frees start-up memory ("rdinit=" names an
# entry of the built-in archive, so the boot stays on the initial root).
zelvo_test_image(NAME image_kthreads SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_kthreads.cpp)
zelvo_qemu_test(NAME kthreads IMAGE image_kthreads ICOUNT BOOTARGS "console=ttyS0,115200 rdinit=/dev/console"
  EXPECT "test tasks: init is pid 1, kthreadd pid 2"
    "test task: 1 " "test task: 2 kthreadd"
    [=[re:test task: \d+ pool_workqueue_release$]=]
    [=[re:test task: \d+ kworker/0:0$]=]
    [=[re:test task: \d+ kworker/0:0H$]=]
    [=[re:test task: \d+ kworker/u2:0$]=]
    [=[re:test task: \d+ rcu_tasks_trace_kthread$]=]
    [=[re:test task: \d+ ksoftirqd/0$]=]
    "test softirq: tasklet raised by a kernel thread ran as a softirq in ksoftirqd/0"
    "test softirq: PASSED"
    "test locks: 3 of 3 threads finished, gate opened by the timer in its softirq"
    [=[re:test locks: mutex 30 rounds, at most 1 holder, [1-9]\d* waits$]=]
    [=[re:test locks: semaphore 30 rounds, at most 2 holders, [1-9]\d* waits$]=]
    "test locks: PASSED"
    [=[re:test irq thread: primary in hard interrupt, thread function ran in irq/\d+-gtimer$]=]
    "test irq thread: PASSED"
    [=[re:test work: ran in kworker/0:\d+, flush waited for it$]=]
    [=[re:test work: ran in kworker/u2:\d+, flush waited for it$]=]
    "test work: PASSED"
    "test rcu: callback ran after a sleep, synchronize_rcu returned"
    "test rcu: tasks-trace grace period in rcu_tasks_trace_kthread waited for the sleeping reader, callback ran"
    [=[re:test rcu: srcu callback ran in kworker/]=]
    "test rcu: PASSED"
    "test kthreads: PASSED"
    [=[re:test async: call done in kworker/u2:\d+$]=]
    "Freeing unused kernel image (initmem) memory: "
    "Run /dev/console as init process"
    "Kernel panic - not syncing: No working init found."
  EXIT 0 TIMEOUT 120)

# init may not end: its exit stops the system.
zelvo_test_image(NAME image_init_exit SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_init_exit.cpp)
zelvo_qemu_test(NAME init_exit IMAGE image_init_exit
  EXPECT "test init exit: pid 1 calls task_exit(0)"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# User copies against real faults: with one user page mapped for a test
# address space, copies, the clear and the checksumming copy end at the
# unmapped page through their exception-table fix-ups; the primitives are
# then timed beside memcpy and the partial sum (bench/bench_ucopy_image.cpp).
zelvo_test_image(NAME image_ucopy SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_ucopy.cpp
  ${CMAKE_SOURCE_DIR}/bench/bench_ucopy_image.cpp)
zelvo_qemu_test(NAME ucopy IMAGE image_ucopy ICOUNT
  EXPECT "test ucopy: copy across the end of the mapping stops after 59 bytes: ok (41)"
    "test ucopy: copy from an unmapped address copies nothing: ok (100)"
    "test ucopy: the copying checksum agrees with the partial sum: ok"
    "bench ucopy: 4096 bytes: "
    "test ucopy: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 90)

# Timers and sleeps on the running tick: a 100 ms sleep ends 12 ticks
# later at 100 Hz (11 ticks asked for, fired one granule above), the time
# stamps advance a second over a second's sleep, in step with the tick, and
# the timer list shows the high-resolution tick on the decrementer.
zelvo_test_image(NAME image_timers SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_timers.cpp)
zelvo_qemu_test(NAME timers IMAGE image_timers ICOUNT
  EXPECT "clocksource: Switched to clocksource timebase"
    "test msleep: 100 ms took 12 jiffies"
    [=[re:test time stamps: 10\d\d ms over 10\d jiffies: in step]=]
    "Timer List Version: v0.9"
    "  .resolution: 1 nsecs"
    "  .hres_active    : 1"
    "Tick Device: mode:     1"
    "Clock Event Device: decrementer"
    "test timers: done"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

zelvo_test_image(NAME image_itimer SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_itimer.cpp)
zelvo_qemu_test(NAME itimer IMAGE image_itimer ICOUNT
  EXPECT "test itimer: 5 of 5 alarms 20 ms apart"
    "test alarm: 2 s left, then 0"
    "test itimer: done"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

zelvo_test_image(NAME image_cputimers SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_cputimers.cpp)
zelvo_qemu_test(NAME cputimers IMAGE image_cputimers ICOUNT
  EXPECT "test cputimers: first SIGPROF after 30 ms of CPU"
    "test cputimers: 4 of 4 SIGPROF 20 ms of CPU apart"
    "test cputimers: SIGXCPU at 1 s of CPU"
    "test cputimers: done"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 90)

# Exceptions taken on purpose in a kernel thread: a warning reports its
# file and line and the trap's registers, and the thread goes on; a bug, a read of address 0 and a
# system call from kernel mode each oops and panic (one image, the fatal
# case chosen on the command line).
zelvo_test_image(NAME image_traps SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_traps.cpp)
set(ZELVO_TRAPS_WARN
  [=[re:\A(?=[\s\S]*test traps: warning at line (\d+)\n[\s\S]*?WARNING: CPU: 0 PID: \d+ at tests/qemu/image_traps\.cpp:\1 )]=]
  "------------[ cut here ]------------"
  [=[re:WARNING: CPU: 0 PID: \d+ at tests/qemu/image_traps\.cpp:\d+ ]=]
  "Modules linked in:"
  "TRAP: 0700"
  "Call Trace:"
  "---[ end trace 0000000000000000 ]---"
  "test traps: the warning returned")
set(ZELVO_TRAPS_PANIC "Kernel panic - not syncing: Fatal exception" "Rebooting in 1 seconds..")
zelvo_qemu_test(NAME traps_warn IMAGE image_traps
  EXPECT ${ZELVO_TRAPS_WARN} ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME traps_bug IMAGE image_traps BOOTARGS "console=ttyS0,115200 traps=bug"
  EXPECT
    [=[re:\A(?=[\s\S]*test traps: bug at line (\d+)\n[\s\S]*?kernel BUG at tests/qemu/image_traps\.cpp:\1!)]=]
    ${ZELVO_TRAPS_WARN}
    [=[re:kernel BUG at tests/qemu/image_traps\.cpp:\d+!]=]
    "Oops: Exception in kernel mode, sig: 5 [#1]"
    [=[re:CPU: 0 PID: \d+ Comm: traps Tainted: G +W]=]
    "TRAP: 0700"
    ${ZELVO_TRAPS_PANIC}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME traps_null IMAGE image_traps BOOTARGS "console=ttyS0,115200 traps=null"
  EXPECT ${ZELVO_TRAPS_WARN}
    "BUG: Kernel NULL pointer dereference on read at 0x00000000"
    "Faulting instruction address: 0x"
    "Oops: Kernel access of bad area, sig: 11 [#1]"
    "TRAP: 0300"
    ${ZELVO_TRAPS_PANIC}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME traps_sc IMAGE image_traps BOOTARGS "console=ttyS0,115200 traps=sc"
  EXPECT ${ZELVO_TRAPS_WARN}
    [=[re:kernel BUG at arch/powerpc/kernel/syscall\.cpp:\d+!]=]
    "Oops: Exception in kernel mode, sig: 5 [#1]"
    ${ZELVO_TRAPS_PANIC}
  EXIT 0 TIMEOUT 60)

# The hand-over from the boot console: the UART driver's console chosen by
# "console=" becomes the console device without replaying the log, and the
# boot console is unregistered (the two lines saying so reach the UART
# through both); with "keep_bootcon" both stay and later lines reach the
# UART twice.
zelvo_test_image(NAME image_console SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_console.cpp)
zelvo_qemu_test(NAME console_handover IMAGE image_console
  EXPECT [=[re:\A(?![\s\S]*Zelvo version[\s\S]*Zelvo version)(?![\s\S]*after the hand-over[\s\S]*after the hand-over)]=]
    "Zelvo version 6.6.110 ("
    "printk: bootconsole [udbg0] enabled"
    "test console: before the hand-over"
    "Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled"
    "printk: console [ttyS0] enabled"
    "printk: bootconsole [udbg0] disabled"
    "test console: console device ttyS0"
    "test console: after the hand-over"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME console_keep_bootcon IMAGE image_console BOOTARGS "console=ttyS0,115200 keep_bootcon"
  EXPECT [=[re:\A(?![\s\S]*bootconsole \[udbg0\] disabled)]=]
    "printk: console [ttyS0] enabled"
    "test console: after the hand-over"
    "test console: after the hand-over"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Log and console switches from the command line: a larger log buffer, all
# levels on the console (the debug-level time set-up lines appear), the
# syslog prefix on console lines, and a warning's taint bit panicking.
zelvo_qemu_test(NAME printk_switches BOOTARGS "console=ttyS0,115200 log_buf_len=1M ignore_loglevel"
  EXPECT "printk: debug: ignoring loglevel setting."
    "Kernel command line: console=ttyS0,115200 log_buf_len=1M ignore_loglevel"
    "printk: log_buf_len: 1048576 bytes"
    "printk: early log buf free: "
    "time_init: decrementer frequency = 400.000000 MHz"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# Kernel parameters of the parameter table: a value the type refuses is
# reported and the boot goes on with the old value (time stamps stay on);
# "panic=" sets the reboot delay.
zelvo_qemu_test(NAME kernel_params BOOTARGS "console=ttyS0,115200 printk.time=maybe panic=3"
  EXPECT "Booting kernel: `maybe' invalid for parameter `printk.time'"
    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
    [=[re:^\[ +\d+\.\d{6}\] Rebooting in 3 seconds\.\.]=]
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME console_msg_format BOOTARGS "console=ttyS0,115200 console_msg_format=syslog"
  EXPECT [=[re:^\[ +\d+\.\d{6}\] Kernel command line: console=ttyS0,115200 console_msg_format=syslog$]=]
    [=[re:^<6>\[ +\d+\.\d{6}\] Built 1 zonelists]=]
    [=[re:^<0>\[ +\d+\.\d{6}\] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\(0,0\)]=]
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME panic_on_taint IMAGE image_traps BOOTARGS "console=ttyS0,115200 panic_on_taint=0x200"
  EXPECT [=[re:\A(?![\s\S]*the warning returned)]=]
    "panic_on_taint: bitmask=0x200 nousertaint_mode=disabled"
    "------------[ cut here ]------------"
    [=[re:WARNING: CPU: 0 PID: \d+ at tests/qemu/image_traps\.cpp:\d+ ]=]
    "---[ end trace 0000000000000000 ]---"
    "Kernel panic - not syncing: panic_on_taint set ..."
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# Virtually contiguous memory on the real MMU: a 1 MiB vmalloc holds what
# was written, one frame per page; the UART mapped by ioremap sends a line
# of its own; the vmallocinfo text lists the 1 MiB area (256 pages and the
# guard page) and the UART's I/O mapping with its physical address and
# the code that asked for it.
zelvo_test_image(NAME image_vmalloc SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_vmalloc.cpp)
zelvo_qemu_test(NAME vmalloc IMAGE image_vmalloc
  EXPECT [=[re:\A(?=[\s\S]*test ioremap: mapped from ([0-9a-f]{8}), this test\n[\s\S]*\x5d 0x\S+-0x\S+ +8192 0x\1 phys=0xe0004000 ioremap\n)]=]
    "test vmalloc: 1 MiB at a vmalloc address, 0 words wrong, 0 pages sharing a frame"
    "test ioremap: written through the mapping"
    "test ioremap: UART at a vmalloc address"
    "test vmallocinfo: begin"
    [=[re:\x5d 0x\S+-0x\S+ 1052672 0x[0-9a-f]{8} pages=256 vmalloc\n]=]
    "test vmallocinfo: end"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The real-time class on the running system: a FIFO thread waking from
# its sleeps takes the processor from a spinning fair thread at its next
# preemption point and keeps it across ticks while it works.
zelvo_test_image(NAME image_rt SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_rt.cpp)
zelvo_qemu_test(NAME rt_preempts_fair IMAGE image_rt ICOUNT
  EXPECT "test rt: a FIFO thread at priority 50"
    "test rt: woke on time 5 of 5 times, the fair thread ran during 5 sleeps and stood still 5 of 5 times"
    "test rt: done"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The scheduler on the real tick: two busy fair threads take turns, one
# decrementer tick each, handing over in __cond_resched; a FIFO thread
# spinning past its budget is throttled, reported once, while a normal
# thread runs.
zelvo_test_image(NAME image_sched SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_sched.cpp)
zelvo_qemu_test(NAME sched_tick IMAGE image_sched ICOUNT
  EXPECT [=[re:\A(?=[\s\S]*sched: RT throttling activated\n)(?![\s\S]*RT throttling activated[\s\S]*RT throttling activated)]=]
    [=[re:test busy: \d+ turns in 20 ticks, \d+ of them one tick long, \d+ handed over in __cond_resched]=]
    "test busy: PASSED"
    "test throttle: the normal thread runs while the FIFO thread spins"
    [=[re:test throttle: in 1500 ms the FIFO thread ran \d+ ms, the normal thread \d+ ms]=]
    "test throttle: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# A CPU quota of 20 ms per 100 ms holds a spinning thread to a fifth of the
# processor, as a thread outside its group measures over one second.
zelvo_test_image(NAME image_cpu_quota SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_cpu_quota.cpp)
zelvo_qemu_test(NAME cpu_quota IMAGE image_cpu_quota ICOUNT
  EXPECT [=[re:test quota: the spinner ran [0-9]+ ms of 1000, throttled in [0-9]+ of [0-9]+ periods]=]
    "test quota: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# Futex words in real user memory: the e500 word helpers change a word on a
# mapped user page and give -14 for an unmapped one through their fix-ups;
# two kernel threads on that page pass a futex lock back and forth.
zelvo_test_image(NAME image_futex SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_futex.cpp)
zelvo_qemu_test(NAME futex IMAGE image_futex
  EXPECT "test futex: a word read from the user page: ok (5)"
    "test futex: an exchange that matches stores: ok (9)"
    "test futex: a read of an unmapped word: ok (-14)"
    "test futex: wake-op adds to the user word: ok (12)"
    "test futex: wake-op on an unmapped word: ok (-14)"
    "test futex: two threads passed the lock 1000 times each: ok (2000)"
    "test futex: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 90)

# Restart through the reboot call: the reboot notifiers run, the restart
# line is printed and the board's reset ends QEMU with status 0; a
# user-mode helper before it reports its failed exec.
zelvo_test_image(NAME image_reboot SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_reboot.cpp)
zelvo_qemu_test(NAME reboot IMAGE image_reboot
  EXPECT "test reboot: helper returned -2"
    "test reboot: restarting"
    "test reboot: reboot notifier called with event 1"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# Demand paging in a fresh address space: 64 KiB mapped with vm_mmap,
# written and read through the user copies (16 first-touch faults resolved
# by the fault path), made read-only (a write then stops short), locked
# (16 pages in nr_mlock), unmapped, and a copy that then stops short.
zelvo_test_image(NAME image_mmap SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_mmap.cpp)
zelvo_qemu_test(NAME mmap IMAGE image_mmap
  EXPECT [=[re:test mmap: 64 KiB at [0-9a-f]{8} written and read back: ok, pgfault delta 16, anon pages 16\n]=]
    "test mmap: mprotect read-only (0), the next write leaves 64 of 64 bytes"
    "test mmap: mlock (0), nr_mlock 16, locked pages 16"
    "test mmap: after munmap (0) the copy leaves 64 of 64 bytes"
    "test mmap: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# A module object made by clang, embedded in the test image and linked by
# the loader: the out-of-tree taint, its init's line, and a warning whose
# report lists it.
include(${CMAKE_SOURCE_DIR}/tests/arch/ppc_objects.cmake)
zelvo_test_image(NAME image_module SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_module.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_module_blob.S)
zelvo_ppc_test_objects(image_module mod_qhello=${CMAKE_SOURCE_DIR}/tests/qemu/objects/mod_qhello.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/qemu/image_module_blob.S PROPERTIES
  OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/tests/arch/objects/mod_qhello.o)
zelvo_qemu_test(NAME module_load IMAGE image_module
  EXPECT "qhello: loading out-of-tree module taints kernel."
    "qhello: init runs in the module"
    "test module: module_load returned 0"
    "------------[ cut here ]------------"
    "test module: loaded"
    "Modules linked in: qhello(O)"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Compaction on the running system: a zone cut up by movable test pages,
# "compact_memory" (2 refused, 1 compacting) and then an order-9 block
# taken without further compaction; cut up again, a GFP_KERNEL order-3
# request served through direct compaction.
zelvo_test_image(NAME image_compaction SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_compaction.cpp)
zelvo_qemu_test(NAME compaction IMAGE image_compaction
  EXPECT [=[re:test compaction: \d+ movable pages, order-9 block before: none\n]=]
    [=[re:test compaction: compact_memory 2 -> -22, 1 -> 0, \d+ pages moved, order-9 block taken\n]=]
    [=[re:test compaction: GFP_KERNEL order 3 taken, compact_stall \+[1-9]\d*, compact_success [1-9]\d*\n]=]
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# kswapd on a small machine: woken past the low watermark, it shrinks a
# slab cache and hands compaction the order that was asked.
zelvo_test_image(NAME image_reclaim SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_reclaim.cpp)
zelvo_qemu_test(NAME reclaim IMAGE image_reclaim ICOUNT BOOTARGS "console=ttyS0,115200 mem=32M"
  EXPECT "test reclaim: thread kswapd0\n"
    [=[re:test reclaim: held \d+ pages, free \d+ \(low mark \d+\), kswapd asked for order 6\n]=]
    [=[re:test reclaim: pageoutrun [1-9]\d* slabs_scanned [1-9]\d* shrunk [1-9]\d* kcompactd woken\n]=]
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# Test images that run programs of usr/: the loader and the programs, as
# bytes of the image (until exec can load them from a file).
set(ZELVO_IMAGE_USER_PROG_SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_user_prog.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_user_progs.S ${CMAKE_SOURCE_DIR}/tests/qemu/image_memfs.cpp)
set(_defs)
set(_files)
foreach(_prog hello errors umode_hello umode_segv getcwd getdents_list files open_names tmpfs_io fcntl_console
    mount_calls proc_self pipe_io waitfds timer_signal_fds inotify_watch pty_io ns_link fanotify_watch)
  string(TOUPPER ${_prog} _up)
  list(APPEND _defs "USR_PROG_${_up}=\"${ZELVO_USER_BIN}/${_prog}\"")
  list(APPEND _files ${ZELVO_USER_BIN}/${_prog})
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/qemu/image_user_progs.S PROPERTIES
  COMPILE_DEFINITIONS "${_defs}" OBJECT_DEPENDS "${_files}")
function(zelvo_user_test_image name source)
  zelvo_test_image(NAME ${name} SOURCES ${source} ${ZELVO_IMAGE_USER_PROG_SOURCES})
  add_dependencies(${name} usr_hello usr_errors usr_umode_hello usr_umode_segv usr_getcwd usr_getdents_list usr_files
    usr_open_names usr_tmpfs_io usr_fcntl_console usr_mount_calls usr_proc_self usr_pipe_io usr_waitfds
    usr_timer_signal_fds usr_inotify_watch usr_pty_io usr_ns_link usr_fanotify_watch)
endfunction()

# The mount system calls from user mode: a program mounts proc on /proc,
# sysfs on /sys and tmpfs on /t of the in-memory root and reads a file of
# each; binds /t, makes the copy read-only, meets a busy unmount and the
# errors of bad requests, and unmounts; a forked child unshares its mount
# namespace and mounts there, out of its parent's sight until the parent
# joins that namespace through the child's pidfd.
zelvo_user_test_image(image_mount_calls ${CMAKE_SOURCE_DIR}/tests/qemu/image_mount_calls.cpp)
zelvo_qemu_test(NAME mount_calls IMAGE image_mount_calls
  EXPECT "mount_calls: proc 0"
    [=[mount_calls: /proc/execdomains reads "0-0"]=]
    "mount_calls: sysfs 0"
    [=[mount_calls: /sys/kernel/reboot/mode reads "cold"]=]
    "mount_calls: tmpfs 0"
    "vfsroot: mounts rootfs / rootfs rw"
    "vfsroot: mounts /t found"
    "mount_calls: create 5"
    "mount_calls: umount busy -16"
    [=[mount_calls: /t/a reads "hello"]=]
    "mount_calls: bind 0"
    [=[mount_calls: /b/a reads "hello"]=]
    "mount_calls: bind read-only 0"
    "mount_calls: create on read-only -30"
    "mount_calls: create beside it 0"
    "mount_calls: no such type -19"
    "mount_calls: shared and slave -22"
    "mount_calls: umount2 bad flag -22"
    "mount_calls: umount bind 0"
    "mount_calls: umount 0"
    "mount_calls: umount again -22"
    "mount_calls: file gone with it -2"
    [=[mount_calls: /proc/sys/fs/mount-max reads "100000"]=]
    "mount_calls: child's own namespace 0"
    "mount_calls: child's mount not here -2"
    "mount_calls: parent's tree unchanged -22"
    "mount_calls: setns on a pipe -22"
    "mount_calls: setns into the child's 0"
    "mount_calls: child's mount seen there 0"
    "mount_calls: child status 0"
    "mount_calls: PASS"
    "test mount_calls: status 0, mounts 1 -> 3"
    "test mount_calls: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Descriptors from user mode: a program writes a file of the image's
# in-memory root through descriptor 3, duplicates it, seeks, reads at a
# position and forks a child that shares the file's position.
zelvo_user_test_image(image_files ${CMAKE_SOURCE_DIR}/tests/qemu/image_files.cpp)
zelvo_qemu_test(NAME files IMAGE image_files
  EXPECT "files: ok"
    "test files: files reaped (ok), status 0"
    "test files: the file holds \"hello, files!\" (13 bytes)"
    "test files: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Opening by name from user mode, on the image's in-memory file system as
# root: exclusive create, O_CREAT of an existing name, a trailing slash,
# O_NOFOLLOW on a final link, truncation, a path-only descriptor, and an
# unnamed file named with linkat (never, when made with O_EXCL); then
# opens under a given root, on the mount made read-only, and as a user
# without write access to the directory.
zelvo_user_test_image(image_open ${CMAKE_SOURCE_DIR}/tests/qemu/image_open.cpp)
zelvo_qemu_test(NAME open IMAGE image_open
  EXPECT "open: O_CREAT|O_EXCL of /o/f again -> -17"
    "open: O_CREAT of the existing /o/f -> a descriptor"
    "open: O_CREAT of /o/g/ -> -21"
    "open: O_NOFOLLOW of /o/l -> -40"
    "open: size after O_TRUNC -> 0"
    "open: linkat names it /o/t -> 0"
    "open: read /o/t -> 7"
    "open: linkat of it -> -2"
    "open: ok"
    "test open: open_names reaped (ok), status 0"
    [=[test open: "/f" under /o -> 0]=]
    "test open: read-only: O_CREAT of f -> 0, O_CREAT|O_EXCL -> -17, O_CREAT of new -> -30, O_TRUNC -> -30"
    "test open: uid 1000: O_CREAT of f -> 0, O_CREAT of new -> -13"
    "test open: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Tmpfs from user mode: a program writes, reads back, punches and seeks
# /tmp/data on the tmpfs root, maps a memory file with the no-exec seal
# and shares an anonymous shared page with a child it forks; the file keeps
# its size with the punched page a hole.
zelvo_user_test_image(image_tmpfs ${CMAKE_SOURCE_DIR}/tests/qemu/image_tmpfs.cpp)
zelvo_qemu_test(NAME tmpfs IMAGE image_tmpfs
  EXPECT "test tmpfs: the root is tmpfs"
    "tmpfs ok"
    "test tmpfs: tmpfs-io reaped (ok), status 0"
    "test tmpfs: /tmp/data is 12288 bytes in 2 pages, page 1 a hole"
    "test tmpfs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Pipes from user mode: 1 MiB from a parent to its child through a pipe in
# writes of 1, 100, 4096 and 65536 bytes, read back in 7-byte and 64 KiB
# reads and answered with a checksum through a second pipe; a FIFO made
# with mknodat between two processes, and a write after its reader left
# (SIGPIPE, -EPIPE); splice, tee and sendfile between a pipe and a tmpfs
# file. The cost of a 4096-byte write and read is shown, not checked.
zelvo_user_test_image(image_pipe ${CMAKE_SOURCE_DIR}/tests/qemu/image_pipe.cpp)
zelvo_qemu_test(NAME pipe IMAGE image_pipe ICOUNT
  EXPECT "test pipe: the root is tmpfs"
    [=[re:pipe: 1048576 bytes through a pipe, checksum 0x[0-9a-f]{8} matches\n]=]
    "pipe: fifo read by another process; a write after it left -> -32, signal 13"
    [=[pipe: splice, tee and sendfile moved "spliced through tmpfs" through /spliced]=]
    [=[re:pipe: \d+ ns per 4096-byte write and read\n]=]
    "pipe: ok"
    "test pipe: pipe-io reaped (ok), status 0"
    [=[re:test pipe: pipe pages charged before (\d+), after \1\n]=]
    "test pipe: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# fcntl and ioctl on a character device: a program opens /dev/console
# (5:1) by name, sets close-on-exec and non-blocking mode through ioctl,
# reads both back with fcntl, sets an owner and meets the refusals.
zelvo_user_test_image(image_fcntl ${CMAKE_SOURCE_DIR}/tests/qemu/image_fcntl.cpp)
zelvo_qemu_test(NAME fcntl IMAGE image_fcntl
  EXPECT "test fcntl: console device 250:1 added (0)"
    "test fcntl: /dev/console made"
    "fcntl: F_GETFD=1 F_GETFL=0x802"
    "fcntl: ok"
    "test fcntl: fcntl-console reaped (ok), status 0"
    "test fcntl: the driver saw 1 open and 1 release"
    "test fcntl: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# User mode: two programs of usr/ in fresh address spaces enter user mode
# through the return path; one writes, grows its break (first touches from
# user mode) and exits with 7, the other reads address 0 and dies of
# SIGSEGV with the report line; the parent reaps both.
zelvo_user_test_image(image_umode ${CMAKE_SOURCE_DIR}/tests/qemu/image_umode.cpp)
zelvo_qemu_test(NAME umode IMAGE image_umode
  EXPECT "umode: hello from user mode"
    [=[re:test umode: umode-hello reaped \(ok\), status 0x0700, page faults \d+\n]=]
    [=[re:umode-segv\[\d+\]: segfault \(11\) at 0 nip 1[0-9a-f]{7} lr 1[0-9a-f]{7} code 1\n]=]
    [=[re:test umode: umode-segv reaped \(ok\), status 0x000b\n]=]
    "test umode: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Directory reading from user mode: a program lists "/" of the in-memory
# root (the built-in archive's dev and root, and three names the test adds)
# with getdents64 through a 64-byte buffer, several calls of one or two
# records each; the iomem pseudo inode that start-up made is found.
zelvo_user_test_image(image_getdents ${CMAKE_SOURCE_DIR}/tests/qemu/image_getdents.cpp)
zelvo_qemu_test(NAME getdents IMAGE image_getdents
  EXPECT "test getdents: iomem mapping is the iomem inode's"
    [=[re:test getdents: "/" open on descriptor \d+\n]=]
    "getdents: . (type 4)"
    "getdents: .. (type 4)"
    "getdents: a-name-long-enough-to-fill-a-record (type 8)"
    "getdents: etc (type 4)"
    "getdents: bin (type 4)"
    [=[re:getdents: 7 entries in [4-7] calls\n]=]
    "getdents: ok"
    [=[re:test getdents: getdents-list reaped \(ok\), status 0x0000\n]=]
    "test getdents: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The first mount tree: the init thread's root and working directory are
# the locked rootfs mount of the boot namespace, tmpfs behind it without a
# root device and ramfs behind it with one; the internal tmpfs mount and the
# registry as start-up left them.
zelvo_test_image(NAME image_mounts SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_mounts.cpp)
zelvo_qemu_test(NAME mounts IMAGE image_mounts
  EXPECT [=[re:test mounts: pid 1 root is the rootfs mount, pwd is the rootfs mount: rootfs instance from "rootfs", mount \d+, locked\n]=]
    "test mounts: initial root is tmpfs"
    "test mounts: internal tmpfs mount of \"tmpfs\""
    "test mounts: filesystems: nodev\ttmpfs"
    "test mounts: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME mounts_rootdev IMAGE image_mounts BOOTARGS "console=ttyS0,115200 root=/dev/mtdblock2"
  EXPECT "test mounts: initial root is ramfs"
    "test mounts: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Sysfs on /sys: the type start-up registered mounts (vfs_kern_mount) and is
# attached on a /sys the root file system makes; a test object's attribute
# reads through the path walk; the core buses and CPU 0 are there.
zelvo_test_image(NAME image_sysfs SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_sysfs.cpp)
zelvo_qemu_test(NAME sysfs IMAGE image_sysfs
  EXPECT "test sysfs: /sys is a sysfs mount, magic 0x62656572"
    "test sysfs: /sys/image/hello reads 17 bytes: \"hello from image\""
    "test sysfs: core buses present"
    "test sysfs: cpu present 0"
    "test sysfs: cpu0 core_cpus_list 0"
    "test sysfs: workqueue writeback per_cpu 0"
    "test sysfs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The device model in sysfs: a bus, its device, the driver that binds it and
# a class device appear under /sys/devices, /sys/bus, /sys/class and
# /sys/dev, read through the path walk on the sysfs mount and its links.
zelvo_test_image(NAME image_devmodel SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_sysfs.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_devmodel.cpp)
zelvo_qemu_test(NAME devmodel IMAGE image_devmodel
  EXPECT "test sysfs: PASSED"
    "test devmodel: imgdrv probes imgdev0"
    "test devmodel: imgdev0 bound to imgdrv"
    "test devmodel: /sys/bus/imgbus/drivers/imgdrv/imgdev0/uevent reads \"DRIVER=imgdrv\""
    "test devmodel: /sys/class/imgclass/widget0/dev reads \"250:3\""
    "test devmodel: /sys/dev/char/250:3/uevent reads \"MAJOR=250\""
    "test devmodel: after removal: class link -2, glue directory -2"
    "test devmodel: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Devices from the device tree: the board's UART nodes become platform
# devices named after their translated addresses, and the tree's model
# reads back through /sys/firmware/devicetree.
zelvo_test_image(NAME image_of SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_sysfs.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_of.cpp)
zelvo_qemu_test(NAME of_devices IMAGE image_of
  EXPECT "test sysfs: PASSED"
    "test of: /soc@e0000000/serial@4500 is device e0004500.serial"
    "test of: /soc@e0000000/serial@4600 is device e0004600.serial"
    "test of: /sys/firmware/devicetree/base/model reads 34 bytes: \"QEMU MPC8544DS (Zelvo board tree)\""
    "test of: e0004500.serial/of_node/compatible reads 20 bytes: \"fsl,ns16550\""
    "test of: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The platform bus: a driver and a device with a register window, an
# interrupt and a software node's properties; the probe's managed
# resources, the properties read through the firmware node, the bus's
# sysfs files and links, the unbind releasing newest first; the board's
# device-tree devices (its UART among them) and legacy UART table on the bus.
zelvo_test_image(NAME image_platform SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_sysfs.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_platform.cpp)
zelvo_qemu_test(NAME platform IMAGE image_platform
  EXPECT "test sysfs: PASSED"
    "test platform: imgplat probes imgplat.0: regs [mem 0xf0000000-0xf0000fff] mapped, irq 45"
    "test platform: properties: clock-frequency 33333333, label \"image-port\", mode rgmii-id at 1, phy mode 10"
    "test platform: fwnode node0, software node yes"
    "test platform: imgplat.0 bound to imgplat"
    "test platform: /sys/bus/platform/devices/imgplat.0/modalias reads \"platform:imgplat\""
    "test platform: /sys/devices/platform/imgplat.0/uevent reads \"DRIVER=imgplat MODALIAS=platform:imgplat\""
    "test platform: software_node link to /sys/kernel/software_nodes/node0: yes, back link: yes"
    "test platform: imgplat removes imgplat.0"
    "test platform: unbound, released newest first: C B regs A"
    "test platform: register window after unbind: requested again"
    "test platform: after removal: software node -2"
    "re:test platform: bus devices: .*e0004500.serial .*serial8250"
    "test platform: /sys/bus/platform/devices/e0004500.serial/modalias reads \"of:NserialTserialCfsl,ns16550Cns16550\""
    "test platform: /sys/bus/platform/devices/serial8250/modalias reads \"platform:serial8250\""
    "test platform: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Ramfs and devpts mounted by name from kernel code: the ramfs root mode
# and options, a file of more than a page written, read back and listed;
# devpts's options and a slave node made as the terminal layer makes one.
zelvo_test_image(NAME image_ptsramfs SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_ptsramfs.cpp)
zelvo_qemu_test(NAME ptsramfs IMAGE image_ptsramfs
  EXPECT "test ptsramfs: ramfs mounted, root mode 41777, options \",mode=1777\""
    "test ptsramfs: ramfs file written 6000 bytes, read back 6000: same"
    "test ptsramfs: ramfs lists: . .. hello.txt pts"
    "test ptsramfs: devpts mounted, options \",gid=5,mode=620,ptmxmode=666\""
    "devpts: pts 0 136:0, mode 20620, group 5"
    "test ptsramfs: devpts lists: . .. 0 ptmx"
    "test ptsramfs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Debugfs on the running system: the mount point under /sys/kernel, a mount
# of the type sharing the kernel's super block, the entries start-up
# registered, /sys/kernel files, a value file through user copies, and a
# removal that waits for a read inside the file.
zelvo_test_image(NAME image_debugfs SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_debugfs.cpp)
zelvo_qemu_test(NAME debugfs IMAGE image_debugfs
  EXPECT "test debugfs: /sys/kernel/debug is an empty mount point"
    "test debugfs: mounted \"debugfs\", magic 0x64626720, root mode 755"
    "test debugfs: clear_warn_once registered"
    "test debugfs: sleep_time registered"
    "test debugfs: powerpc/barrier_nospec registered"
    "test debugfs: devices_deferred registered"
    "test debugfs: regmap registered"
    "test debugfs: device_component registered"
    "test debugfs: regulator/supply_map registered"
    "test debugfs: regulator/regulator_summary registered"
    "test debugfs: gpio registered"
    "test debugfs: /sys/kernel/warn_count reads 0"
    "test debugfs: /sys/kernel/reboot/mode reads cold"
    [=[re:test debugfs: /sys/kernel/slab/kernfs_node_cache/object_size reads \d+\n]=]
    [=[re:test debugfs: /sys/module/kernel/parameters/panic reads -?\d+\n]=]
    "test debugfs: value file x16 reads 0x001f"
    "test debugfs: writing 70000 took 5 bytes, value now 0x1170, reads 0x1170"
    "test debugfs: removal waited for the read in progress (5 bytes), the next read gives -5"
    "test debugfs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Watermarks on the running system with 256 MiB: every zone's min, low and
# high marks and its reserve are set, in the proportions of the zone sizes;
# with 64 MiB made movable the Movable zone gets its small fixed reserve and
# protects the Normal zone by 1/32 of its pages.
zelvo_test_image(NAME image_watermarks SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_watermarks.cpp)
zelvo_qemu_test(NAME watermarks IMAGE image_watermarks
  EXPECT [=[re:test watermarks: Normal: 6\d{4} managed pages, min [45]\d\d, low [56]\d\d, high [67]\d\d, protection 0 0, reserve [67]\d\d$]=]
    [=[re:test watermarks: min_free_kbytes (19|20)\d\d, reserve total [67]\d\d$]=]
    "test watermarks: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME watermarks_movable IMAGE image_watermarks BOOTARGS "console=ttyS0,115200 movablecore=64M"
  EXPECT [=[re:test watermarks: Normal: 4\d{4} managed pages, min [34]\d\d, low [45]\d\d, high [56]\d\d, protection 0 4\d\d, reserve 1\d{3}$]=]
    [=[re:test watermarks: Movable: 1\d{4} managed pages, min 32, low [1-9]\d, high [1-9]\d\d, protection 0 0, reserve [1-9]\d\d$]=]
    "test watermarks: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# SPE registers across task switches: two user-mode children of a FIFO
# thread keep values in the upper register halves and the accumulator and
# yield to each other every round; each finds its own values every time.
zelvo_test_image(NAME image_spe SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_spe.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_spe_prog.S)
zelvo_qemu_test(NAME spe_switch IMAGE image_spe
  EXPECT "test spe: facilities a task may own 0x2000000"
    "test spe: spe-a reaped, status 0x0500"
    "test spe: spe-b reaped, status 0x0500"
    "test spe: 50 rounds each, switching at every yield"
    "test spe: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The runtime of usr/ from start-up to exit: argc, argv, envp and the
# auxiliary vector as exec lays them, the break, the pid (the one the
# parent reaps), descriptors 1 and 2, the exit status 3; then calls that
# must fail cleanly: bad pointers give -14, unknown numbers -38, and the
# same calls still work afterwards. The boot carries the test archive,
# which the kernel finds where the board tree puts it.
zelvo_user_test_image(image_usr ${CMAKE_SOURCE_DIR}/tests/qemu/image_usr.cpp)
zelvo_qemu_test(NAME usr IMAGE image_usr INITRAMFS usr_initramfs
  EXPECT "Found initrd at 0x"
    "usr: hello argc=1"
    "usr: argv[0]=/bin/hello envp[0]=HOME=/"
    "usr: auxv pagesz=4096 entry=_start execfn=/bin/hello"
    "usr: brk grew by 8192 bytes: written and read back"
    [=[re:usr: getpid=(\d+)\n(?:.*\n)*?usr: written to descriptor 2\n(?:.*\n)*?.*test usr: usr-hello pid \1 reaped \(ok\), status 0x0300\n]=]
    "usr: write from an unmapped page -> -14"
    "usr: write from a kernel address -> -14"
    "usr: clock_gettime into an unmapped page -> -14"
    "usr: rt_sigaction from an unmapped page -> -14"
    "usr: system call 453 -> -38"
    "usr: system call 17 -> -38"
    "usr: system call -1 -> -38"
    "usr: clock_gettime -> 0"
    "usr: rt_sigaction reading SIGUSR1 -> 0"
    "usr: SIGUSR1 action is the default -> 0"
    "/bin/errors: write: error -9"
    "usr: errors all as expected"
    [=[re:test usr: usr-errors pid \d+ reaped \(ok\), status 0x0000\n]=]
    "test usr: the archive's /bin and /tmp are in the root"
    "test usr: PASSED"
    ${ZELVO_RAMDISK_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The initial RAM file system: the archive the board tree names is unpacked
# after the built-in one and its pages are freed (9840 bytes from a page
# boundary: two whole pages), unless "retain_initrd" keeps them. Without an
# /init in it the boot goes on to mount a real root.
zelvo_initramfs(NAME initramfs_links_archive LIST ${CMAKE_SOURCE_DIR}/tests/qemu/initramfs_links.list
  OUTPUT ${CMAKE_BINARY_DIR}/tests/qemu/initramfs_links.cpio)
zelvo_qemu_test(NAME initramfs_free INITRAMFS initramfs_links_archive
  EXPECT [=[re:\A(?![\s\S]*Initramfs unpacking failed)]=]
    "Found initrd at 0x"
    "Unpacking initramfs..."
    "Freeing initrd memory: 8K"
    ${ZELVO_RAMDISK_BOOT_END}
  EXIT 0 TIMEOUT 60)
zelvo_qemu_test(NAME initramfs_retain INITRAMFS initramfs_links_archive
  BOOTARGS "console=ttyS0,115200 retain_initrd"
  EXPECT [=[re:\A(?![\s\S]*Freeing initrd memory)]=]
    "Unpacking initramfs..."
    ${ZELVO_RAMDISK_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The first program from the archive: /init is there, so the unpacked root
# stays the root and nothing is mounted; start-up memory is freed and /init
# is run by exec; its exit ends the system.
zelvo_initramfs(NAME init_initramfs LIST ${ZELVO_USER_SRC}/initramfs_init.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_init.cpio)
zelvo_qemu_test(NAME initramfs_init INITRAMFS init_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:Initramfs unpacking failed|No filesystem could mount root))]=]
    # The unpacking job frees the archive on its own time: after it started,
    # but not always before the start-up memory goes.
    [=[re:Unpacking initramfs\.\.\.(?=[\s\S]*Freeing initrd memory: \d+K)]=]
    "Freeing unused kernel image (initmem) memory: "
    "Run /init as init process"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)
# The first root as a program sees it: the archive's /init, read back from
# the tmpfs root it was unpacked into, runs as a user program (exec of a
# program file comes later) and makes, writes, reads back and lists files
# there; the kernel then reads the file it wrote. The boot goes on to run
# /init itself by exec, which finds its directory made already and ends
# with the status of that step (2).
zelvo_user_test_image(image_rootfs ${CMAKE_SOURCE_DIR}/tests/qemu/image_rootfs.cpp)
zelvo_qemu_test(NAME rootfs IMAGE image_rootfs INITRAMFS init_initramfs
  EXPECT "test rootfs: the root is tmpfs"
    [=[re:test rootfs: /init from the archive is \d+ bytes, starts ELF\n]=]
    "test rootfs: /init ran (0), status 0x0000"
    [=[test rootfs: /data/note holds "written by /init on the unpacked root"]=]
    "test rootfs: PASSED"
    "Run /init as init process"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000200"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# /init itself (usr/progs/rootfs_init.c) run by exec as the first process
# exits with 0, which ends the system.
zelvo_qemu_test(NAME initramfs_init_program INITRAMFS init_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:Initramfs unpacking failed|No filesystem could mount root))]=]
    "Run /init as init process"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# Exec from user mode: /init (usr/progs/exec_init.c), started by exec as
# process 1 with the console on descriptors 0-2, forks children that exec
# /bin/args with arguments and environment, a "#!" script, files no format
# takes, five and six nested scripts, and a second thread's exec that keeps
# the process id; /init mounts /proc and /sys, opens ttyS0 (whose
# interrupt line 42 /proc/interrupts then lists) and shows /proc/interrupts,
# /sys/kernel/cpu_byteorder, cpu0's L2 cache type, kernel.pid_max and
# /proc/devices (with the character major "gpiochip") with /bin/cat, whose
# read of the directory /sys/class/gpio fails with -21 (so it exists); /bin/cgroups mounts "cgroup2", gives a group the cpu controller
# and a weight, moves a child in, finds the group busy, kills it through
# cgroup.kill and removes the group; /bin/memcg finds "memory" among the
# controllers of a second "cgroup2" mount, enables it for a new group, gives
# it a 1M memory.max and sees a child that touches 4 MiB in it killed by the
# cgroup's OOM (memory.events: oom_kill 1);
# /bin/cgroup_limits mounts the legacy "cgroup" file system with the pids
# controller, whose one-task limit fails its fork (reported once by the
# kernel), and freezes a cgroup2 group with a child until cgroup.events says
# "frozen 1"; with an unlimited core limit in "/"
# a child's null store leaves "/core" (an ELF core whose first note is the
# status record of signal 11), then feeds /bin/coresink through
# "|/bin/coresink"; a filtered child gets -5 from getppid and is killed
# with a dump at getpid, a strict-mode child writes and dies at getpid; the
# kernel then runs /bin/args as a user-mode helper, and /init restarts the
# system.
zelvo_initramfs(NAME exec_initramfs LIST ${ZELVO_USER_SRC}/initramfs_exec.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_exec.cpio)
zelvo_test_image(NAME image_exec SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_exec.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_memfs.cpp)
zelvo_qemu_test(NAME exec IMAGE image_exec INITRAMFS exec_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:Initramfs unpacking failed|Kernel panic))(?=[\s\S]*Unpacking initramfs\.\.\.)]=]
    "test exec: console device 250:1 added (0)"
    "test exec: /dev/console is 250:1 (0)"
    "Run /init as init process"
    "init: pid 1, fds 0-2 open"
    "init: fork+exec"
    "args: argc=3 /bin/args one two A=1 AT_PAGESZ=4096 AT_PHENT=32 AT_EXECFN=/bin/args"
    "init: child exit 42"
    "args: argc=4 /bin/args -v /bin/hello.sh x"
    "init: child exit 42"
    "init: exec /bin/trunc: -8"
    "init: child exit 127"
    "init: exec /bin/wrongmach: -8"
    "init: child exit 127"
    "args: argc=6 /bin/args /bin/nest1 /bin/nest2 /bin/nest3 /bin/nest4 /bin/nest5"
    "init: child exit 42"
    "init: exec nest6: -40"
    "init: child exit 127"
    [=[re:args: argc=3 /bin/args thread (\d+) AT_PAGESZ=4096]=]
    [=[re:args: getpid (\d+), the old process id\n[\s\S]*init: thread exec child \1 exit 42]=]
    "init: mount proc 0, sysfs 0"
    "init: open ttyS0 0"
    [=[re:\n {11}CPU0 {7}\n(?: *\d+:.*\n)* 42: +\d+ +OpenPIC +42 Level +ttyS0\n]=]
    [=[re:\nbig\nUnified\n32768\nCharacter devices:\n(?: *\d+ .*\n)* *\d+ gpiochip\n(?: *\d+ .*\n)*\nBlock devices:\n(?: *\d+ .*\n)*cat: /sys/class/gpio: -21\ninit: child exit 1\n]=]
    "cgroups: mount 0"
    "cgroups: mkdir t 0"
    "cgroups: +cpu 4"
    "cgroups: weight 2"
    "cgroups: cpu.weight 50"
    "cgroups: child moved 1, cgroup 0::/t"
    "cgroups: procs the child"
    "cgroups: rmdir busy -16"
    "cgroups: kill 1"
    "cgroups: child signal 9"
    "cgroups: rmdir 0"
    "init: child exit 0"
    "memcg: mount 0"
    "memcg: controllers list memory 1"
    "memcg: +memory 7"
    "memcg: mkdir m 0"
    "memcg: memory controller enabled for m"
    "memcg: max 2"
    "memcg: memory.max 1048576"
    [=[re:Memory cgroup out of memory: Killed process \d+ \(memcg\)]=]
    "memcg: child signal 9"
    "memcg: oom_kill 1"
    "memcg: rmdir m 0"
    "init: child exit 0"
    "limits: tmpfs 0"
    "limits: mount pids 0"
    "limits: pids.max 1"
    "limits: moved 1"
    "cgroup: fork rejected by pids controller in /t"
    "limits: fork -11"
    "limits: pids.events max 1"
    "limits: rmdir t 0"
    "limits: mount unified 0"
    "limits: freeze 1"
    "limits: cgroup.events frozen 1"
    "limits: thaw 1"
    "limits: child signal 9"
    "limits: rmdir f 0"
    "init: child exit 0"
    "init: child signal 11 core"
    "init: core ok (e_type 4, e_machine 20)"
    [=[re:coresink: ELF [1-9]\d* bytes\ninit: child signal 11 core\n]=]
    "seccomp: getppid -5"
    "init: child signal 31 core"
    "seccomp: strict write ok"
    "init: child signal 9\n"
    "args: argc=2 /bin/args umh"
    "init: helper 10752"
    "init: done"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# The out-of-memory killer: in 32 MiB a user-mode child maps and touches
# anonymous memory without end. The killer reports (the failed request, the
# memory state, the task table, the summary), kills the child and its parent
# reaps it with SIGKILL's status. With "panic_on_oom" set to 1 through its
# handler the same shortage panics instead.
zelvo_test_image(NAME image_oom SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_oom.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_oom_prog.S)
zelvo_qemu_test(NAME oom IMAGE image_oom BOOTARGS "console=ttyS0,115200 mem=32M"
  EXPECT [=[re:test oom: started oom-hog, pid (\d+)\n(?=[\s\S]*Out of memory: Killed process \1 \(oom-hog\) )]=]
    [=[re: invoked oom-killer: gfp_mask=0x[0-9a-f]+\([A-Z_|]+\), order=0, oom_score_adj=0$]=]
    "Mem-Info:"
    "Tasks state (memory values in pages):"
    [=[re:\x5b  pid  \x5d   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name$]=]
    [=[re:\x5d \x5b *(\d+)\x5d +0 +\1 +\d+ +\d+ +\d+ +0 +0 oom-hog$]=]
    [=[re:\x5d oom-kill:constraint=CONSTRAINT_NONE,nodemask=,global_oom,task_memcg=/,task=oom-hog,pid=\d+,uid=0$]=]
    [=[re:\x5d Out of memory: Killed process \d+ \(oom-hog\) total-vm:\d+kB, anon-rss:\d+kB, file-rss:0kB, shmem-rss:0kB, UID:0 pgtables:\d+kB oom_score_adj:0$]=]
    [=[re:test oom: oom-hog reaped \(ok\), status 0x0009, oom kills 1$]=]
    "test oom: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)
zelvo_qemu_test(NAME oom_panic_on_oom IMAGE image_oom BOOTARGS "console=ttyS0,115200 mem=32M oom_test=panic"
  EXPECT "test oom: panic_on_oom set to 1 (0)"
    "invoked oom-killer: gfp_mask="
    "Tasks state (memory values in pages):"
    "Kernel panic - not syncing: Out of memory: system-wide panic_on_oom is enabled"
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 120)

# The page cache in the image: folios created in an index and counted, a
# lock waiter sleeping in the folio wait table until the holder lets go,
# write-back ended in a timer interrupt waking its waiter, the LRU batches
# listing the folios, and truncation emptying the index.
zelvo_test_image(NAME image_pagecache SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_pagecache.cpp)
zelvo_qemu_test(NAME pagecache IMAGE image_pagecache
  EXPECT "test pagecache: 20 folios created, 20 cached, nr_file_pages +20"
    "test pagecache: lock waiter queued, then owned the lock: yes"
    "test pagecache: write-back ended in an interrupt, waiter woke, mark cleared"
    "test pagecache: 20 on the LRU, truncated: 0 cached, nr_file_pages +0"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# Names on the running system: walks of "/" and "/.." to the root mount,
# its d_path, and getcwd from a user program at the root (a buffer one byte
# short gets ERANGE).
zelvo_user_test_image(image_pathwalk ${CMAKE_SOURCE_DIR}/tests/qemu/image_pathwalk.cpp)
zelvo_qemu_test(NAME pathwalk IMAGE image_pathwalk
  EXPECT [=[test pathwalk: "/" -> 0, "/.." -> 0]=]
    [=[test pathwalk: both are the root, d_path "/"]=]
    [=[getcwd: "/", 2 bytes]=]
    "getcwd: with 1 bytes of room -> -34"
    "test pathwalk: getcwd program status 0"
    "test pathwalk: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Write-back accounting in the image: a backing device registered after the
# start-up made its class and workqueues, folios of an inode on it dirtied
# and counted, an integrity request writing them in index order, their
# write-back ended in a timer interrupt with every counter and the super
# block's list following, and the device's context shut down on
# unregistration.
zelvo_test_image(NAME image_writeback SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_writeback.cpp)
zelvo_qemu_test(NAME writeback IMAGE image_writeback
  EXPECT "test writeback: device wbtest registered (0), capabilities 0x3, context registered"
    "test writeback: dirtied 8 folios: nr_dirty +8, context reclaimable 8"
    "test writeback: request (0) wrote 8 folios in index order, inode was on the write-back list"
    "test writeback: ended in an interrupt: nr_dirty +0, nr_written +8, context written 8, inode off the list"
    "test writeback: unregistered: (unknown), context shut down"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 120)

# /proc from kernel code: a mount of "proc" whose "self" names the reader,
# registered files and /proc/sys values through the VFS, the tables of
# start-up under /proc/sys; the command line's sysctl settings are applied
# after the initcalls, a missing one is reported and the boot goes on (the
# boot carries an archive with /init, so it reaches the running state that
# a failed root mount would end first).
zelvo_test_image(NAME image_proc SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_proc.cpp)
zelvo_qemu_test(NAME proc IMAGE image_proc INITRAMFS init_initramfs
  BOOTARGS "console=ttyS0,115200 sysctl.kernel.hostname=box sysctl.nosuch=1 sysctl.test.proc_check=1"
  EXPECT "test proc: mounted \"proc\", magic 0x9fa0"
    "test proc: self -> 1 (reader 1)"
    [=[re:test proc: vmstat: nr_free_pages \d+\n]=]
    [=[re:test proc: root:.* fs .*\n]=]
    [=[re:test proc: sys:.* kernel .* user vm\n]=]
    "test proc: kernel/sched_rr_timeslice_ms reads 100 (4 bytes)"
    "test proc: wrote 50 (2), reads 50"
    "test proc: vm/compact_memory mode 0200, read -13"
    "test proc: vm/dirty_ratio reads 20"
    "test proc: vm/dirty_bytes wrote 8192 (4), dirty_ratio reads 0"
    "proc: version Zelvo"
    "proc: uptime ok"
    [=[re:proc: MemTotal \d+ kB \(within 256 MiB\)]=]
    "test proc: PASSED"
    "Failed to set sysctl parameter 'nosuch=1': parameter not found"
    "proc: hostname box"
    "Run /init as init process"
    [=[re:Kernel panic - not syncing: (?:No working init found|Attempted to kill init! exitcode=0x00000000)]=]
    "Rebooting in 1 seconds.."
  EXIT 0 TIMEOUT 60)

# A process reads its own /proc directory from user mode: the pid, state,
# parent and thread count of "stat" by field position, the labelled lines
# of "status", the seven counts of "statm", the "[stack]" line of "maps"
# in its column, the "fd" listing, the close-on-exec flag in "fdinfo", and
# its pid in the listing of /proc.
zelvo_user_test_image(image_procpid ${CMAKE_SOURCE_DIR}/tests/qemu/image_procpid.cpp)
zelvo_qemu_test(NAME procpid IMAGE image_procpid
  EXPECT "proc: mount 0"
    [=[re:proc: stat pid self state R ppid \d+ threads 1\n]=]
    "proc: stat has 52 fields"
    "proc: Name:\tproc-self"
    "proc: status Pid line matches getpid"
    "proc: Kthread:\t0"
    "proc: status has VmSize"
    "proc: statm has 7 counts, size above 0"
    "proc: maps [stack] at column 50"
    "proc: fd 0"
    [=[re:proc: fdinfo of \d+ flags:\t0[0-7]*2[0-7]{6}\n]=]
    "proc: /proc lists own pid: yes"
    "proc: PASS 0"
    [=[re:test procpid: proc-self pid \d+, status 0\n]=]
    "test procpid: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Namespace files from user mode: /proc/self/ns/mnt reads as the boot mount
# namespace's name (the image formats it from the namespace and the
# program compares), and the file the link opens names its kind.
zelvo_user_test_image(image_nsfs ${CMAKE_SOURCE_DIR}/tests/qemu/image_nsfs.cpp)
zelvo_qemu_test(NAME nsfs IMAGE image_nsfs
  EXPECT [=[re:test nsfs: boot mount namespace mnt:\[[1-9]\d*\]\n]=]
    "nsfs: mount proc 0"
    [=[re:nsfs: /proc/self/ns/mnt -> (mnt:\[[1-9]\d*\]), boot namespace \1: same\n]=]
    "nsfs: open ok, NS_GET_NSTYPE 0x20000"
    "test nsfs: ns-link status 0"
    "test nsfs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# File locks from user mode: a parent's record lock seen, refused and waited
# for by its forked child, a crossed pair of waits refused with -EDEADLK,
# flock exclusion between two opens, and /proc/locks with a waiter's line.
zelvo_test_image(NAME image_locks SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_locks.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_locks_prog.S ${CMAKE_SOURCE_DIR}/tests/qemu/image_user_prog.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_memfs.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/qemu/image_locks_prog.S PROPERTIES
  COMPILE_DEFINITIONS "USR_PROG_LOCKS=\"${ZELVO_USER_BIN}/locks\"" OBJECT_DEPENDS "${ZELVO_USER_BIN}/locks")
add_dependencies(image_locks usr_locks)
zelvo_qemu_test(NAME locks IMAGE image_locks
  EXPECT "locks: parent F_SETLK write 0-9 0"
    "locks: child F_SETLK write 0-9 -11"
    "locks: child F_GETLK type 1 start 0 len 10 pid is the parent's: yes"
    [=[re:locks: /proc/locks with the child waiting:\n1: POSIX  ADVISORY  WRITE (\d+) 00:[0-9a-f]{2}:\d+ 0 9\n1: -> POSIX  ADVISORY  WRITE (?!\1 )\d+ 00:[0-9a-f]{2}:\d+ 0 9\n]=]
    "locks: parent unlocks 0-9"
    "locks: child F_SETLKW write 0-9 after the parent unlocked 0"
    "locks: parent F_SETLKW write 0-9 crossed -35"
    "locks: child F_SETLKW write 20-29 after the parent's deadlock 0"
    "locks: child status 0x0"
    "locks: parent flock LOCK_EX|LOCK_NB from a dup 0"
    "locks: parent flock LOCK_EX|LOCK_NB from a second open -11"
    [=[re:locks: /proc/locks with a flock lock:\n1: FLOCK  ADVISORY  WRITE \d+ 00:[0-9a-f]{2}:\d+ 0 EOF\n]=]
    "locks: ok"
    "test locks: status 0"
    "test locks: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Waiting on descriptors from user mode: epoll_wait woken by an eventfd a
# forked child writes after 50 ms, time-outs of epoll_wait, poll and
# select, and a pidfd that turns readable when the child exits.
zelvo_user_test_image(image_waitfds ${CMAKE_SOURCE_DIR}/tests/qemu/image_waitfds.cpp)
zelvo_qemu_test(NAME waitfds IMAGE image_waitfds
  EXPECT "waitfds: epoll_wait returned 1 after the child's write"
    "epoll: ok"
    "pidfd: ok"
    "poll: ok"
    "test waitfds: waitfds reaped (ok), status 0"
    "test waitfds: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Timers and signals as descriptors from user mode: a 20 ms periodic
# timerfd read five times within 150 ms, a one-shot 100 ms timerfd that
# ends an epoll_wait before its 1000 ms time-out, and a signalfd for the
# blocked SIGUSR1 that reads the signal a forked child sends, with the
# child's pid as the sender.
zelvo_user_test_image(image_timer_signal_fds ${CMAKE_SOURCE_DIR}/tests/qemu/image_timer_signal_fds.cpp)
zelvo_qemu_test(NAME timer_signal_fds IMAGE image_timer_signal_fds
  EXPECT "timerfd: ok"
    "signalfd: ok"
    "test timer_signal_fds: timer_signal_fds reaped (ok), status 0"
    "test timer_signal_fds: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# File-change notification from user mode: a program watches a directory
# of the in-memory root with inotify while a forked child creates, writes,
# closes and unlinks a file there, and prints each record it polls for.
zelvo_user_test_image(image_inotify ${CMAKE_SOURCE_DIR}/tests/qemu/image_inotify.cpp)
zelvo_qemu_test(NAME inotify IMAGE image_inotify
  EXPECT "inotify: 100 f"
    "inotify: 2 f"
    "inotify: 8 f"
    "inotify: 200 f"
    "inotify: ok"
    "test inotify: inotify_watch reaped (ok), status 0"
    "test inotify: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Whole-file-system notification from user mode: a program marks the
# tmpfs root's file system with fanotify (directory ids and names) and is
# refused a mount mark for creations; a forked child creates and removes
# a file and a directory, and the parent prints each record it reads.
zelvo_user_test_image(image_fanotify ${CMAKE_SOURCE_DIR}/tests/qemu/image_fanotify.cpp)
zelvo_qemu_test(NAME fanotify IMAGE image_fanotify
  EXPECT "test fanotify: the root is tmpfs"
    "fanotify: 300 fa"
    "fanotify: 40000300 fd"
    "fanotify: ok"
    "test fanotify: fanotify_watch reaped (ok), status 0"
    "test fanotify: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The terminal core: start-up registered /dev/tty and /dev/console; a
# loopback driver's line opened through a device node passes written bytes
# through the flip buffer to the discipline (the last one flagged as a
# break) and reads them back; /proc/tty lists drivers and disciplines.
zelvo_test_image(NAME image_tty SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_tty.cpp)
zelvo_qemu_test(NAME tty IMAGE image_tty
  EXPECT [=[re:test tty: registered ttyT0 as \d+:0\n]=]
    "test tty: opened ttyT0, count 1, discipline imgldisc"
    "test tty: wrote 5, the discipline received 5 bytes, flags 00001"
    "test tty: read back 5: \"hello\""
    "test tty: /proc/tty/drivers: /dev/tty             /dev/tty        5       0 system:/dev/tty"
    "test tty: /proc/tty/drivers: /dev/console         /dev/console    5       1 system:console"
    "test tty: /proc/tty/drivers: /dev/ptmx            /dev/ptmx       5       2 system"
    [=[re:test tty: /proc/tty/drivers: imgloop +/dev/ttyT +\d+ +0 serial\n]=]
    "test tty: /proc/tty/ldiscs: imgldisc    0"
    "test tty: /proc/tty/ldiscs: n_null     27"
    "test tty: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The character devices from user mode, on a boot whose tree carries a
# boot-loader seed: the generator is ready during start-up, a program reads
# /dev/urandom and getrandom, null, zero and full, /proc/misc and the
# random sysctls, and a SysRq key through /proc/sysrq-trigger runs its
# action.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/qemu/image_chardevs_prog.S PROPERTIES
  COMPILE_DEFINITIONS "USR_PROG_CHARDEVS=\"${ZELVO_USER_BIN}/chardevs\"" OBJECT_DEPENDS ${ZELVO_USER_BIN}/chardevs)
zelvo_user_test_image(image_chardevs
  "${CMAKE_SOURCE_DIR}/tests/qemu/image_chardevs.cpp;${CMAKE_SOURCE_DIR}/tests/qemu/image_chardevs_prog.S")
add_dependencies(image_chardevs usr_chardevs)
zelvo_qemu_test(NAME chardevs IMAGE image_chardevs RNG_SEED
  EXPECT "random: crng init done"
    "test chardevs: generator ready yes, boot task canary non-zero"
    "chardevs: urandom bytes differ yes"
    "chardevs: getrandom bytes differ yes"
    "chardevs: getrandom bad flags -22"
    "chardevs: null write 32"
    "chardevs: null read 0"
    "chardevs: zero nonzero bytes 0"
    "chardevs: full write -28"
    "chardevs: /proc/misc lists hw_random yes"
    "chardevs: boot_id stable yes"
    "chardevs: uuid fresh yes"
    "sysrq: Emergency Sync"
    "chardevs: sysrq-trigger write 2"
    "chardevs: PASS"
    "test chardevs: status 0"
    "test chardevs: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# Pseudo-terminals from user mode: devpts on /dev/pts beside /dev/ptmx; a
# program opens a pair, meets the slave lock, types "ab", an erase, "d"
# and a newline into the master, reads the edited line from the slave
# and the echo ("\r\n" for the newline) from the master, and finds the
# slave hung up after the master's close.
zelvo_user_test_image(image_pty ${CMAKE_SOURCE_DIR}/tests/qemu/image_pty.cpp)
zelvo_qemu_test(NAME pty IMAGE image_pty
  EXPECT "test pty: devpts mounted on /dev/pts (0)"
    "test pty: /dev/ptmx made (0)"
    "pty: slave /dev/pts/0"
    "pty: locked slave open -5"
    "pty: TIOCSIG 9 -22"
    "pty: read 'ad'"
    "pty: echo ok"
    "pty: slave output ok"
    "pty: after the master closed: read 0, write -5"
    "pty: ok"
    "test pty: pty-io reaped (ok), status 0"
    "test pty: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# An early console described by its address: the 8-bit UART at the SoC's
# first serial port, at 115200 from the options. It prints the log from
# the first line and the boot goes on through it alone (the platform's
# debug console on the same UART stays away, so no line shows twice).
zelvo_qemu_test(NAME earlycon_address
  BOOTARGS "earlycon=uart8250,mmio,0xe0004500,115200n8 console=ttyS0,115200"
  EXPECT [=[re:\A(?![\s\S]*bootconsole \[udbg0\])(?![\s\S]*Zelvo version[\s\S]*Zelvo version)]=]
    [=[re:earlycon: uart8250 at MMIO 0x0*e0004500 \(options '115200n8'\)]=]
    "printk: bootconsole [uart8250] enabled"
    "Zelvo version 6.6.110 ("
    "Kernel command line: earlycon=uart8250,mmio,0xe0004500,115200n8 console=ttyS0,115200"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)

# The generation lists from user mode: /init (usr/progs/lru_gen_switch.c)
# prints debugfs "lru_gen" (node 0's four generations, 0 to 3), ages them
# with the command "+ 0 0 3" (generation 4 opens), reads
# /sys/kernel/mm/lru_gen/enabled (on from boot), writes "n", reads it
# switched off, and restarts the system.
zelvo_initramfs(NAME lru_gen_initramfs LIST ${ZELVO_USER_SRC}/initramfs_lru_gen.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_lru_gen.cpio)
zelvo_qemu_test(NAME lru_gen INITRAMFS lru_gen_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:lru_gen: FAILED|Kernel panic))]=]
    "Run /init as init process"
    [=[re:lru_gen\| memcg +0 \nlru_gen\|  node +0\nlru_gen\| +0 +\d+ +\d+  +\d+ \n(?:lru_gen\| +[123] +\d+ +\d+  +\d+ \n){3}]=]
    "lru_gen: age command -> 8"
    [=[re:lru_gen\| +4 +\d+ +\d+  +\d+ \n]=]
    "lru_gen: enabled 0x0001"
    "lru_gen: write n -> 1"
    "lru_gen: enabled 0x0000"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# Writing back from user mode: /init (usr/progs/sync_calls.c) calls sync
# and syncfs on the in-memory root, both 0 at once, syncfs on a closed
# descriptor -EBADF, finds /sys/class/bdi and restarts the system.
zelvo_initramfs(NAME sync_initramfs LIST ${ZELVO_USER_SRC}/initramfs_sync.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_sync.cpio)
zelvo_qemu_test(NAME sync_calls INITRAMFS sync_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:sync_calls: FAILED|Kernel panic))]=]
    "Run /init as init process"
    "sync_calls: sync 0 syncfs 0"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# The memory controller on a legacy hierarchy: /init (usr/progs/memcg_v1.c)
# mounts "cgroup" with the memory controller; a new group's
# memory.limit_in_bytes reads the unlimited 8796093018112 and its
# memory.use_hierarchy 1, its swappiness refuses 201 with -22, an eventfd
# registers for its usage through cgroup.event_control, and the group is
# removed with the registration in place before the system restarts.
zelvo_initramfs(NAME memcg_v1_initramfs LIST ${ZELVO_USER_SRC}/initramfs_memcg_v1.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_memcg_v1.cpio)
zelvo_qemu_test(NAME memcg_v1 INITRAMFS memcg_v1_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:memcg_v1: FAILED|Kernel panic))]=]
    "Run /init as init process"
    "memcg_v1: mount 0"
    "memcg_v1: memory.limit_in_bytes 8796093018112"
    "memcg_v1: memory.use_hierarchy 1"
    "memcg_v1: swappiness 201 -> -22"
    "memcg_v1: event_control registered"
    "memcg_v1: version-1 memory files ok"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# The console as a terminal, from /init (usr/progs/ttytest.c) started by
# exec: the console is ttyS0 at 115200; a line typed on the serial port
# after the prompt is echoed and read through the line discipline; a
# non-canonical read times out empty; a background writer on a
# pseudo-terminal gets SIGTTOU; a pseudo-terminal pair passes a line each
# way; the memory devices and getrandom answer; /proc/device-tree names
# the board; the restart ends QEMU with status 0.
zelvo_initramfs(NAME tty_initramfs LIST ${ZELVO_USER_SRC}/initramfs_tty.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_tty.cpio)
zelvo_qemu_test(NAME ttytest INITRAMFS tty_initramfs
  SEND "login: =>zelvo\\r"
  EXPECT [=[re:\A(?![\s\S]*(?:Warning: unable to open an initial console|ttytest: FAILED))]=]
    "Run /init as init process"
    "ttytest: console 4:64 speed 115200"
    "login: zelvo"
    "ttytest: read 6 zelvo"
    "ttytest: vtime 0"
    "ttytest: SIGTTOU"
    "ttytest: pty 0 ping pong"
    "ttytest: null 0 zero 4096 full -28 getrandom 32"
    "ttytest: model QEMU MPC8544DS (Zelvo board tree)"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# Swap calls from user mode: /init (usr/progs/swap_calls.c) reads
# /proc/swaps with no area on (the heading alone), makes a swap file with
# a valid header on tmpfs: swap-on refuses it (tmpfs cannot read pages
# back for swap) and refuses unknown flag bits, swap-off refuses a file
# that is no area; /proc/swaps is unchanged, and the system restarts.
zelvo_initramfs(NAME swap_initramfs LIST ${ZELVO_USER_SRC}/initramfs_swap.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs_swap.cpio)
zelvo_qemu_test(NAME swap_calls INITRAMFS swap_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:swap: FAILED|Kernel panic|Adding \d+k swap))]=]
    "Run /init as init process"
    [=[swap: /proc/swaps "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"]=]
    "swap: swapon tmpfs file -> -22"
    "swap: swapon flags 0x80000 -> -22"
    "swap: swapoff tmpfs file -> -22"
    [=[swap: /proc/swaps "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"]=]
    "swap: all calls answered"
    "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)

# The firmware loader in the image: a late start-up call of the test image
# requests lib/firmware/zelvo-test.bin (16 bytes), which the boot's archive
# carries; the read waits for the unpacking and finds the file without the
# fallback. The archive has no /init, so the boot ends looking for a root.
file(WRITE ${ZELVO_USER_BIN}/zelvo-test.bin "zelvo firmware!\n")
zelvo_initramfs(NAME firmware_initramfs LIST ${CMAKE_SOURCE_DIR}/tests/qemu/initramfs_firmware.list
  OUTPUT ${CMAKE_BINARY_DIR}/tests/qemu/initramfs_firmware.cpio)
zelvo_test_image(NAME image_firmware SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_firmware.cpp)
zelvo_qemu_test(NAME firmware IMAGE image_firmware INITRAMFS firmware_initramfs
  EXPECT [=[re:\A(?![\s\S]*(?:Direct firmware load|Falling back to sysfs|Initramfs unpacking failed))]=]
    "Unpacking initramfs..."
    "firmware: zelvo-test.bin 16 bytes"
    [=[firmware: zelvo-test.bin holds "zelvo firmware!"]=]
    ${ZELVO_RAMDISK_BOOT_END}
  EXIT 0 TIMEOUT 60)
# Sync, file times and asynchronous I/O from user mode: a program writes,
# fsyncs and stamps a file on the in-memory root and reads the times back,
# then submits two reads of it and a poll on a pipe with io_submit; a forked
# child writes the pipe and io_getevents reaps all three.
zelvo_test_image(NAME image_aio SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_aio.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_aio_prog.S ${CMAKE_SOURCE_DIR}/tests/qemu/image_user_prog.cpp
  ${CMAKE_SOURCE_DIR}/tests/qemu/image_memfs.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/qemu/image_aio_prog.S PROPERTIES
  COMPILE_DEFINITIONS "USR_PROG_AIO_SYNC=\"${ZELVO_USER_BIN}/aio_sync\"" OBJECT_DEPENDS "${ZELVO_USER_BIN}/aio_sync")
add_dependencies(image_aio usr_aio_sync)
zelvo_qemu_test(NAME aio IMAGE image_aio
  EXPECT "aio_sync: fsync 0"
    "aio_sync: atime 1000000000.5 mtime 1100000000.7"
    "sync: ok"
    "aio_sync: aio-max-nr 65536"
    "aio_sync: aio-nr 8"
    "aio_sync: io_submit 3"
    "aio_sync: io_getevents 3"
    "aio_sync: events as submitted 7"
    "aio: ok"
    "test aio: status 0, aio-nr 0"
    "test aio: PASSED"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
# Socket buffers on the running system: 1000 buffers allocated, cloned and
# freed through the NAPI paths in a softirq (a fifth of them from
# interrupts-off sections, freed by the transmit softirq), with every
# socket-buffer cache's objects back as they were.
zelvo_test_image(NAME image_skb SOURCES ${CMAKE_SOURCE_DIR}/tests/qemu/image_skb.cpp)
zelvo_qemu_test(NAME skb IMAGE image_skb
  EXPECT [=[re:skb: 1000 of 1000 buffers allocated in a softirq, 1000 cloned \(100 on companions\), [1-9]\d* with page-fragment heads, 0 clones with other data, 200 freed from interrupts-off sections]=]
    [=[re:skb: objects in use before/after: heads (\d+)/\1 \(\d+ cached\), fast clones (\d+)/\2, small heads (\d+)/\3, extensions (\d+)/\4$]=]
    "skb: ok"
    ${ZELVO_BOOT_END}
  EXIT 0 TIMEOUT 60)
