// Built by the Walls tests with the include directories of one room: a
// header of a room it uses is found, a header of any other room is not.
#ifdef VUK_WALL_index_workfile
#include "workfile/slot_walk.h"
#endif
#ifdef VUK_WALL_index_scan
#include "scan/pass1.h"
#endif
#ifdef VUK_WALL_write_scan
#include "scan/slots.h"
#endif
#ifdef VUK_WALL_console_format
#include "format/format.h"
#endif
#ifdef VUK_WALL_console_host
#include "host/host.h"
#endif
#ifdef VUK_WALL_text_console
#include "console/console.h"
#endif
