/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The platform declarations with default visibility: the stand-ins export them. */
#ifndef QOVA_STANDIN_H
#define QOVA_STANDIN_H

#pragma GCC visibility push(default)
#include "qovacore.h"
#include "qovanetsdk.h"
#include "qovaserviceconf.h"
#pragma GCC visibility pop

#endif
