/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A C caller of libqovatc that says why a call failed. The library logs each
 * failure with syslog (LOG_PERROR shows it on stderr as well) and records a
 * code, its source file and line in the platform's error state, which is
 * per thread and never cleared: it is cleared here before the call, so a
 * code after a failure is this failure's.
 *
 *   report_failure DIR ADAPTER   counts the rules of DIR/ADAPTER.conf
 *
 * Build: cc report_failure.c $(pkg-config --cflags --libs qovatc)
 */
#include <qovacore.h>
#include <qovatc.h>
#include <stdio.h>
#include <syslog.h>

/* The codes of the error state, as qovatc.h lists them. */
static const char *Meaning(int code)
{
	switch (code) {
	case 0:
		return "no code recorded, see the log";
	case MOKUC_ERR_NO_MEMORY:
		return "out of memory";
	case MOKUC_ERR_OPEN:
		return "a file cannot be opened";
	case MOKUC_ERR_WRITE:
		return "a write failed";
	case MOKUC_ERR_PARAM:
		return "bad parameter";
	case QOVATC_ERR_RULE_READ:
		return "reading a rule file failed";
	default:
		return "unknown code";
	}
}

int main(int argc, char **argv)
{
	QOVA_FW_TC_ADAPTER_RULES *set = NULL;
	int n;
	int code;

	if (argc != 3) {
		fprintf(stderr, "usage: report_failure DIR ADAPTER\n");
		return 2;
	}
	openlog("report_failure", LOG_PERROR, LOG_USER);
	MOKUCErrSetEx(0, "", 0);
	n = QOVAFwTcRuleGetByAdapter(argv[1], argv[2], &set);
	if (n < 0) {
		code = MOKUCErrGet();
		fprintf(stderr, "report_failure: reading the rules of %s in %s failed: "
			"error 0x%04X (%s) at %s:%d\n",
			argv[2], argv[1], code, Meaning(code), MOKUCErrorGetFile(),
			MOKUCErrorGetLine());
		closelog();
		return 1;
	}
	printf("%s: %d rules\n", argv[2], n);
	QOVAFwTcRulesFreeByAdapter(set);
	closelog();
	return 0;
}
