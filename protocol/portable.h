/* SPDX-License-Identifier: MIT */
/* How the protocol headers are written so that one text compiles as C11 (the
 * peer's firmware, client/) and as C++17 (the daemon and the host tooling):
 * C++ keeps typed constexpr constants and enums with an underlying type, C
 * gets plain enumeration constants usable in array sizes and case labels. */
#ifndef RFS_PROTOCOL_PORTABLE_H
#define RFS_PROTOCOL_PORTABLE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define RFS_CONSTANT(type, name, value) constexpr type name = (value);
#define RFS_TEXT(name, value) constexpr const char name[] = value;
#define RFS_ENUM(name, type) enum name : type
#define RFS_STATIC_ASSERT(condition, message) static_assert(condition, message)
#define RFS_INLINE inline
#else
#define RFS_CONSTANT(type, name, value) enum { name = (value) };
#define RFS_TEXT(name, value) static const char name[] = value;
#define RFS_ENUM(name, type) enum name
#define RFS_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#define RFS_INLINE static inline
#endif

#endif
