// The host's libstdc++ configuration asks its C library about itself through this header. The
// driver image has no C library: every question gets "no".
#pragma once

#define __GLIBC_PREREQ(major, minor) 0
