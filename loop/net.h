// The channel between the export's two processes: a socket pair (the default), or IPv4
// listening and connecting sockets named by text; exact-length transfers, and the
// 64-bit big-endian field of the wire protocol. Nothing here prints; the openers return
// a descriptor or a small negative code.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Fills the address part of addr from a dotted quad, else from the first address the
// resolver gives for the name. 0, or -1 when the name is not found.
int Net_ParseHost(struct sockaddr_in *addr, const char *host);

// Fills the port of addr from a base-10 number (its low 16 bits), or, when the text is
// not a nonzero number, from the TCP service of that name. 0, or -1 when not found.
int Net_ParsePort(struct sockaddr_in *addr, const char *port);

// The channel setting of the export ("export.channel"): "unix" or unset for a socket
// pair, "tcp" for a loopback TCP connection.
enum NetChannel : int { NET_CHANNEL_UNIX, NET_CHANNEL_TCP, NET_CHANNEL_UNKNOWN };
NetChannel Net_ChannelOf(const char *setting);

// Two connected AF_UNIX stream sockets, close-on-exec: a channel no other process can
// reach, which the kernel's driver takes as it takes a TCP connection, without TCP's work
// per segment. 0, or -1 with errno set and nothing left open.
int Net_SocketPair(int fds[2]);

// A TCP socket listening on 127.0.0.1 at the port text, with SO_REUSEADDR and a backlog
// of 10. The descriptor, or -1 socket, -2 setsockopt, -3 bad port, -4 bind refused
// (EACCES: a privileged port), -5 other bind failure (port in use), -6 listen. No
// descriptor is left open on failure.
int Net_Listen(const char *port);

// A TCP connection to host:port from a local port the kernel picks. The descriptor, or
// -1 socket, -2 bad host, -3 bad port, -4 bind, -5 connect; nothing left open on failure.
int Net_Connect(const char *host, const char *port);

// A TCP socket bound to 127.0.0.1 at a port the kernel picks, not yet connected, so
// that its address is known before the connection is made. The descriptor, or -1
// socket, -4 bind.
int Net_OpenBound();

// Connects a socket from Net_OpenBound to host:port. 0, or -2 bad host, -3 bad port,
// -5 connect. The socket stays the caller's either way.
int Net_ConnectBound(int fd, const char *host, const char *port);

// The local address of a socket. 0, or -1 with errno set.
int Net_LocalAddress(int fd, struct sockaddr_in *addr);

// Reads exactly count bytes: 1 on success (at once when count <= 0), 0 as soon as one
// read returns end of stream or fails (EINTR included: a stop signal ends the wait).
int Net_ReadAll(int fd, void *buf, int count);

// Writes exactly count bytes: 1 or 0 as Net_ReadAll. A peer that has gone makes it fail
// with EPIPE; it never raises SIGPIPE.
int Net_WriteAll(int fd, const void *buf, int count);

// The value of an 8-byte big-endian field given as its two 32-bit words as they lie in
// memory: the first word is the high half.
uint64_t Net_Ntoh64(uint32_t first, uint32_t second);
