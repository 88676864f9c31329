/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header with default visibility: these are the only exports. */
#ifndef QOVA_INTERNAL_API_H
#define QOVA_INTERNAL_API_H

#pragma GCC visibility push(default)
#include "qovatc.h"
#pragma GCC visibility pop

#include "platform/qovacore.h"
#include "platform/qovanetsdk.h"
#include "platform/qovaserviceconf.h"

#endif
