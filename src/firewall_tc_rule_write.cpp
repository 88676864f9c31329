/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/rule_section.h"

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

/* %d of a number, appended. */
void Decimal(std::string *out, int value)
{
	char buf[16];
	auto r = std::to_chars(buf, buf + sizeof buf, value);
	out->append(buf, static_cast<size_t>(r.ptr - buf));
}

} // namespace

namespace qova {

bool RuleSectionAppend(const QOVA_FW_RULES *rule, std::string *out)
{
	if (!rule || !rule->ports || !memchr(rule->source, '\0', sizeof rule->source) ||
	    !OneLine(rule->ports) || !OneLine(rule->source)) {
		QLOG("Bad parameters");
		QERR(qova::kErrBadParam);
		return false;
	}
	out->append("[RULE_");
	if (rule->id >= 0 && rule->id < 100000) {
		/* "%05d" without the formatter */
		char id[5];
		for (int i = 4, v = rule->id; i >= 0; i--, v /= 10)
			id[i] = static_cast<char>('0' + v % 10);
		out->append(id, sizeof id);
	} else {
		char id[16];
		int n = snprintf(id, sizeof id, "%05d", rule->id);
		out->append(id, static_cast<size_t>(n));
	}
	out->append("]\n\tports=");
	out->append(rule->ports).append("\n\tenabled=");
	Decimal(out, rule->enabled);
	out->append("\n\tprotocol=");
	Decimal(out, rule->protocol);
	out->append("\n\tminrate=");
	Decimal(out, rule->minrate);
	out->append("\n\tmaxrate=");
	Decimal(out, rule->maxrate);
	out->append("\n\tsource=").append(rule->source).append("\n\tip_direction=");
	Decimal(out, rule->ip_direction);
	out->push_back('\n');
	return true;
}

} // namespace qova

/*
 * Appends the section of one rule. Stream errors are not examined here: the
 * stream's error state is checked by close, which then refuses to install
 * the file.
 */
extern "C" int QOVAFwTcRuleWrite(FILE *fp, const QOVA_FW_RULES *rule)
{
	return QOVA_GUARD(-1, [&] {
		if (!fp) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		/* one write of the whole section: rewrites of large files write many */
		static thread_local std::string text;
		text.clear();
		if (!qova::RuleSectionAppend(rule, &text))
			return -1;
		fwrite(text.data(), 1, text.size(), fp);
		return 0;
	});
}
