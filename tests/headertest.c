/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header compiles as strict C11 on its own. */
#include <qovatc.h>

int qovatc_headertest(void);

int qovatc_headertest(void)
{
	QOVA_FW_RULES *rule = 0;
	QOVA_FW_TC_DUMP_PATHS paths;
	(void)paths;
	return QOVAFwTcBufRuleInit(&rule);
}
