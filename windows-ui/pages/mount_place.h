// Where a mount's files are on this machine, written as a user types it:
// the drive "Z:" is the folder ~/kelpa/Z, the network path \\kelpa\SEG the
// folder ~/kelpa/net/SEG.
#pragma once

#include <QString>

// The folder of a mount point as the agent answers it (a drive, or a network
// path); empty when the point names no folder.
QString MountPlace(const QString& point);
// The folder all mounts live below (~/kelpa).
QString MountRootPlace();
