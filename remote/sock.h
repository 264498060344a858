// sock.h - the socket layer's internal parts.
#pragma once

#include "fh_remote.h"

// Parses one address item at *cursor: 0 with the cursor behind the item
// and its trailing blanks, 1 otherwise (cursor unchanged).
int SockParseHostPort(const char **cursor, FhSockAddr *out);

// Family, port and address of a socket address.
uint16_t SockFamily(const FhSockAddr &a);
uint16_t SockPort(const FhSockAddr &a); // host byte order
uint32_t SockIp(const FhSockAddr &a);   // network byte order
