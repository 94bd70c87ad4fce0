// Host services shared by the terminal and the line mode: free space and
// drives measured on the file systems that hold host directories, the
// request to stop that SIGINT, SIGTERM, SIGHUP and SIGQUIT leave behind, and
// the guard that keeps a process holding keys out of core files.
#pragma once

#include <cstdint>
#include <string>

namespace vuk {

// Free bytes for an unprivileged writer on the file system that holds dir
// (its nearest existing parent when dir is missing); 0xFFFFFFFF when more
// than 32 bits can count, 0 when nothing can be measured.
uint32_t host_free_space(const std::string& host_dir);
// The unit the file system that holds dir (its nearest existing parent when
// dir is missing) gives files their room in: a file of one byte takes that
// much. 0 when it cannot be measured.
uint32_t host_block_size(const std::string& host_dir);
// True when both directories (or their nearest existing parents) lie on the
// same device; true as well when either cannot be looked at.
bool host_same_drive(const std::string& host_dir_a, const std::string& host_dir_b);

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT, which only
// note the request to stop; system calls they interrupt are not restarted.
// SIGQUIT (Ctrl-\ at the terminal) is one of them so that it neither
// leaves the terminal in its full-screen modes nor writes a core file.
// Safe to call more than once.
void install_stop_signals();
// True once a stop signal arrived, or request_stop was called (the terminal
// went away). It stays true for the rest of the run.
bool stop_requested();
void request_stop();

// Makes the process undumpable and its core file limit 0 (soft and hard, so
// that its children inherit it): a process that holds an access key in the
// clear must never leave it in a core file. False when either could not be
// set. Call it first thing, before any key is read.
bool keep_out_of_core_files();

}  // namespace vuk
