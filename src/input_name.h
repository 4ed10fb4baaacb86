#ifndef SYNC_TAVREL_CONF_INPUT_NAME_H_
#define SYNC_TAVREL_CONF_INPUT_NAME_H_

#include "profile_sync.h"

// The input's folder, the one folder of /etc that the service's run sees.
inline constexpr char kInputFolder[] = "/etc/tavrel-service";

// Whether the input's name is there, through descriptors so that the folder
// and the name are looked at in the same folder: a file or link of that name
// in its folder, or a link at the folder's name, which may lead nowhere that
// this process can see. Only says whether a run has something to sync; what
// may be read is the tool's own walk's to decide. Logs nothing.
bool input_named();

#endif  // SYNC_TAVREL_CONF_INPUT_NAME_H_
