// The process itself: where its executable lives, its working folder, starting a copy of it
// (the restart), ending it at once (the stop watchdog), and the stop signals. The signals
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one waiting thread, so
// no work ever runs inside a signal handler. No lock: each call stands alone.
#pragma once

#include <string>
#include <vector>

// Full path of the running executable; empty when the system gives none.
std::string process_exe_path();
// Value of an environment variable; empty when unset.
std::string process_env(const char* name);

bool process_change_dir(const std::string& path);
std::string process_current_dir();
// The working folder could be changed to path.
bool process_is_dir(const std::string& path);
// An existing regular file that can be opened for reading.
bool process_is_readable_file(const std::string& path);
// The reason of the last failed call of this thread (strerror of errno).
std::string process_last_error();
// Files can be made in the folder: a temporary file is created there and removed again.
// false with *reason set (strerror) when that fails.
bool process_dir_writable(const std::string& path, std::string* reason);
// Creates the folder (owner rwx, group and others r-x); an existing folder is fine.
bool process_make_dir(const std::string& path);

// Starts argv[0] with the arguments argv[1..] (no shell), the parent's environment and
// working folder, no inherited descriptors besides 0-2, the stop signals unblocked.
// Returns the new process id, or -1 when it could not be started.
int process_spawn(const std::vector<std::string>& argv);
// Replaces the running program by argv[0] with the arguments argv[1..] in this same process
// (same process id, parent, session and control group): the output streams are flushed and
// every descriptor besides 0-2 is closed by the exec; the signal mask is kept, so a stop signal
// that comes meanwhile waits for the new program. Returns only when the exec failed (-1,
// errno set).
int process_exec(const std::vector<std::string>& argv);
// Runs argv (no shell) with the output streams as given, waits, and gives back its exit status
// (128 + signal when killed, -1 when it could not be started); *out (when given) receives what
// it printed on standard output, at most 64 KiB.
int process_run(const std::vector<std::string>& argv, std::string* out);
// systemd is the service manager of this system (it runs as PID 1 and set up /run/systemd/system).
bool process_systemd_running();
// Runs the text through /bin/sh -c and waits; the exit status, or -1.
int process_run_shell(const std::string& command);
// Waits for a started process; its exit status (128 + signal when killed), or -1.
int process_wait(int pid);
// Starts argv[0] (a path, no search) detached: a session of its own, standard input from
// /dev/null, standard output and error appended to log_path (created rw-r--r--), no other
// inherited descriptors, no blocked signals and the default action for the stop signals and
// SIGPIPE. Returns the new process id, or 0 when it could not be started.
long process_spawn_detached(const std::vector<std::string>& argv, const std::string& log_path);
// The started child process has ended (it is reaped then); does not wait.
bool process_child_ended(long pid);
// Sends SIGTERM to the process (none when pid is not above 0).
void process_send_stop(long pid);
// The id of this process.
long process_id();

// Ends the process at once with this exit code: no destructors, no stdio flush beyond what
// the caller did, no atexit handlers.
[[noreturn]] void process_exit_now(int code);
// Ends the process with this exit code after flushing the output streams. In an
// AddressSanitizer build it first runs the leak check; when it finds a leak (reported on
// standard error) the exit code is process_leak_exit_code instead.
[[noreturn]] void process_exit(int code);
constexpr int process_leak_exit_code = 23;

// Blocks the stop signals in the calling thread; call in main before any thread starts so
// that every thread inherits the mask.
void process_block_stop_signals();
// Waits until a stop signal arrives; returns its number (SIGINT 2, SIGTERM 15, SIGHUP 1).
int process_wait_stop_signal();
// Sends a stop signal to this process (tests, and to wake the waiting thread).
void process_raise_stop_signal(int signo);
