/* SPDX-License-Identifier: MIT */
/* The whole wire: include this, or the one header of the concern at hand. */
#ifndef RFS_PROTOCOL_PROTOCOL_H
#define RFS_PROTOCOL_PROTOCOL_H

#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "protocol/limits.h"
#include "protocol/packet.h"
#include "protocol/records.h"
#include "protocol/requests.h"

#endif
