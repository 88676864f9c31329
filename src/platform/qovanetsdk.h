/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Network platform library (libqovanetsdk.so.6). The stand-in answers from
 * /etc/qova/network.conf (under $QOVATC_ROOT) when that file exists, one
 * section per interface (keys up, address, netmask, info, enum, bridge,
 * pppoe), else from the live system (non-loopback interfaces in index
 * order). The selection values are accepted and ignored.
 */
#ifndef QOVA_PLATFORM_NETSDK_H
#define QOVA_PLATFORM_NETSDK_H

#include "qovacore.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QOVA_NET_IF_INFO {
	char szName[16];   /* first field: the interface name */
	char szIP[16];     /* IPv4 address text, or empty */
	char szMask[16];   /* IPv4 netmask text, or empty */
	int isUp;
} QOVA_NET_IF_INFO;

/* Fill at most count records; their number, <0 on failure. */
int MOKUNetGetInterfaceInfo(QOVA_NET_IF_INFO *info, int count, int selection);
int MOKUNetInterfaceEnum(QOVA_NET_IF_INFO *info, int count, int selection);
/* Appends the bridge interface names; their number, <0 on failure. */
int MOKUNetEnumBridge(PMOKUC_SZLIST *list, int selection);
/* 1 when the interface is up. */
int QOVANetIsIFUp(const char *ifname);
/* Fills name, IPv4 address and netmask; <0 when it lacks either. */
int QOVANetIFGetInfoEx(const char *ifname, QOVA_NET_IF_INFO *info, int flags);
/* Writes the PPPoE interface name; <0 when there is none. */
int QOVAPPPoeIntfGet(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
