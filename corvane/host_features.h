#ifndef CORVANE_HOST_FEATURES_H
#define CORVANE_HOST_FEATURES_H

// A run without a client has no init data to describe the host: the
// processor features that decide hardware acceleration are then read from
// the host itself, and the log says so.

#include "hostinfo.h"

// In a run without a client, replaces host.p_features by this host's own
// flags and logs where they came from (or that they are unknown here);
// with a client, leaves the record alone.
void use_own_host_features(HOST_INFO& host);

#endif
