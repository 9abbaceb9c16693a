// The export server: in the parent process it serves one partition of the open disk on
// one connection to the client (one end of a socket pair, or a loopback TCP connection).
// A short handshake of this tool's own comes first (the hello text both ways, then the
// partition size); then the Linux network block device driver, which the client has
// handed the other end to, sends its requests.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

struct Disk;
struct PartitionEntry;

// The hello text each side sends, 30 bytes without a terminator.
inline constexpr char LOOP_SRV_HELLO[] = "Zelvar virtual disk converter\n";
inline constexpr int LOOP_SRV_HELLO_LEN = sizeof LOOP_SRV_HELLO - 1;

// Wire format of the driver's requests and replies (big-endian).
inline constexpr uint32_t LOOP_SRV_REQUEST_MAGIC = 0x25609513;
inline constexpr uint32_t LOOP_SRV_REPLY_MAGIC = 0x67446698;
inline constexpr int LOOP_SRV_REQUEST_LEN = 28;
inline constexpr int LOOP_SRV_REPLY_LEN = 16;
// The request's type word: the command in the low 16 bits, its flags in the high 16.
inline constexpr uint32_t LOOP_SRV_CMD_MASK = 0xFFFF;
inline constexpr uint32_t LOOP_SRV_CMD_READ = 0;
inline constexpr uint32_t LOOP_SRV_CMD_WRITE = 1;  // the only request followed by data
inline constexpr uint32_t LOOP_SRV_CMD_DISC = 2;  // disconnect: no data, no reply
inline constexpr uint32_t LOOP_SRV_CMD_FLUSH = 3;  // make every acknowledged write durable
inline constexpr uint32_t LOOP_SRV_CMD_FLAG_FUA = 1u << 16;  // this write is durable before its reply
// Error values of a reply, as the driver's protocol numbers them (Linux errno values).
inline constexpr uint32_t LOOP_SRV_EPERM = 1;  // a write to a read-only export
inline constexpr uint32_t LOOP_SRV_EIO = 5;  // the disk could not serve the request
inline constexpr uint32_t LOOP_SRV_EINVAL = 22;  // a malformed or unknown request

// The longest request served: the driver's largest (max_hw_sectors of 65536 sectors).
// Longer ones get an error reply.
inline constexpr uint32_t LOOP_SRV_MAX_REQUEST = 32u << 20;

// Accepts connections on listenFd until one comes from the address and port of client
// (the socket the driver bound for its child; any other peer is refused with a warning),
// runs the handshake and the request loop, and closes the connection. Returns when the
// connection ends, on a failure (after a warning), or at a safe point once a stop was
// requested (LoopStop_Request). When clientPid > 0 it is the client's process: should
// it end while the server waits for its connection, its hello or a request, the server
// warns and returns, leaving the process unreaped. listenFd stays open. True when the
// export ended with the driver's disconnect request.
bool LoopSrv_Serve(Disk *disk, const PartitionEntry *entry, int listenFd, bool readOnly,
                   const struct sockaddr_in *client, pid_t clientPid);

// The handshake and the request loop of LoopSrv_Serve on conn, a stream socket already
// connected to the client alone (one end of a socket pair); clientPid and the result as
// there. conn stays open.
bool LoopSrv_ServeConnection(Disk *disk, const PartitionEntry *entry, int conn, bool readOnly, pid_t clientPid);

// Answers the driver's requests on conn by reading and writing the partition's sectors
// of disk, one reply per request, until the connection fails, a request has a wrong
// magic, the driver disconnects, a stop was requested, or (when clientPid > 0) the
// client process ended. While no sync runs, the loop waits for a request in a read of
// conn, which it arms for its run with a receive timeout (LoopStop_ArmReads; taken off
// at its end): a stop that comes just before such a read is seen within 100 ms, the
// client's end as before. Before that read it looks for the request for up to 50 us
// without sleeping, yielding the processor between looks; after a look that found
// nothing it looks again only every 16th wait, so a pausing client costs it next to no
// processor time. Reads and writes are checked against the partition and the disk.
// A flush, and a write carrying LOOP_SRV_CMD_FLAG_FUA once it is stored, are answered
// only after a sync that began after that write (for a flush: every write read before
// it) was stored has ended, with LOOP_SRV_EIO when it failed (and for every durable
// request after it). With Disk.sync the syncs run on a thread beside the loop, which
// goes on serving meanwhile; the durable requests that come during a sync share the
// next, which begins when it ends. Otherwise each sync runs in place (Disk.flush), after
// the last of a run of durable requests already waiting in the stream. Reply order:
// replies that need no sync go out in request order as their requests are served, and
// so do durable replies among themselves; a reply that needs no sync may go out before
// the durable reply of an earlier request (the driver matches replies by handle). At the
// loop's end the durable replies held still go out after their sync, and the sync
// thread has ended before the loop returns. While more requests have come, the replies
// without data and those of reads shorter than 16 KiB (with their data) wait to go out
// together with the next reply in one send. Error replies:
// LOOP_SRV_EINVAL for a malformed read or write and for any other type (whose stream
// carries no data), LOOP_SRV_EPERM for a write when readOnly, LOOP_SRV_EIO when the disk
// failed; the data of a refused write is read and dropped. conn stays open. True when
// the loop ended with the driver's disconnect request.
//
// Reads of 16 KiB and more from a disk that offers Disk.locate go without a copy: their
// data is spliced from the disk's files (and a static zero area) into a pipe made once
// per connection, and only once the pipe holds all of it do the header and the data go
// to conn; anything that does not come whole (an I/O error, a file cut short, a request
// larger than the pipe) is dropped and served by Disk.read as before, so the reply is
// the same: an error reply on a failed read, never a header with short or wrong data.
// The pipe and the socket then hold references to the page cache's pages, not copies:
// until the client has received a reply, a write served after it to the same sectors
// can change the bytes the client gets. The two requests were then in flight together
// (the client sent the write before it had the read's reply), which the block layer
// does not order either: each byte of such a read may be old or new. A read received
// before the write is sent always gives the old data. While the loop runs SIGPIPE is
// ignored (splice cannot ask for MSG_NOSIGNAL); its disposition is restored after.
// Only where LoopSrv_SplicesReplies(conn); elsewhere every read takes the copy path.
//
// Sending them from a read-only mapping of the files instead (one copy, into the
// socket) was measured and not kept: mapping and unmapping each page cost more than
// copying it (bench/RESULTS.md).
//
// Writes without LOOP_SRV_CMD_FLAG_FUA go the other way without a copy in this process,
// where LoopSrv_SplicesWrites(conn), when the disk offers Disk.locateWrite, at least 64 KiB of the data is still to come
// from conn, and the disk places the write's leading run in place (sectors it stores,
// to be overwritten): the part of the data the input already holds is written there by
// pwrite, the rest is spliced from conn into a second pipe of the connection and from
// it into the disk's file, a pipeful at a time; from the first run the disk does not
// place on, the data is read into memory and stored by Disk.write. After such a write
// the loop reads no more than the next header, so the next write's data stays in conn
// for the same (otherwise one read takes all that has come). A file that does not take
// all of a run's bytes (an I/O error, no room, a descriptor that cannot be written or
// spliced into) gets LOOP_SRV_EIO after the rest of the request's data has been read
// and dropped, so the stream stays in step; a pipe left holding bytes is replaced; a
// client that goes midway ends the loop. Bytes so placed are as stored as Disk.write's:
// as durable after the next sync, read back by every later read.
bool LoopSrv_RequestLoop(Disk *disk, int conn, const PartitionEntry *entry, bool readOnly, pid_t clientPid);

// Whether read replies on conn go by splice: always on TCP; on a Unix socket only where
// the kernel takes spliced pages into the socket a batch at a time (Linux 6.5 on,
// LoopSrv_KernelTakesSplicedPages of uname's release). Before, a Unix socket took them
// a page at a time, waking the reader for each: sequential reads through the driver
// fell to 0.54 to 0.64 of the copy path's (Linux 6.1 in bench/vm).
bool LoopSrv_SplicesReplies(int conn);
bool LoopSrv_KernelTakesSplicedPages(const char *release);

// Whether writes on conn are spliced from it (see LoopSrv_RequestLoop): on a Unix socket
// (the socket pair) only. Through the kernel's driver on Linux 6.12 the socket pair's
// direct writes went from 31.8 to 40.3 MiB/s spliced, where loopback TCP's fell from 35.2
// to 23 to 30 (bench/vm; on Linux 6.1 neither changed by more than 1%).
bool LoopSrv_SplicesWrites(int conn);

// From the next request loop on: splice writes on every connection (true), or where
// LoopSrv_SplicesWrites says (false, the default). For tests of both channels.
void LoopSrv_SetSpliceWritesAlways(bool always);

// How the request loops begun after LoopSrv_SetReadReplies move the data of their large
// read replies: as LoopSrv_SplicesReplies chooses (the default: spliced, or else
// copied), or always one way. For tests and benchmarks that compare the paths on one
// kernel.
enum LoopSrvReadReplies : int {
  LOOP_SRV_READS_CHOSEN = 0,
  LOOP_SRV_READS_SPLICED = 1,
  LOOP_SRV_READS_COPIED = 2,  // every read by Disk.read into the buffer
};
void LoopSrv_SetReadReplies(LoopSrvReadReplies how);

// The bytes of data the copy buffer of this process's last request loop could hold when
// it ended (it starts at 128 KiB and grows to the largest request that used it); 0
// before any loop ended.
uint32_t LoopSrv_CopyBufferBytes();
