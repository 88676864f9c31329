/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * qovatc: bandwidth rules per network adapter, compiled into a mangle table
 * for iptables-restore and a script of tc commands.
 *
 * Conventions
 * - Results are signed integers: 0 (or a count) on success, -1 on failure;
 *   the dump and the reload also return -2 and -3 (see below). Functions that
 *   hand out a stream return it, or NULL on failure.
 * - Every failure is logged to syslog at LOG_ERR as "<source>:<line> <text>".
 *   The library never opens or closes the log: the caller's openlog()
 *   settings (ident, facility, LOG_PERROR) apply.
 * - Creation functions take the address of a pointer that must be NULL.
 *   Records handed out belong to the caller, who releases them with the
 *   matching release function. Release functions accept NULL and release
 *   whole chains (everything reachable through next).
 * - Adapter names are rule file names without ".conf": they may not be empty,
 *   ".", ".." or contain "/".
 * - Fixed system paths (/etc/tc, the control script, the output markers and
 *   the system key files) are resolved under $QOVATC_ROOT when it is set and
 *   not empty. Paths passed by the caller are used as given.
 * - No function is thread-safe against another call on the same files. No
 *   function keeps state between calls, starts a thread or installs a signal
 *   handler; the ones that run the control script wait for it (see Blocks).
 *
 * Why a call failed
 * - Many failures record a code in the platform's error state: its code,
 *   source file and line, read with MOKUCErrGet(), MOKUCErrorGetFile() and
 *   MOKUCErrorGetLine() declared in <qovacore.h> (pkg-config qovacore, or
 *   link -lqovacore; it needs C99 or C++, where this header takes C89).
 *   Codes: the platform's MOKUC_ERR_NO_MEMORY (0x0200), MOKUC_ERR_OPEN
 *   (0x0900, a file cannot be opened), MOKUC_ERR_WRITE (0x0B00),
 *   MOKUC_ERR_PARAM (0x0D00, bad parameter), and the library's own
 *   QOVATC_ERR_RULE_READ below.
 * - The state is only ever set, never cleared, and some failures only log:
 *   clear it with MOKUCErrSetEx(0, "", 0) before a call and read it after a
 *   failed one; a code of 0 then means "see the log". errno is not part of
 *   the contract: it may hold anything after a call.
 * - Each function below says what it returns (Returns), which codes it
 *   records (Records), what it logs (Logs), whether it waits (Blocks) and
 *   what it needs from the system (Needs). "Blocks: no" means no waiting
 *   beyond ordinary file I/O.
 * - The calls that run the control script /usr/qova/bin/qovatc_common wait
 *   until it has ended. The script serialises its runs with a lock and waits
 *   up to 300 s for it, then compiles and applies the rules (tc and
 *   iptables-restore): such a call can take 300 s plus the time of one
 *   apply. Do not make them from a thread that must stay responsive.
 *   The script runs in a child process that the call waits for by its pid:
 *   SIGCHLD must not be ignored, and a SIGCHLD handler must not reap
 *   children it did not start. Applying needs root (CAP_NET_ADMIN). When
 *   the script cannot be started, the platform records MOKUC_ERR_OPEN
 *   (MOKUC_ERR_NO_MEMORY when no process can be made).
 */
#ifndef QOVATC_H
#define QOVATC_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own code in the platform's error state. */
enum {
	QOVATC_ERR_RULE_READ = 0x8000 /* a rule file exists but was not read */
};

/* One rule of one adapter; chains are linked through next. */
typedef struct QOVA_FW_RULES {
	int32_t id;            /* section "[RULE_%05d]" of the rule file */
	int32_t enabled;       /* 1 = in force; compilation takes exactly 1 */
	char source[128];      /* "all", "a-b" range, or an address/network */
	char *ports;           /* owned; "ALL::src", "SELF:80,443:dest", "SYS:cifs" */
	int32_t protocol;      /* bit 1 TCP, bit 2 UDP */
	int32_t minrate;       /* guaranteed rate, kB/s */
	int32_t maxrate;       /* ceiling rate, kB/s; 0 = share of the rest */
	int32_t ip_direction;  /* 0: match source against destination address */
	struct QOVA_FW_RULES *next;
} QOVA_FW_RULES;

/* The rules of one adapter as the reader hands them out. */
typedef struct QOVA_FW_TC_ADAPTER_RULES {
	char adapter[16];
	QOVA_FW_RULES *rules;
} QOVA_FW_TC_ADAPTER_RULES;

/* The option texts of one mark rule of the mangle POSTROUTING chain. */
typedef struct QOVA_FW_TC_IPTABLES_RULE {
	char iface_opt[16];
	char addr_opt[128];
	char *ports_opt;       /* owned heap text */
	char proto_opt[32];
} QOVA_FW_TC_IPTABLES_RULE;

struct QOVA_FW_TC_CLASS;

/* A queueing discipline: an HTB root, or the SFQ leaf of a class. */
typedef struct QOVA_FW_TC_QDISC {
	char dev[16];
	char parent[32];
	char handle[32];
	char kind[32];
	int32_t class_count;
	struct QOVA_FW_TC_CLASS *level1_classes;  /* owned */
	struct QOVA_FW_TC_CLASS *level2_classes;  /* owned */
	struct QOVA_FW_TC_QDISC *next;            /* owned */
} QOVA_FW_TC_QDISC;

/* An HTB class; rates in kB/s. */
typedef struct QOVA_FW_TC_CLASS {
	char parent[32];
	char classid[32];
	char mark[32];
	char kind[32];
	uint32_t rate;
	uint32_t ceil;
	int32_t prio;
	QOVA_FW_TC_QDISC *qdisc;                  /* owned leaf */
	struct QOVA_FW_TC_CLASS *next;            /* owned */
} QOVA_FW_TC_CLASS;

/* Output paths of the dump. rules6_path empty: no IPv6 file. */
typedef struct QOVA_FW_TC_DUMP_PATHS {
	char rules_path[4096];
	char rules6_path[4096];
	char cmd_path[4096];   /* its reset script is cmd_path + ".reset" */
} QOVA_FW_TC_DUMP_PATHS;

/*
 * A new rule record with every field zero and an empty 1024-byte ports
 * buffer, stored in *rule, which must be NULL.
 * Returns: 0; -1 when rule is NULL or *rule is not (*rule unchanged), or
 *   when memory runs out (*rule NULL).
 * Records: 0x0D00 bad parameter, 0x0200 out of memory. Logs: each failure.
 * Blocks: no. Needs: nothing.
 */
int QOVAFwTcBufRuleInit(QOVA_FW_RULES **rule);
/* Releases the chain starting at rule (NULL: nothing). Never fails or logs. */
void QOVAFwTcBufRulesFree(QOVA_FW_RULES *rule);
/* Releases a set and its chain (NULL: nothing). Never fails or logs. */
void QOVAFwTcRulesFreeByAdapter(QOVA_FW_TC_ADAPTER_RULES *set);

/*
 * Reads "<dir>/<adapter>.conf" into a new set stored in *set (overwritten,
 * not released); service names the catalogue does not know are dropped
 * from the rules' ports.
 * Returns: the number of rules; 0 with an empty set when the file does not
 *   exist; -1 on failure with *set untouched and nothing left allocated.
 * Records: 0x0D00 (an argument NULL or an adapter name that cannot be a
 *   file name), 0x0200, 0x8000 (the file exists but could not be read, or
 *   the service catalogue has no usable service).
 * Logs: each failure, and each section that gives no rule (the call still
 *   succeeds without it). Only a regular file is read: a link, a FIFO or a
 *   directory under the name fails the call.
 * Blocks: while a writer holds the rule store's lock (shared, at most 60 s;
 *   a process that may not open the lock, not being root, reads without it).
 * Needs: read access to the file; whenever the file exists, the service
 *   catalogue /etc/qova/services.conf with at least one usable service.
 */
int QOVAFwTcRuleGetByAdapter(const char *dir, const char *adapter,
			     QOVA_FW_TC_ADAPTER_RULES **set);

/*
 * Writing a rule file: open, one write per rule, close. Close replaces
 * "<dir>/<adapter>.conf" only with a complete, durable temporary; on any
 * failure it returns -1 and leaves the rule file as it was.
 *
 * The sequence holds the rule store's lock (/run/qovatc/rules.lock)
 * exclusively from open to close, as do the reset, the change of adapter
 * and the qovatc tool's edits; a stream of open is ended only by close.
 * Close refuses (-1) to replace a rule file that another process has
 * changed since this process last read it with QOVAFwTcRuleGetByAdapter:
 * read it again and retry.
 *
 * Open creates dir when it is missing and a temporary
 * "<adapter>.conf.tmp.XXXXXX" beside the rule file, removing those a dead
 * writer left.
 * Returns: the temporary's stream; NULL on failure (then no write or close).
 * Records: 0x0D00 for a NULL or invalid argument. Logs: each failure, with
 *   the system's error text when mkdir, the lock or the temporary fails.
 * Blocks: while another process holds the lock (at most 60 s, then NULL
 *   with a message naming the holder). Needs: write access to dir, and the
 *   right to open the lock (root, or the owner of the root's /run/qovatc).
 */
FILE *QOVAFwTcRuleOpen(const char *dir, const char *adapter);
/*
 * Appends one "[RULE_%05d]" section for rule (its next is not followed).
 * Returns: 0; -1 when fp, rule or rule->ports is NULL or the rule's texts
 *   cannot be written as one section. Records: 0x0D00. Logs: each failure.
 * Blocks: no. Needs: nothing.
 */
int QOVAFwTcRuleWrite(FILE *fp, const QOVA_FW_RULES *rule);
/*
 * Closes fp, then flushes, fsyncs and renames the temporary onto the rule
 * file. With a NULL or invalid argument the stream stays open; otherwise
 * it is closed in every case, and a temporary that failed to flush or fsync
 * is removed.
 * Returns: 0; -1 on failure, the rule file unchanged (also when another
 *   process changed it since this one read it).
 * Records: 0x0D00 for a NULL argument or a stream open did not hand out.
 *   Logs: each failure.
 * Blocks: while the data reaches the disk (fsync). Needs: write access to dir.
 */
int QOVAFwTcRuleClose(const char *dir, FILE *fp, const char *adapter);

/*
 * Rewrites every rule file under /etc/tc with each rule disabled, then runs
 * the control script's "stop". An adapter whose file cannot be read or
 * written is left as it was and the walk goes on.
 * Returns: nothing; failures are only logged. Records: what the reader and
 *   the writer record for the adapter that failed.
 * Blocks: until the control script has ended (see the conventions).
 * Needs: /etc/tc readable and writable, the service catalogue (as the
 *   reader), the control script.
 */
void QOVAFwTcReset(void);
/*
 * Moves the rule file of old_adapter under /etc/tc to new_adapter (replacing
 * new_adapter's own), then reloads as QOVAFwTcRuleHup. Equal names, or no
 * rule file for old_adapter, change nothing and return 0.
 * Returns: 0 once the file has moved, also when the reload fails (that is
 *   only logged); -1 when the move failed, both files as they were.
 * Records: 0x0D00 (an invalid name), 0x0900 (a file cannot be opened),
 *   0x0B00 (the copy cannot be written), 0x8000 (the old file cannot be
 *   read). Logs: each failure, and a failed reload.
 * Blocks: until the control script has ended (see the conventions).
 * Needs: /etc/tc writable, the control script.
 */
int QOVAFwChangeTcInterface(const char *old_adapter, const char *new_adapter);

/*
 * A new mark rule record with empty texts, stored in *rule (must be NULL).
 * Returns: 0; -1 as QOVAFwTcBufRuleInit. Records: 0x0D00, 0x0200.
 * Logs: each failure. Blocks: no. Needs: nothing.
 */
int QOVAFwTcBufIptablesRuleInit(QOVA_FW_TC_IPTABLES_RULE **rule);
/*
 * Copies src into dst, dst's ports_opt grown as needed (dst keeps owning
 * its own buffer).
 * Returns: 0; -1 when an argument is NULL or memory runs out (dst then
 *   partly copied). Records: 0x0D00, 0x0200. Logs: each failure.
 * Blocks: no. Needs: nothing.
 */
int QOVAFwTcBufIptablesRuleCopy(QOVA_FW_TC_IPTABLES_RULE *dst,
				const QOVA_FW_TC_IPTABLES_RULE *src);
/* Releases the record and its ports_opt (NULL: nothing). Never fails. */
void QOVAFwTcBufIptablesRuleFree(QOVA_FW_TC_IPTABLES_RULE *rule);

/*
 * Class tree release: a class chain with the leaves and their trees, a
 * qdisc chain with its classes (NULL: nothing). Never fail or log.
 */
void QOVAFwTcClassFree(QOVA_FW_TC_CLASS *cls);
void QOVAFwTcQdiscFree(QOVA_FW_TC_QDISC *qdisc);

/*
 * Compiles the rule files of rules_dir into the files of paths. On failure
 * no target file changes. Each output is written to a temporary beside its
 * target, fsynced and renamed; a kind of output that received nothing is
 * left as it was.
 * Returns: the number of rules written (counted once per mangle file); -2
 *   when the maximum rates of an interface add up to more than 4294967 kB/s
 *   or its guaranteed rates to more than its link rate (the [ADAPTER]
 *   section of its rule file), -3 when a maximum exceeds the share left for
 *   unlimited classes, -1 on any other failure (a link setting that is not
 *   valid among them).
 * Records: 0x0200, and what the reader records for an adapter that failed;
 *   many failures (bad arguments, a temporary that cannot be opened, -2 and
 *   -3) only log. Logs: each failure, and each rule that is refused or left
 *   out (the call still succeeds without it).
 * Blocks: while the outputs reach the disk (fsync).
 * Needs: the rule files; the platform's interfaces, bridges and PPPoE link;
 *   the service catalogue; /etc/qovainfo.conf and /etc.defaults/qovainfo.conf
 *   (absent: no router topology, no wireless); write access to the
 *   directories of paths. It never runs tc or iptables.
 */
int QOVAFwTcRulesDump(const char *rules_dir, const QOVA_FW_TC_DUMP_PATHS *paths);

/*
 * Runs the control script with "restart" and arg (NULL: "restart" alone).
 * Returns: 0 when the script exited 0 (done); -1 for any other exit status
 *   and when it could not be run or died from a signal. Records: nothing.
 * Logs: every failure, with the platform's result when the script could not
 *   be run, else -1.
 * Blocks: until the script has ended (see the conventions).
 * Needs: the control script and what it runs (qovatc, tc, iptables-restore).
 */
int QOVAFwTcRestart(const char *arg);
/*
 * Runs the control script with "force-reload" and arg, a rule directory.
 * Returns: 0 for exit status 0 (applied on every device); -2 for 254
 *   (maximum rates over the limit), -3 for 253 (a maximum over the share
 *   left), both with nothing changed; -1 for every other exit status (the
 *   control script's: 1 nothing changed, 3 previous configuration restored,
 *   4 unknown state, 5 partly applied); another negative value when the
 *   script could not be run or died from a signal; -1 when arg is NULL
 *   (nothing is run).
 * Records: 0x0D00 for a NULL arg only. Logs: every negative result except
 *   that of a NULL arg, with that result.
 * Blocks: until the script has ended (see the conventions).
 * Needs: the control script and what it runs (qovatc, tc, iptables-restore).
 */
int QOVAFwTcRuleReload(const char *arg);
/* QOVAFwTcRuleReload("/etc/tc"): the same results, records and waiting. */
int QOVAFwTcRuleHup(void);
/*
 * Returns: 1 when any of the dump's standard output files exists
 *   (/etc/tc_rules.dump, /etc/tc_6_rules.dump, /etc/tc_cmd.sh,
 *   /etc/tc_cmd.sh.reset), else 0. Records and logs nothing.
 * Blocks: no. Needs: nothing.
 */
int QOVAFwTcIsRun(void);

#ifdef __cplusplus
}
#endif

#endif /* QOVATC_H */
