/*
 * qovatc: bandwidth rules per network adapter, compiled into a mangle table
 * for iptables-restore and a script of tc commands.
 *
 * Conventions
 * - Results are signed integers: 0 (or a count) on success, -1 on failure;
 *   the dump and the reload also return -2 and -3 (see below). Functions that
 *   hand out a stream return it, or NULL on failure.
 * - Every failure is logged to syslog at LOG_ERR as "<source>:<line> <text>".
 * - Creation functions take the address of a pointer that must be NULL.
 *   Records handed out belong to the caller, who releases them with the
 *   matching release function. Release functions accept NULL and release
 *   whole chains (everything reachable through next).
 * - Adapter names are rule file names without ".conf": they may not be empty,
 *   ".", ".." or contain "/".
 * - Fixed system paths (/etc/tc, the control script, the output markers and
 *   the system key files) are resolved under $QOVATC_ROOT when it is set and
 *   not empty. Paths passed by the caller are used as given.
 * - No function is thread-safe against another call on the same files.
 */
#ifndef QOVATC_H
#define QOVATC_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Rule records. */
int QOVAFwTcBufRuleInit(QOVA_FW_RULES **rule);
void QOVAFwTcBufRulesFree(QOVA_FW_RULES *rule);
void QOVAFwTcRulesFreeByAdapter(QOVA_FW_TC_ADAPTER_RULES *set);

/*
 * Reads "<dir>/<adapter>.conf" into a new set stored in *set (overwritten,
 * not released). Returns the number of rules; 0 with an empty set when the
 * file does not exist; -1 on failure with *set untouched.
 */
int QOVAFwTcRuleGetByAdapter(const char *dir, const char *adapter,
			     QOVA_FW_TC_ADAPTER_RULES **set);

/*
 * Writing a rule file: open, one write per rule, close. Close replaces
 * "<dir>/<adapter>.conf" only with a complete, durable temporary; on any
 * failure it returns -1 and leaves the rule file as it was.
 */
FILE *QOVAFwTcRuleOpen(const char *dir, const char *adapter);
int QOVAFwTcRuleWrite(FILE *fp, const QOVA_FW_RULES *rule);
int QOVAFwTcRuleClose(const char *dir, FILE *fp, const char *adapter);

/* Disables every rule under /etc/tc, then stops traffic control. */
void QOVAFwTcReset(void);
/* Moves the rules of one adapter to another name and reloads. */
int QOVAFwChangeTcInterface(const char *old_adapter, const char *new_adapter);

/* Mark rule records. */
int QOVAFwTcBufIptablesRuleInit(QOVA_FW_TC_IPTABLES_RULE **rule);
int QOVAFwTcBufIptablesRuleCopy(QOVA_FW_TC_IPTABLES_RULE *dst,
				const QOVA_FW_TC_IPTABLES_RULE *src);
void QOVAFwTcBufIptablesRuleFree(QOVA_FW_TC_IPTABLES_RULE *rule);

/* Class tree release. */
void QOVAFwTcClassFree(QOVA_FW_TC_CLASS *cls);
void QOVAFwTcQdiscFree(QOVA_FW_TC_QDISC *qdisc);

/*
 * Compiles the rule files of rules_dir into the files of paths. Returns the
 * number of rules written (counted once per mangle file); -2 when the maximum
 * rates of an interface add up to more than 4294967 kB/s, -3 when a maximum
 * exceeds the share left for unlimited classes, -1 on any other failure.
 * On failure no target file changes.
 */
int QOVAFwTcRulesDump(const char *rules_dir, const QOVA_FW_TC_DUMP_PATHS *paths);

/* Control script commands. Reload maps exit 254 to -2 and 253 to -3. */
int QOVAFwTcRestart(const char *arg);
int QOVAFwTcRuleReload(const char *arg);
int QOVAFwTcRuleHup(void);
/* 1 when any of the dump's standard output files exists, else 0. */
int QOVAFwTcIsRun(void);

#ifdef __cplusplus
}
#endif

#endif /* QOVATC_H */
