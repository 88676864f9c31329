/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <cstdio>
#include <cstring>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_rule_write");

namespace {

/*
 * Texts go into the file verbatim, so a line break would end the key line
 * and let the rest of the text add keys or whole sections.
 */
bool OneLine(const char *text)
{
	return strpbrk(text, "\r\n") == nullptr;
}

} // namespace

/*
 * Appends the section of one rule. Stream errors are not examined here: the
 * stream's error state is checked by close, which then refuses to install
 * the file.
 */
extern "C" int QOVAFwTcRuleWrite(FILE *fp, const QOVA_FW_RULES *rule)
{
	return QOVA_GUARD(-1, [&] {
		if (!fp || !rule || !rule->ports ||
		    !memchr(rule->source, '\0', sizeof rule->source) ||
		    !OneLine(rule->ports) || !OneLine(rule->source)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		fprintf(fp, "[RULE_%05d]\n", rule->id);
		fprintf(fp, "\tports=%s\n", rule->ports);
		fprintf(fp, "\tenabled=%d\n", rule->enabled);
		fprintf(fp, "\tprotocol=%d\n", rule->protocol);
		fprintf(fp, "\tminrate=%d\n", rule->minrate);
		fprintf(fp, "\tmaxrate=%d\n", rule->maxrate);
		fprintf(fp, "\tsource=%s\n", rule->source);
		fprintf(fp, "\tip_direction=%d\n", rule->ip_direction);
		return 0;
	});
}
