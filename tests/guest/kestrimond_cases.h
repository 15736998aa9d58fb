/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The device suite's case groups, one file each, run by main() in this
 * order. Each runs its cases only while the module is loaded.
 */
#ifndef KESTRIMOND_CASES_H
#define KESTRIMOND_CASES_H

#include <stdbool.h>

/* kestrimond_cases_load.c: load, registration, open; unload at the end. */
void run_load_cases(void);
void run_unload_cases(void);
/* kestrimond_cases_blocking.c: sleepers and the calls that wake them. */
void run_blocking_cases(void);
/* kestrimond_cases_transfer.c: bytes in order, shared between openers. */
void run_transfer_cases(void);
/* kestrimond_cases_log.c: when the written line shows in the log. */
void run_log_cases(void);
/* kestrimond_cases_poll.c: poll() and select(). */
void run_poll_cases(void);
/* kestrimond_cases_nonblock.c: O_NONBLOCK. */
void run_nonblock_cases(void);
/* kestrimond_cases_signal.c: signals on the FIFO wait and on the lock. */
void run_signal_cases(void);
/* kestrimond_cases_fault.c: bad user buffers. */
bool fault_cases_prepare(void);
void run_fault_cases(void);
/* kestrimond_cases_stress.c: many writers and readers. */
bool stress_cases_prepare(void);
void run_stress_cases(void);
/*
 * kestrimond_cases_failslab.c: load and unload with their allocations
 * failed one by one; with the module unloaded.
 */
void run_failslab_cases(void);

#endif /* KESTRIMOND_CASES_H */
