// What the contacts and shares pages do alike with a friend's share.
#pragma once

#include <string>

// Ends the share's mount the way it was made: asks "MountInfo", then sends
// "UnmountUNC" for a network-path mount and "Unmount" for any other. Throws
// what the agent client throws; for a worker, as it may wait on the agent.
void UnmountShare(const std::string& shareId);
