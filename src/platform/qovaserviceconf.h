/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Service-configuration platform library (libqovaserviceconf.so.6). The
 * stand-in reads /etc/qova/services.conf (under $QOVATC_ROOT): one section
 * per service, keys protocol (1, 2, 3), ports ("80,137-139") and usable
 * (yes/no, default yes). A missing file or one without a valid service gives
 * 0 and a null catalogue; QOVAFwServiceFree accepts null.
 */
#ifndef QOVA_PLATFORM_SERVICECONF_H
#define QOVA_PLATFORM_SERVICECONF_H

#include "qovacore.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QOVA_FW_SERVICE {
	char szName[64];
	int usable;           /* entry used only when non-zero */
	int protocol;         /* bit 1 TCP, bit 2 UDP */
	PMOKUC_SZLIST ports;  /* "80" or "137-139" */
} QOVA_FW_SERVICE;

typedef struct QOVA_FW_SERVICES QOVA_FW_SERVICES, *PQOVA_FW_SERVICES;

/* Fills *catalogue; the number of services, <=0 when none or on failure. */
int QOVAFwServiceEnum(PQOVA_FW_SERVICES *catalogue);
const QOVA_FW_SERVICE *QOVAFWServiceFind(PQOVA_FW_SERVICES catalogue,
					 const char *name);
void QOVAFwServiceFree(PQOVA_FW_SERVICES catalogue);
/*
 * 1 for a decimal port 0..65535 (digits only, no leading zero: iptables
 * would read "010" as octal), else 0.
 */
int QOVAServiceConfPortsCheck(const char *port);

#ifdef __cplusplus
}
#endif

#endif
