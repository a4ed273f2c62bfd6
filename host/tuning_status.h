// The words for every status a tuning reply 6 can carry: the protocol's own (host/tuning.h),
// the engine's (engine/exsys.h) and the storage's (host/storage.h), each named by its constant,
// so that the numbers stay where they are defined. Used by the tuning client to say a refusal
// in words.
// Threads: any. Locks: none (pure).
#pragma once

#include <cstdint>

#include "engine/exsys.h"
#include "host/storage.h"
#include "host/tuning.h"

// A short text for a status (reply 6), or nullptr for a number no part of the runtime answers.
// Negative engine statuses travel as their unsigned byte; both forms are understood.
inline const char* tuning_status_text(int status) {
  if (status == exsys_st_no_memory || status == uint8_t(exsys_st_no_memory))
    return "the runtime is out of memory";
  switch (status) {
    case tuning_st_no_storage: return "the runtime has no project storage for a transfer";
    case tuning_st_unknown_code: return "the runtime does not know this request";
    case tuning_st_no_image: return "not a readable project image";  // = flash_bad_header
    case tuning_st_read_failed: return "the area cannot be read";
    case tuning_st_write_failed: return "the project file cannot be written or read";  // = flash_io_error
    case tuning_st_bad_block: return "the download's blocks do not add up to its announced size";
    case tuning_st_too_large: return "the image is larger than a download may write";
    case tuning_st_no_restart: return "the runtime cannot restart";
    case flash_no_file: return "that area has no project file";
    case tuning_st_bad_download_area:
      return "a download goes into area 1 (passive copy), 3 (primary) or 4 (secondary), not the active copy";
    case tuning_st_bad_upload_area: return "no such area (areas are 1 to 4)";
    case tuning_st_no_trace:
    case tuning_st_no_forced:
    case tuning_st_no_param_read:
    case tuning_st_no_param_write:
    case tuning_st_no_trace_mode:
    case tuning_st_no_select:
    case tuning_st_no_read_options: return "the runtime does not serve this request";
    // The engine's answer; the protocol's missing link-options hook shares the number.
    case exsys_st_same_options: return "the link already has these options and mask";
    case exsys_st_no_block: return "no such block";
    case exsys_st_no_link: return "no such link";
    case exsys_st_no_param: return "no such parameter";
    case exsys_st_not_queued: return "the block's task is not running or its queue is full";
    case tuning_st_bad_length: return "the request has the wrong length";
    case exsys_st_not_stepping: return "not in a step trace (trace time MS or trace tag first)";
    case exsys_st_mode_conflict: return "another trace mode is on (trace off first)";
    case flash_bad_op: return "no such confirm or revert operation";
    case flash_no_trial: return "nothing on trial to confirm or revert";
    case tuning_st_no_program_info: return "the runtime has no program information";
    case exsys_st_stopping: return "the runtime is stopping";
    case exsys_st_not_realtime: return "a break point is set during a realtime trace (trace on first)";
    case exsys_st_nothing_to_step: return "the project has no block to step through";
    case exsys_st_bad_request: return "no such operation or value type";
    default: return nullptr;
  }
}
