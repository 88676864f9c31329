/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Copy of a mark rule record's four texts. */
#include <cstdlib>
#include <cstring>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_buf_iptables_rule_copy");

namespace {

/* Copies src cut to the field of size bytes; src may alias dst. */
void CopyCut(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memmove(dst, src, n);
	dst[n] = '\0';
}

} // namespace

/*
 * Copies the texts of src into dst, resizing dst's ports_opt to fit exactly.
 * 0 on success; -1 when an argument is NULL or ports_opt cannot be resized
 * (dst then holds src's iface_opt and proto_opt, and its own other texts).
 */
extern "C" int QOVAFwTcBufIptablesRuleCopy(QOVA_FW_TC_IPTABLES_RULE *dst,
					   const QOVA_FW_TC_IPTABLES_RULE *src)
{
	return QOVA_GUARD(-1, [&] {
		if (!dst || !src) {
			QLOG_LASTERR("Bad parameters[0x%04X %s:%d]");
			QERR(qova::kErrBadParam);
			return -1;
		}
		CopyCut(dst->iface_opt, sizeof dst->iface_opt, src->iface_opt);
		CopyCut(dst->proto_opt, sizeof dst->proto_opt, src->proto_opt);

		const char *ports = src->ports_opt ? src->ports_opt : "";
		size_t len = strlen(ports);
		if (dst == src) {
			CopyCut(dst->addr_opt, sizeof dst->addr_opt, src->addr_opt);
			return 0;
		}
		char *buf = static_cast<char *>(realloc(dst->ports_opt, len + 1));
		if (!buf) {
			QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
			QERR(qova::kErrNoMemory);
			return -1;
		}
		dst->ports_opt = buf;
		memcpy(dst->ports_opt, ports, len + 1);
		CopyCut(dst->addr_opt, sizeof dst->addr_opt, src->addr_opt);
		return 0;
	});
}
