/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Release of the traffic-class tree. Classes and queueing disciplines are
 * made with calloc inside the library; whoever holds the first element of a
 * list releases the whole list here.
 */
#include <cstdlib>

#include "internal/api.h"
#include "internal/guard.h"

QOVA_SOURCE("firewall_tc_class_free");

/* Releases every class from cls along next, each with its leaf. */
extern "C" void QOVAFwTcClassFree(QOVA_FW_TC_CLASS *cls)
{
	QOVA_GUARD_VOID([&] {
		while (cls) {
			QOVA_FW_TC_CLASS *next = cls->next;
			QOVAFwTcQdiscFree(cls->qdisc);
			free(cls);
			cls = next;
		}
	});
}

/* Releases every qdisc from qdisc along next, each with both class lists. */
extern "C" void QOVAFwTcQdiscFree(QOVA_FW_TC_QDISC *qdisc)
{
	QOVA_GUARD_VOID([&] {
		while (qdisc) {
			QOVA_FW_TC_QDISC *next = qdisc->next;
			QOVAFwTcClassFree(qdisc->level1_classes);
			QOVAFwTcClassFree(qdisc->level2_classes);
			free(qdisc);
			qdisc = next;
		}
	});
}
