// The process and its machine: stop signals, cores and memory, the
// environment, child programs and the system's entropy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::platform {

// The requests to stop that a run honours: Ctrl-C (SIGINT), SIGTERM, a closed
// terminal or dropped session (SIGHUP) and SIGQUIT, all alike.
//
// From now on each of them stores its signal's number in the returned flag
// (0 while none came) and the process goes on, so that the caller can stop
// at its own pace and clean up. Interrupted system calls are restarted.
const std::atomic<int>& CatchStopSignals();
// For a process that waits for them on one thread: blocks them in the
// calling thread and in every thread it starts afterwards...
void BlockStopSignals();
// ...and waits on the calling thread for one of them; returns its number.
int WaitForStopSignal();
// Sends this process SIGTERM, for the thread that waits for stop signals.
void SendStopSignal();
// A write to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void IgnoreBrokenPipe();
// Whether the process's standard output, or its standard error, is a terminal.
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

// Cores online, at least 1.
int OnlineCores();
// Bytes of physical memory; 0 when the system does not tell.
uint64_t PhysicalMemoryBytes();
// Asks for huge pages behind the whole pages of [p, p + n). Only a hint:
// where it is refused, nothing changes.
void AdviseHugePages(void* p, std::size_t n);
// Gives the whole pages of [p, p + n) back to the system: they read as zero
// from now on. For memory of our own that nothing reads again.
void ReleasePages(const void* p, std::size_t n);

// The allocator keeps freed blocks of up to 32 MiB (and 128 MiB of free
// memory at the top of the heap) for the next requests instead of handing
// them back to the system. Where the allocator offers no such setting,
// nothing changes.
void KeepFreedMemory();
// Blocks of a mebibyte and more go back to the system as soon as they are
// freed, whatever sizes were freed before (the allocator otherwise raises
// that threshold to the largest block freed, up to 32 MiB).
void ReturnLargeBlocksAtOnce();

// The value of an environment variable; nothing when it is unset.
std::optional<std::string> EnvironmentValue(const char* name);
// The folder for temporary files: $TMPDIR when it is absolute, else /tmp.
std::string TemporaryFolder();
// Creates a new folder only this user may enter (mode 0700), named `prefix`
// and six random characters, in the temporary folder; its path, or empty.
std::string CreatePrivateFolder(const std::string& prefix);

// Starts a program found on the PATH with these arguments (argv[0] first),
// its standard output and error going nowhere and no signal blocked; it is
// reaped in the background. False when it could not be started.
bool StartDetached(const std::vector<std::string>& argv);

// Fills `n` bytes from the system's entropy source; false when it fails.
bool SystemRandomBytes(void* buffer, std::size_t n);

}  // namespace dorvane::platform
