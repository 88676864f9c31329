/* The platform declarations with default visibility: the stand-ins export them. */
#ifndef QOVA_STANDIN_H
#define QOVA_STANDIN_H

#pragma GCC visibility push(default)
#include "platform/qovacore.h"
#include "platform/qovanetsdk.h"
#include "platform/qovaserviceconf.h"
#pragma GCC visibility pop

#endif
